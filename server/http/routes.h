// The request handling, apart from HTTP's wire format: which paths there are, who may use
// them, what a body may say, and what each answer holds. Nothing reaches the queue, and so a
// port, before the request has passed all of it.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "call_queue.h"
#include "gate.h"
#include "pulses.h"
#include "serve_options.h"
#include "state_writer.h"

namespace serve {

struct Request {
    std::string method;
    std::string path;    // decoded, without the query
    std::string body;    // empty until the headers have been admitted, then within its limit
    std::string client;  // the peer's address
    bool local = false;  // over the Unix socket: someone on this machine its mode lets in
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
    using Answer = std::function<void(Response response)>;

    // `state` may be null: nothing is kept. `run` names this server process in every status.
    // Changes go through `pulses`, which holds the pulses.
    Routes(const std::vector<config::Port>& ports, CallQueue& queue, const Gate& gate,
           StateWriter* state, std::string run, Pulses& pulses)
        : ports_(ports),
          queue_(queue),
          gate_(gate),
          state_(state),
          run_(std::move(run)),
          pulses_(pulses) {}

    // Who may ask, from the headers alone (no body is read before): the refusal, or nothing.
    std::optional<Response> Admit(const Request& request) const;
    // Answers through `answer`: at once, or for a PUT once its call is made and saved, on the
    // queue's or the state file writer's thread.
    void Handle(const Request& request, Answer answer) const;

    // One event for each port as it is now: what a new stream starts with.
    std::string Snapshot() const;

private:
    void Put(size_t port, const Request& request, Answer answer) const;
    Response Changed(size_t port, const Outcome& outcome, const std::string& unsaved) const;
    // Answers once the state file holds the write `saved` (at once for 0, or without one).
    void WhenSaved(uint64_t saved, std::function<void(const std::string& unsaved)> then) const;

    const std::vector<config::Port>& ports_;
    CallQueue& queue_;
    const Gate& gate_;
    StateWriter* const state_;
    const std::string run_;
    Pulses& pulses_;
};

// A port as GET /api/ports and the events show it.
std::string PortJson(const config::Port& port, const PortStatus& status, const std::string& run);
// The event for a port's new status.
std::string PortEvent(const config::Port& port, const PortStatus& status, const std::string& run);
// {"error": what}
std::string ErrorJson(const std::string& what);
// A new id for a server run: 16 random hex digits.
std::string NewRunId();

}  // namespace serve
