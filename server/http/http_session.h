// The connections of the HTTP layer, all on one Asio event loop: a connection is a few
// buffers and a timer, never a thread, so a client that sends one byte a second, or nothing,
// costs nothing but its socket. Included only by the HTTP layer's own files.
#pragma once
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace serve {

class EventHub;
class Routes;

namespace wire {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using local_socket = net::local::stream_protocol::socket;

// The timeouts, as the config gives them (ServeConfig holds their defaults).
struct Settings {
    std::chrono::milliseconds request{};  // a whole request, or an answer to go out
    std::chrono::milliseconds idle{};     // between requests on a kept-alive connection
};

// Connections open at once; Connections::Add says which one makes room past it.
const size_t kMaxConnections = 2000;

class Connection;

// What every connection shares, and the list of them in the order they came.
class Connections {
public:
    Connections(net::io_context& io, const Routes& routes, EventHub& hub, Settings settings);

    // A new connection: past kMaxConnections, the oldest that is only waiting for a request
    // makes room (or, with none such, the new one is closed).
    void Add(const std::shared_ptr<Connection>& connection);
    void Remove(Connection* connection);
    void Streaming(Connection* connection);  // it holds an event stream from now on

    // From any thread: the hub has news for the streams.
    void Notify();
    // From now on answers close their connection; connections only waiting are closed.
    void BeginStop();
    void CloseAll();
    size_t Count() const { return count_; }

    net::io_context& io;
    const Routes& routes;
    EventHub& hub;
    const Settings settings;
    bool stopping = false;
    // Where bytes nobody wants go (a refused body, a stream's client talking): every read on
    // the loop's one thread is done before the next begins.
    std::vector<char> discard;

private:
    void Pump();
    void KeepStreamsAlive();
    template <class Each>
    void ForEach(std::list<Connection*>& list, Each each);

    std::list<Connection*> all_;
    std::list<Connection*> streams_;
    std::atomic<size_t> count_{0};
    std::atomic<bool> pumping_{false};
    net::steady_timer keepAlive_;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class State { kReading, kIdle, kCalling, kWriting, kStreaming, kClosing, kClosed };

    virtual ~Connection();
    virtual void Start() = 0;
    virtual void Close() = 0;
    virtual void Pump() = 0;                        // a stream takes what the hub has
    virtual void Say(const std::string& text) = 0;  // a stream sends this when idle

    State state = State::kReading;
    bool answered = false;  // it completed a request once
    Connections* owner = nullptr;
    std::list<Connection*>::iterator place, streamPlace;
    bool listed = false, streamListed = false;
};

// A connection over plain TCP, or TLS in `tls`, or the Unix socket.
std::shared_ptr<Connection> NewConnection(Connections& connections, tcp::socket socket);
std::shared_ptr<Connection> NewConnection(Connections& connections, local_socket socket);
std::shared_ptr<Connection> NewConnection(Connections& connections, tcp::socket socket,
                                          net::ssl::context& tls);

}  // namespace wire
}  // namespace serve
