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
using Message = http::response<http::string_body>;

const size_t kFirstRead = 2048;         // of a request after an idle wait
const size_t kStreamBacklog = 65536;    // what a stream may have waiting for its client
const int kStreamSendBuffer = 65536;    // and the kernel for it, so a stuck one shows soon
const std::chrono::seconds kLinger(1);  // reading what a refused client still sends
const std::chrono::seconds kStreamComment(15);

bool IsParseError(const error_code& error) {
    static const boost::system::error_category& parsing =
        http::make_error_code(http::error::header_limit).category();
    return error.category() == parsing && error != http::error::end_of_stream &&
           error != http::error::partial_message;
}

std::optional<std::string> Field(const RequestParser::value_type& message, http::field name) {
    auto found = message.find(name);
    if (found == message.end()) return std::nullopt;
    return std::string(found->value());
}

template <class Head>
void SetCommonHeaders(Head& head) {
    head.set(http::field::cache_control, "no-store");
    head.set("X-Content-Type-Options", "nosniff");
    head.set("Referrer-Policy", "no-referrer");
}

Response ErrorResponse(const Refusal& refusal) {
    Response response;
    response.status = refusal.status;
    response.body = ErrorJson(refusal.why);
    return response;
}

// --- The gate: what a request's headers decide before any body is read.

struct Admission {
    std::optional<Response> refused;
    bool close = false;           // with the refusal: the rest of the request is not read
    Request request;              // its body still to come
    bool body = false;            // a body follows, to be read within its limit
    bool expectContinue = false;  // the client waits for 100 Continue before sending it
    bool head = false;
    bool keepAlive = false;
};

Admission Refused(const Refusal& refusal) {
    Admission admission;
    admission.refused = ErrorResponse(refusal);
    admission.close = true;
    return admission;
}

// The framing's checks on the headers, then Routes' gate, then the framing's on the body.
Admission AdmitHeaders(RequestParser& parser, const Routes& routes, const std::string& client,
                       bool local) {
    if (std::optional<Refusal> refused = CheckHeaders(parser)) return Refused(*refused);
    const auto& message = parser.get();
    Admission admission;
    Request& request = admission.request;
    request.method = std::string(message.method_string());
    if (std::optional<Refusal> refused = DecodePath(message.target(), &request.path)) {
        return Refused(*refused);
    }
    request.client = client;
    request.local = local;
    request.host = Field(message, http::field::host);
    request.origin = Field(message, http::field::origin);
    request.authorization = Field(message, http::field::authorization);
    request.contentType = Field(message, http::field::content_type);
    admission.head = message.method() == http::verb::head;
    admission.keepAlive = message.keep_alive();
    admission.body = !parser.is_done();
    if (std::optional<Response> refused = routes.Admit(request)) {
        admission.refused = std::move(*refused);
        admission.close = admission.body;
        return admission;
    }
    if (std::optional<Refusal> refused = AdmitBody(parser)) {
        admission.refused = ErrorResponse(*refused);
        admission.close = true;
        return admission;
    }
    admission.expectContinue =
        admission.body && beast::iequals(message[http::field::expect], "100-continue");
    return admission;
}

// --- Answering: an answer as it goes on the wire.

// A HEAD's answer says its body's length, without the body.
std::shared_ptr<Message> MessageOf(Response answer, bool head, bool keep) {
    auto message = std::make_shared<Message>(static_cast<http::status>(answer.status), 11);
    SetCommonHeaders(*message);
    message->set(http::field::content_type, answer.contentType);
    for (const auto& [name, value] : answer.headers) message->set(name, value);
    message->body() = std::move(answer.body);
    message->prepare_payload();
    if (head) {
        const size_t length = message->body().size();
        message->body().clear();
        message->content_length(length);
    }
    message->keep_alive(keep);
    return message;
}

// An event stream's status line and headers; the stream ends with the connection.
std::string StreamHead() {
    http::response<http::empty_body> head{http::status::ok, 11};
    SetCommonHeaders(head);
    head.set(http::field::content_type, "text/event-stream");
    head.keep_alive(false);
    std::ostringstream text;
    text << head.base();
    return text.str();
}

// --- An event stream's side of a connection, apart from its socket: its slot in the hub, the
// hub's messages after its cursor, and what waits for its client while a write is under way.

class EventFeed {
public:
    explicit EventFeed(EventHub& hub) : hub_(hub) {}

    // Takes one of the hub's slots; false when there is none.
    bool Open() { return open_ = hub_.Open(&cursor_); }
    // Frees the slot, so that a client who left makes room at once.
    void Leave() {
        if (open_) hub_.Leave();
        open_ = false;
    }

    void Add(const std::string& text) { outbox_ += text; }
    // Takes what the hub has, a snapshot again where the stream fell behind; false when more
    // waits than a client may fall behind by.
    bool Fill(const Routes& routes) {
        std::string message;
        for (;;) {
            switch (hub_.Read(&cursor_, &message, std::chrono::milliseconds(0))) {
            case EventHub::Next::kMessage: outbox_ += message; break;
            case EventHub::Next::kBehind: outbox_ += routes.Snapshot(); break;
            case EventHub::Next::kClosed: ending_ = true; return true;
            case EventHub::Next::kIdle: return true;
            }
            if (outbox_.size() > kStreamBacklog) return false;
        }
    }

    // Nothing waits and nothing is being written.
    bool Idle() const { return !writing_ && outbox_.empty(); }
    // Idle, and the hub closed: the stream is over.
    bool Ended() const { return ending_ && Idle(); }
    // What to write next, held until Written; null while a write is under way, or for nothing.
    const std::string* Take() {
        if (writing_ || outbox_.empty()) return nullptr;
        sending_.swap(outbox_);
        outbox_.clear();
        writing_ = true;
        return &sending_;
    }
    void Written() {
        writing_ = false;
        sending_.clear();
    }

private:
    EventHub& hub_;
    bool open_ = false;
    uint64_t cursor_ = 0;
    std::string outbox_;   // waiting for the write under way
    std::string sending_;  // being written
    bool writing_ = false;
    bool ending_ = false;
};

// The socket under a stream: the stream itself, or what TLS runs over.
template <class Stream>
struct Lowest {
    using type = Stream;
};
template <class Next>
struct Lowest<net::ssl::stream<Next>> {
    using type = Next;
};

// --- The socket under one connection, over TCP, TLS over TCP or the Unix socket
// (local::stream_protocol): its handshake, its one deadline at a time, and its end.

template <class Stream>
class Wire : public Connection {
public:
    using Socket_ = typename Lowest<Stream>::type;
    static constexpr bool kTls = !std::is_same<Stream, Socket_>::value;
    static constexpr bool kLocal = std::is_same<Socket_, local_socket>::value;

    void Start() override {
        // The first request, and the handshake before it, within one deadline.
        Arm(settings_.request);
        if constexpr (kTls) {
            stream_.async_handshake(net::ssl::stream_base::server, [self = Self()](error_code e) {
                if (self->state == State::kClosed) return;
                if (e) return self->Close();
                self->Ready();
            });
        } else {
            Ready();
        }
    }

    void Close() override {
        if (state == State::kClosed) return;
        state = State::kClosed;
        timer_.cancel();
        error_code ignored;
        Socket().close(ignored);
        connections_.Remove(this);
    }

protected:
    template <class... Tls>
    Wire(Connections& connections, Socket_ socket, Tls&... tls)
        : connections_(connections),
          settings_(connections.settings),
          stream_(std::move(socket), tls...),
          timer_(connections.io) {}

    // Once the socket is ready for the first request.
    virtual void Ready() = 0;

    Socket_& Socket() { return beast::get_lowest_layer(stream_); }

    // When it passes, the client was too slow, or is gone.
    void Arm(std::chrono::milliseconds after) {
        timer_.expires_after(after);
        timer_.async_wait([self = Self()](error_code cancelled) {
            if (cancelled || self->timer_.expiry() > Clock::now()) return;
            self->Close();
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
            Discard();
        }
    }

    // Reads and drops what the client sends until it leaves: the rest of a refused request,
    // or anything a stream's client says, whose leaving so frees its slot at once.
    void Discard() {
        stream_.async_read_some(net::buffer(connections_.discard),
                                [self = Self()](error_code e, size_t) {
                                    if (self->state == State::kClosed) return;
                                    if (e) return self->Close();
                                    self->Discard();
                                });
    }

    Connections& connections_;
    const Settings& settings_;
    Stream stream_;
    net::steady_timer timer_;

private:
    std::shared_ptr<Wire> Self() { return std::static_pointer_cast<Wire>(shared_from_this()); }
};

// --- One connection's requests, one after another: each read, let through the gate and
// answered, or turned into an event stream. The steps that need no socket are above.

template <class Stream>
class Session : public Wire<Stream> {
    using Base = Wire<Stream>;
    using State = typename Base::State;
    using Base::answered;
    using Base::Arm;
    using Base::connections_;
    using Base::Discard;
    using Base::Linger;
    using Base::settings_;
    using Base::Socket;
    using Base::state;
    using Base::stream_;
    using Base::timer_;

public:
    template <class... Tls>
    Session(Connections& connections, typename Base::Socket_ socket, Tls&... tls)
        : Base(connections, std::move(socket), tls...),
          buffer_(kMaxBuffered),
          feed_(connections.hub) {
        if constexpr (Base::kLocal) {
            client_ = "local";  // someone on this machine, let in by the socket's mode
        } else {
            error_code failed;
            const tcp::endpoint peer = Socket().remote_endpoint(failed);
            client_ = failed ? "?" : peer.address().to_string();
        }
    }

    void Close() override {
        feed_.Leave();
        Base::Close();
    }

    void Pump() override {
        if (state != State::kStreaming) return;
        // A client that does not read is dropped, not buffered for without end.
        if (!feed_.Fill(connections_.routes)) return Close();
        Send();
    }

    void Say(const std::string& text) override {
        if (state != State::kStreaming || !feed_.Idle()) return;
        feed_.Add(text);
        Send();
    }

private:
    std::shared_ptr<Session> Self() {
        return std::static_pointer_cast<Session>(this->shared_from_this());
    }

    void Ready() override { ReadHeader(); }

    // Reading a request.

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
        Admission admission = AdmitHeaders(*parser_, connections_.routes, client_, Base::kLocal);
        head_ = admission.head;
        keepAlive_ = admission.keepAlive;
        if (admission.refused) return Answer(std::move(*admission.refused), admission.close);
        request_ = std::move(admission.request);
        if (!admission.body) return Dispatch();
        if (admission.expectContinue) return Continue();
        ReadBody();
    }

    // The client waits for this before it sends the body.
    void Continue() {
        auto go = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
        http::async_write(stream_, *go, [self = Self(), go](error_code e, size_t) {
            if (self->state == State::kClosed) return;
            if (e) return self->Close();
            self->ReadBody();
        });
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

    // Answering, and what comes after.

    void Refuse(const Refusal& refusal) { Answer(ErrorResponse(refusal), true); }

    // `close`: what is left of the request is not read, so the connection cannot go on.
    void Answer(Response answer, bool close) {
        if (state == State::kClosed) return;
        if (answer.events) return OpenStream();
        const bool keep = keepAlive_ && !close && !connections_.stopping;
        std::shared_ptr<Message> message = MessageOf(std::move(answer), head_, keep);
        state = State::kWriting;
        Arm(settings_.request);
        http::async_write(stream_, *message, [self = Self(), message, keep](error_code e, size_t) {
            if (self->state == State::kClosed) return;
            if (e && e != http::error::end_of_stream) return self->Close();
            self->answered = true;
            if (!keep) return self->Linger();
            self->Next();
        });
    }

    void Next() {
        if (connections_.stopping) return Linger();
        if (buffer_.size() > 0) {  // pipelined: the next request is here already
            Arm(settings_.request);
            return ReadHeader();
        }
        buffer_.shrink_to_fit();  // an idle connection keeps no buffer
        state = State::kIdle;
        Arm(settings_.idle);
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

    // The event stream.

    void OpenStream() {
        if (!feed_.Open()) return Refuse({503, "too many event streams open; close one"});
        state = State::kStreaming;
        answered = true;
        timer_.cancel();
        connections_.Streaming(this);
        int size = kStreamSendBuffer;
        setsockopt(Socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        feed_.Add(StreamHead() + connections_.routes.Snapshot());
        Discard();
        Pump();
    }

    void Send() {
        if (state != State::kStreaming) return;
        if (feed_.Ended()) return EndStream();
        const std::string* bytes = feed_.Take();
        if (bytes == nullptr) return;
        Arm(settings_.request);  // a client that stops reading is dropped
        net::async_write(stream_, net::buffer(*bytes), [self = Self()](error_code e, size_t) {
            self->feed_.Written();
            if (self->state != State::kStreaming) return;
            if (e) return self->Close();
            self->timer_.cancel();
            self->Send();
        });
    }

    void EndStream() {
        state = State::kClosing;
        if constexpr (Base::kTls) {
            Close();
        } else {
            // The discarding read sees the client close in turn.
            error_code failed;
            stream_.shutdown(net::socket_base::shutdown_send, failed);
            if (failed) return Close();
            Arm(kLinger);
        }
    }

    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    Request request_;
    std::string client_;
    bool head_ = false;
    bool keepAlive_ = false;
    EventFeed feed_;
};

}  // namespace

Connection::~Connection() {
    if (listed || streamListed) owner->Remove(this);
}

Connections::Connections(net::io_context& io, const Routes& routes, EventHub& hub,
                         Settings settings)
    : io(io), routes(routes), hub(hub), settings(settings), discard(16384), keepAlive_(io) {
    KeepStreamsAlive();
}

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

template <class Each>
void Connections::ForEach(std::list<Connection*>& list, Each each) {
    // A connection may close, and leave the list, on the way.
    std::vector<std::shared_ptr<Connection>> alive;
    for (Connection* connection : list) {
        if (auto held = connection->weak_from_this().lock()) alive.push_back(std::move(held));
    }
    for (auto& connection : alive) each(*connection);
}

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
        ForEach(streams_, [](Connection& stream) { stream.Say(":\n\n"); });
        KeepStreamsAlive();
    });
}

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
