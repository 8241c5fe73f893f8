// HTTP on the wire, by Boost.Beast over Asio: one event loop on one thread serves every
// connection, its requests read by Beast's parser within our limits and each handed to Routes
// once its headers have passed the gate. HTTPS through Asio's SSL when given a certificate.
#pragma once
#include <stddef.h>

#include <memory>
#include <string>

namespace serve {

class EventHub;
class Routes;
struct ServeConfig;

class HttpServer {
public:
    explicit HttpServer(EventHub& hub);
    ~HttpServer();

    // Serves HTTPS from now on: a PEM certificate (chain) and its key. False, with a message,
    // when they cannot be used.
    bool UseTls(const std::string& certFile, const std::string& keyFile, std::string* error);
    // Binds and listens; port 0 takes any free one. False, with a message, when it cannot.
    bool Bind(const std::string& host, int port, std::string* error);
    // Also listens on the Unix socket `path` (made now, mode 0660; see unix_listener.h for
    // who may take a path). False, with a message, when it cannot.
    bool BindLocal(const std::string& path, std::string* error);
    int Port() const { return port_; }
    // Serves on a thread of its own from now on, within the config's request and idle
    // timeouts.
    void Start(const Routes& routes, const ServeConfig& config);
    // Takes no new connection and no new request; answers under way still go out. The Unix
    // socket's file goes.
    void StopAccepting();
    // Gives the answers under way a second, then closes every connection (close the hub and
    // stop the queue first).
    void Stop();

    size_t Connections() const;  // open now

private:
    struct Loop;

    EventHub& hub_;
    std::unique_ptr<Loop> loop_;
    int port_ = -1;
};

}  // namespace serve
