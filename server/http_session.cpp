/*
 * Runs each client connection as an asynchronous state machine: read a request's header and body,
 * hand it to the routes, write the answer, then wait for the next one or linger and close. A
 * request for events turns the connection into a stream that carries the hub's messages until
 * either side ends it. Connections share one registry, which lists them by plain pointer, caps
 * their number and pumps the streams. What keeps a session alive is the shared pointer held by its
 * pending handlers, so closing ends those operations and lets the session go.
 */
#include "http_session.h"

#include <sys/socket.h>

#include <optional>
#include <sstream>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "events.h"
#include "request_framing.h"
#include "routes.h"

namespace serve {
namespace wire {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

const size_t kFirstRead = 2048;         // of a request after an idle wait
const size_t kStreamBacklog = 65536;    // what a stream may have waiting for its client
const int kStreamSendBuffer = 65536;    // and the kernel for it, so a stuck one shows soon
const std::chrono::seconds kLinger(1);  // reading what a refused client still sends
const std::chrono::seconds kStreamComment(15);

// Tells a malformed request, which deserves an answer, from a failure of the connection. The
// category is taken from one of Beast's own errors; end_of_stream and partial_message share it but
// mean that the client stopped sending, so they are left out.
bool IsParseError(const error_code& error) {
    static const boost::system::error_category& parsing =
        http::make_error_code(http::error::header_limit).category();
    return error.category() == parsing && error != http::error::end_of_stream &&
           error != http::error::partial_message;
}

// An absent header gives nullopt and a present but empty one gives "", so the routes can tell the
// two apart.
std::optional<std::string> Field(const http::request_parser<http::string_body>::value_type& m,
                                 http::field name) {
    auto found = m.find(name);
    if (found == m.end()) return std::nullopt;
    return std::string(found->value());
}

template <class Message>
void SetCommonHeaders(Message& message) {
    message.set(http::field::cache_control, "no-store");
    message.set("X-Content-Type-Options", "nosniff");
    message.set("Referrer-Policy", "no-referrer");
}

Response ErrorResponse(const Refusal& refusal) {
    Response response;
    response.status = refusal.status;
    response.body = ErrorJson(refusal.why);
    return response;
}

// The socket under a stream: the stream itself, or what TLS runs over.
template <class Stream>
struct Lowest {
    using type = Stream;
};
// Lets Session work out its kind from the stream type: ssl::stream<tcp::socket> gives Socket_ =
// tcp::socket, which differs from Stream, so kTls is true; for local_socket the two are equal, so
// kTls is false and kLocal true.
template <class Next>
struct Lowest<net::ssl::stream<Next>> {
    using type = Next;
};

// Over TCP, TLS over TCP, or the Unix socket (local::stream_protocol).
template <class Stream>
class Session : public Connection {
public:
    using Socket_ = typename Lowest<Stream>::type;
    static constexpr bool kTls = !std::is_same<Stream, Socket_>::value;
    static constexpr bool kLocal = std::is_same<Socket_, local_socket>::value;

    // `tls` is empty for the plain sockets and holds the TLS context for an ssl::stream, so one
    // constructor builds every kind. No handler may be started here: Self() needs the shared
    // pointer that exists only once make_shared has returned.
    template <class... Tls>
    Session(Connections& connections, Socket_ socket, Tls&... tls)
        : connections_(connections),
          settings_(connections.settings),
          stream_(std::move(socket), tls...),
          timer_(connections.io),
          buffer_(kMaxBuffered) {
        if constexpr (kLocal) {
            client_ = "local";  // someone on this machine, let in by the socket's mode
        } else {
            // The peer may have gone between accept and here; the error code form turns that into
            // "?" instead of an exception.
            error_code failed;
            const tcp::endpoint peer = Socket().remote_endpoint(failed);
            client_ = failed ? "?" : peer.address().to_string();
        }
    }

    void Start() override {
        // The first request, and the handshake before it, within one deadline.
        Arm(settings_.request);
        if constexpr (kTls) {
            stream_.async_handshake(net::ssl::stream_base::server, [self = Self()](error_code e) {
                if (self->state == State::kClosed) return;
                if (e) return self->Close();
                self->ReadHeader();
            });
        } else {
            ReadHeader();
        }
    }

    // Safe to call again: the state is set first, and a second call returns at once. Closing the
    // socket makes the pending operations finish with an error; their handlers find kClosed, stop,
    // and drop the last references to the session. A stream also gives back its hub slot here,
    // once, guarded by streamOpen_.
    void Close() override {
        if (state == State::kClosed) return;
        state = State::kClosed;
        timer_.cancel();
        error_code ignored;
        Socket().close(ignored);
        if (streamOpen_) {
            connections_.hub.Leave();
            streamOpen_ = false;
        }
        connections_.Remove(this);
    }

    // Moves everything the hub has past cursor_ into outbox_ without waiting (0 ms), then sends. A
    // client that fell behind gets a whole snapshot in place of the messages it missed. When the
    // hub is closed, ending_ lets Send finish what is queued before the stream ends.
    void Pump() override {
        if (state != State::kStreaming) return;
        std::string message;
        for (;;) {
            switch (connections_.hub.Read(&cursor_, &message, std::chrono::milliseconds(0))) {
            case EventHub::Next::kMessage: outbox_ += message; break;
            case EventHub::Next::kBehind: outbox_ += connections_.routes.Snapshot(); break;
            case EventHub::Next::kClosed: ending_ = true; return Send();
            case EventHub::Next::kIdle: return Send();
            }
            // A client that does not read is dropped, not buffered for without end.
            if (outbox_.size() > kStreamBacklog) return Close();
        }
    }

    // Only a quiet stream needs the text: if a write is under way or something is waiting, those
    // bytes already keep the connection busy.
    void Say(const std::string& text) override {
        if (state != State::kStreaming || writing_ || !outbox_.empty()) return;
        outbox_ = text;
        Send();
    }

private:
    std::shared_ptr<Session> Self() {
        return std::static_pointer_cast<Session>(shared_from_this());
    }
    Socket_& Socket() { return beast::get_lowest_layer(stream_); }

    // One deadline at a time; when it passes, the client was too slow, or is gone.
    void Arm(std::chrono::milliseconds after) {
        timer_.expires_after(after);
        timer_.async_wait([self = Self()](error_code cancelled) {
            // A wait that had already completed when Arm was called again can no longer be
            // cancelled and arrives without an error; the later expiry shows that it belongs to an
            // earlier deadline.
            if (cancelled || self->timer_.expiry() > Clock::now()) return;
            self->Close();
        });
    }

    // Each request gets a new parser, but buffer_ stays, as it may hold the start of this request.
    // No deadline is set here: the callers have armed it, and it covers the header and body
    // together.
    void ReadHeader() {
        state = State::kReading;
        head_ = false;
        parser_.emplace();
        LimitHeaders(*parser_);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = Self()](error_code e, size_t) { self->OnHeader(e); });
    }

    void OnHeader(const error_code& error) {
        if (state == State::kClosed) return;
        if (error) return Failed(error);
        if (std::optional<Refusal> refused = CheckHeaders(*parser_)) return Refuse(*refused);
        const auto& message = parser_->get();
        request_ = Request{};
        request_.method = std::string(message.method_string());
        if (std::optional<Refusal> refused = DecodePath(message.target(), &request_.path)) {
            return Refuse(*refused);
        }
        request_.client = client_;
        request_.local = kLocal;
        request_.host = Field(message, http::field::host);
        request_.origin = Field(message, http::field::origin);
        request_.authorization = Field(message, http::field::authorization);
        request_.contentType = Field(message, http::field::content_type);
        head_ = message.method() == http::verb::head;
        keepAlive_ = message.keep_alive();
        // With a body still unread, a refusal by Admit must close the connection, or the body's
        // bytes would be parsed as the next request. A refused GET without a body can keep its
        // connection; a refused POST whose body is still to come cannot.
        const bool body = !parser_->is_done();
        if (std::optional<Response> refused = connections_.routes.Admit(request_)) {
            return Answer(std::move(*refused), body);
        }
        // Judged before the 100 Continue below, so a client that waits for it is not invited to
        // send a body that will be refused.
        if (std::optional<Refusal> refused = AdmitBody(*parser_)) return Refuse(*refused);
        if (!body) return Dispatch();
        if (beast::iequals(message[http::field::expect], "100-continue")) {
            // The message must outlive the asynchronous write, so the handler holds it too. The
            // same goes for `response` in Answer.
            auto go =
                std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            http::async_write(stream_, *go, [self = Self(), go](error_code e, size_t) {
                if (self->state == State::kClosed) return;
                if (e) return self->Close();
                self->ReadBody();
            });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        http::async_read(stream_, buffer_, *parser_, [self = Self()](error_code e, size_t) {
            if (self->state == State::kClosed) return;
            if (e) return self->Failed(e);
            self->Dispatch();
        });
    }

    // A request Beast's parser refused gets its answer; one cut short has nobody to answer.
    void Failed(const error_code& error) {
        if (IsParseError(error)) return Refuse(ParseRefusal(*parser_, error));
        Close();
    }

    // The body is moved out before the parser that owns it is dropped. The routes may call back
    // from another thread, so the callback only posts to io, and Answer runs there. If the session
    // was closed meanwhile, Answer returns without writing.
    void Dispatch() {
        request_.body = std::move(parser_->get().body());
        parser_.reset();
        state = State::kCalling;
        timer_.cancel();  // no deadline while our own call is made
        net::io_context& io = connections_.io;
        connections_.routes.Handle(request_, [self = Self(), &io](Response response) {
            net::post(io, [self, response = std::move(response)]() mutable {
                self->Answer(std::move(response), false);
            });
        });
    }

    void Refuse(const Refusal& refusal) { Answer(ErrorResponse(refusal), true); }

    // `close`: what is left of the request is not read, so the connection cannot go on.
    void Answer(Response answer, bool close) {
        if (state == State::kClosed) return;
        if (answer.events) return OpenStream();
        auto response = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(answer.status), 11);
        SetCommonHeaders(*response);
        response->set(http::field::content_type, answer.contentType);
        // set() replaces a field of the same name, so a header from the route wins over the common
        // ones above.
        for (const auto& [name, value] : answer.headers) response->set(name, value);
        response->body() = std::move(answer.body);
        response->prepare_payload();
        // A HEAD answer carries the length GET would have and no body: for a body of 120 bytes,
        // Content-Length stays 120 and only the header is sent.
        if (head_) {
            const size_t length = response->body().size();
            response->body().clear();
            response->content_length(length);
        }
        // All three must hold: the client wants to go on, nothing of its request is left unread,
        // and the server is not stopping. The result goes into the header and decides in the
        // handler between Next and Linger.
        const bool keep = keepAlive_ && !close && !connections_.stopping;
        response->keep_alive(keep);
        state = State::kWriting;
        Arm(settings_.request);
        http::async_write(stream_, *response,
                          [self = Self(), response, keep](error_code e, size_t) {
                              if (self->state == State::kClosed) return;
                              if (e && e != http::error::end_of_stream) return self->Close();
                              // Connections::Add gives up connections without an answer so far
                              // before those that have had one.
                              self->answered = true;
                              if (!keep) return self->Linger();
                              self->Next();
                          });
    }

    void Next() {
        // Checked again because stopping may have begun while the answer was being written, after
        // `keep` was decided.
        if (connections_.stopping) return Linger();
        if (buffer_.size() > 0) {  // pipelined: the next request is here already
            Arm(settings_.request);
            return ReadHeader();
        }
        buffer_.shrink_to_fit();  // an idle connection keeps no buffer
        state = State::kIdle;
        Arm(settings_.idle);
        // Waits under the idle limit for a few bytes only. They are committed to buffer_, so
        // ReadHeader parses them as the start of the request.
        stream_.async_read_some(buffer_.prepare(kFirstRead),
                                [self = Self()](error_code e, size_t n) {
                                    if (self->state == State::kClosed) return;
                                    if (e) return self->Close();
                                    self->buffer_.commit(n);
                                    // The whole request within its deadline from its first byte.
                                    self->Arm(self->settings_.request);
                                    self->ReadHeader();
                                });
    }

    // Closes after the answer has gone: what the client still sends is read and dropped for a
    // moment, so the answer is not lost to a reset.
    void Linger() {
        state = State::kClosing;
        Arm(kLinger);
        if constexpr (kTls) {
            stream_.async_shutdown([self = Self()](error_code) { self->Close(); });
        } else {
            error_code failed;
            stream_.shutdown(net::socket_base::shutdown_send, failed);
            if (failed) return Close();
            Drain();
        }
    }

    void Drain() {
        stream_.async_read_some(net::buffer(connections_.discard),
                                [self = Self()](error_code e, size_t) {
                                    if (self->state == State::kClosed) return;
                                    if (e) return self->Close();
                                    self->Drain();
                                });
    }

    // The hub's slot is taken first, and streamOpen_ records it so that Close gives it back.
    // Opening the hub before taking the snapshot means that a message published between the two is
    // still read by Pump.
    void OpenStream() {
        if (!connections_.hub.Open(&cursor_)) {
            return Refuse({503, "too many event streams open; close one"});
        }
        streamOpen_ = true;
        state = State::kStreaming;
        answered = true;
        timer_.cancel();
        connections_.Streaming(this);
        int size = kStreamSendBuffer;
        setsockopt(Socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        http::response<http::empty_body> head{http::status::ok, 11};
        SetCommonHeaders(head);
        head.set(http::field::content_type, "text/event-stream");
        head.keep_alive(false);  // the stream ends with the connection
        std::ostringstream text;
        // The header is written out by hand as text, since the stream has no known length. It goes
        // into outbox_ ahead of the snapshot, so the first write carries both in order.
        text << head.base();
        outbox_ = text.str() + connections_.routes.Snapshot();
        Watch();
        Pump();
    }

    // A stream's client sends nothing more: a read ends when it leaves, which frees its slot.
    void Watch() {
        stream_.async_read_some(net::buffer(connections_.discard),
                                [self = Self()](error_code e, size_t) {
                                    if (self->state == State::kClosed) return;
                                    if (e) return self->Close();
                                    self->Watch();
                                });
    }

    // Keeps one write under way at a time, as overlapping writes on a stream would mix their
    // bytes. If A is being written when B and C arrive, they gather in outbox_, and A's handler
    // sends BC as one write. sending_ must not be touched until its handler has run, because the
    // write reads from it.
    void Send() {
        if (writing_ || state != State::kStreaming) return;
        if (outbox_.empty()) {
            // Reached only with nothing left to send, so the hub's last messages go out before the
            // end.
            if (ending_) EndStream();
            return;
        }
        sending_.swap(outbox_);
        outbox_.clear();
        writing_ = true;
        Arm(settings_.request);  // a client that stops reading is dropped
        net::async_write(stream_, net::buffer(sending_), [self = Self()](error_code e, size_t) {
            self->writing_ = false;
            if (self->state != State::kStreaming) return;
            if (e) return self->Close();
            // A stream with nothing to send has no deadline; the next write arms one again.
            self->timer_.cancel();
            self->sending_.clear();
            self->Send();
        });
    }

    void EndStream() {
        state = State::kClosing;
        if constexpr (kTls) {
            Close();
        } else {
            // The watching read sees the client close in turn.
            error_code failed;
            stream_.shutdown(net::socket_base::shutdown_send, failed);
            if (failed) return Close();
            Arm(kLinger);
        }
    }

    Connections& connections_;
    const Settings& settings_;
    Stream stream_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    // Holds a value from ReadHeader until Dispatch has taken the body out.
    std::optional<RequestParser> parser_;
    Request request_;
    std::string client_;
    bool head_ = false;
    bool keepAlive_ = false;

    // An event stream.
    bool streamOpen_ = false;  // it holds one of the hub's slots
    uint64_t cursor_ = 0;
    std::string outbox_;   // waiting for the write under way
    std::string sending_;  // being written
    bool writing_ = false;
    bool ending_ = false;
};

}  // namespace

// For a connection destroyed without Close, such as when its pending handlers are thrown away: the
// lists hold plain pointers, which must not outlive it. After Close both flags are false and
// nothing is done.
Connection::~Connection() {
    if (listed || streamListed) owner->Remove(this);
}

Connections::Connections(net::io_context& io, const Routes& routes, EventHub& hub,
                         Settings settings)
    : io(io), routes(routes), hub(hub), settings(settings), discard(16384), keepAlive_(io) {
    KeepStreamsAlive();
}

// At the limit, one waiting connection makes room: the oldest that has had no answer, else the
// oldest that has. If A is idle after an answer and B is still sending its first request, B goes.
// Connections in a call, writing or streaming are not chosen.
void Connections::Add(const std::shared_ptr<Connection>& connection) {
    connection->owner = this;
    if (count_ >= kMaxConnections) {
        auto waiting = [](const Connection* c) {
            return c->state == Connection::State::kReading || c->state == Connection::State::kIdle;
        };
        Connection* room = nullptr;
        for (Connection* each : all_) {
            if (!each->answered && waiting(each)) {
                room = each;
                break;
            }
        }
        for (auto each = all_.begin(); room == nullptr && each != all_.end(); ++each) {
            if (waiting(*each)) room = *each;
        }
        if (room == nullptr) return;  // every one busy: the new one is closed
        room->Close();
    }
    // List iterators stay valid while others are erased, so Remove needs no search. Start comes
    // last because it may close the connection at once, which must find it listed.
    connection->place = all_.insert(all_.end(), connection.get());
    connection->listed = true;
    ++count_;
    connection->Start();
}

void Connections::Remove(Connection* connection) {
    if (connection->listed) {
        all_.erase(connection->place);
        connection->listed = false;
        --count_;
    }
    if (connection->streamListed) {
        streams_.erase(connection->streamPlace);
        connection->streamListed = false;
    }
}

void Connections::Streaming(Connection* connection) {
    connection->streamPlace = streams_.insert(streams_.end(), connection);
    connection->streamListed = true;
}

int Connections::Streams() const {
    return hub.Streams();
}

// Holds a shared pointer to each connection before calling any, so neither the list changing nor a
// connection closing can break the loop. One already being destroyed fails lock() and is skipped.
template <class Each>
void Connections::ForEach(std::list<Connection*>& list, Each each) {
    // A connection may close, and leave the list, on the way.
    std::vector<std::shared_ptr<Connection>> alive;
    for (Connection* connection : list) {
        if (auto held = connection->weak_from_this().lock()) alive.push_back(std::move(held));
    }
    for (auto& connection : alive) each(*connection);
}

// Merges bursts: ten calls before io gets to run post one Pump. The flag is cleared before
// pumping, so a message that comes during the pump posts another and is not missed.
void Connections::Notify() {
    if (!pumping_.exchange(true)) {
        net::post(io, [this] {
            pumping_ = false;
            Pump();
        });
    }
}

void Connections::Pump() {
    ForEach(streams_, [](Connection& stream) { stream.Pump(); });
}

void Connections::KeepStreamsAlive() {
    keepAlive_.expires_after(kStreamComment);
    keepAlive_.async_wait([this](error_code cancelled) {
        if (cancelled) return;
        // A line starting with a colon is a comment in the event stream format, which clients
        // ignore.
        ForEach(streams_, [](Connection& stream) { stream.Say(":\n\n"); });
        KeepStreamsAlive();
    });
}

// `stopping` is set first, so connections in a call or writing still get their answer out but are
// not kept open after it. Only those waiting for a request are closed here; CloseAll ends the
// rest.
void Connections::BeginStop() {
    stopping = true;
    ForEach(all_, [](Connection& connection) {
        if (connection.state == Connection::State::kReading ||
            connection.state == Connection::State::kIdle) {
            connection.Close();
        }
    });
}

void Connections::CloseAll() {
    keepAlive_.cancel();
    ForEach(all_, [](Connection& connection) { connection.Close(); });
}

std::shared_ptr<Connection> NewConnection(Connections& connections, tcp::socket socket) {
    return std::make_shared<Session<tcp::socket>>(connections, std::move(socket));
}

std::shared_ptr<Connection> NewConnection(Connections& connections, local_socket socket) {
    return std::make_shared<Session<local_socket>>(connections, std::move(socket));
}

std::shared_ptr<Connection> NewConnection(Connections& connections, tcp::socket socket,
                                          net::ssl::context& tls) {
    return std::make_shared<Session<net::ssl::stream<tcp::socket>>>(connections, std::move(socket),
                                                                    tls);
}

}  // namespace wire
}  // namespace serve
