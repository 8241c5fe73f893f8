// The request handling, apart from HTTP's wire format: which paths there are, who may use
// them, what a body may say, and what each answer holds. Nothing reaches the queue, and so
// setcom, before the request has passed all of it.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "call_queue.h"
#include "gate.h"
#include "serve_options.h"
#include "state_file.h"

namespace serve {

const size_t kMaxBody = 4096;

struct Request {
    std::string method;
    std::string path;  // decoded, without the query
    std::string body;
    std::string client;  // the peer's address
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> authorization;
    std::optional<std::string> contentType;
};

struct Response {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool events = false;  // the body is the event stream, from a snapshot on
};

class Routes {
public:
    // `state` may be null: nothing is kept.
    Routes(const std::vector<PortConfig>& ports, CallQueue& queue, const Gate& gate,
           StateFile* state)
        : ports_(ports), queue_(queue), gate_(gate), state_(state) {}

    Response Handle(const Request& request) const;

    // One event for each port as it is now: what a new stream starts with.
    std::string Snapshot() const;

private:
    Response Put(size_t port, const Request& request) const;

    const std::vector<PortConfig>& ports_;
    CallQueue& queue_;
    const Gate& gate_;
    StateFile* const state_;
};

// A port as GET /api/ports and the events show it.
std::string PortJson(const PortConfig& port, const PortStatus& status);
// The event for a port's new status.
std::string PortEvent(const PortConfig& port, const PortStatus& status);
// {"error": what}
std::string ErrorJson(const std::string& what);

}  // namespace serve
