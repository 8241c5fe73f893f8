// HTTP on the wire, by cpp-httplib: every request goes to Routes, whatever its method; the
// event stream reads the hub until the client leaves or the hub closes.
#pragma once
#include <memory>
#include <string>
#include <thread>

namespace httplib {
struct Response;
}  // namespace httplib

namespace serve {

class EventHub;
class Routes;
class WireServer;

class HttpServer {
public:
    HttpServer(EventHub& hub);
    ~HttpServer();

    // Binds; port 0 takes any free one. False, with a message, when it cannot.
    bool Bind(const std::string& host, int port, std::string* error);
    int Port() const { return port_; }
    // Serves on a thread of its own from now on.
    void Start(const Routes& routes);
    // Stops listening and waits for the connections under way (close the hub first).
    void Stop();

private:
    void Stream(const Routes& routes, httplib::Response& out);

    EventHub& hub_;
    std::unique_ptr<WireServer> server_;
    std::thread listener_;
    int port_ = -1;
};

}  // namespace serve
