#include "http_server.h"

#include <httplib.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>

#include "events.h"
#include "routes.h"

namespace serve {

// httplib listens with a backlog of 5, too few for a burst of clients (the ones over it wait a
// second for a SYN to be sent again, or fail): listening again on the socket raises it.
class WireServer : public httplib::Server {
public:
    bool RaiseBacklog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }
};

namespace {

// Every stream holds one of them for as long as it lasts, as does every open connection.
const size_t kThreads = 64;
const std::chrono::milliseconds kKeepAlive(15000);  // an SSE comment when nothing happened

std::optional<std::string> Header(const httplib::Request& request, const char* name) {
    if (!request.has_header(name)) return std::nullopt;
    return request.get_header_value(name);
}

const char* Reason(int status) {
    switch (status) {
    case 400: return "bad request (a body needs its Content-Length)";
    case 404: return "no such page";
    case 413: return "body: over 4096 bytes";
    case 414: return "address too long";
    default: return "refused";
    }
}

}  // namespace

HttpServer::HttpServer(EventHub& hub) : hub_(hub), server_(new WireServer) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    server_->set_payload_max_length(kMaxBody);
    server_->set_keep_alive_max_count(1000);
    server_->set_keep_alive_timeout(2);
    server_->set_read_timeout(5);
    server_->set_write_timeout(5);
    server_->set_tcp_nodelay(true);
    server_->set_default_headers({{"Cache-Control", "no-store"},
                                  {"X-Content-Type-Options", "nosniff"},
                                  {"Referrer-Policy", "no-referrer"}});
    // What httplib refuses by itself (a body over the limit, a request it cannot read) still
    // gets a JSON answer.
    httplib::Server::HandlerWithResponse answer = [](const httplib::Request&,
                                                     httplib::Response& response) {
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        response.set_content(ErrorJson(Reason(response.status)), "application/json");
        return httplib::Server::HandlerResponse::Handled;
    };
    server_->set_error_handler(answer);
}

HttpServer::~HttpServer() {
    Stop();
}

bool HttpServer::Bind(const std::string& host, int port, std::string* error) {
    if (port == 0) {
        port_ = server_->bind_to_any_port(host);
    } else if (server_->bind_to_port(host, port)) {
        port_ = port;
    }
    if (port_ > 0 && server_->RaiseBacklog()) return true;
    *error = "cannot listen on " + HostPort(host, port) + ": " + strerror(errno);
    return false;
}

void HttpServer::Start(const Routes& routes) {
    auto handle = [this, &routes](const httplib::Request& in, httplib::Response& out) {
        Request request;
        request.method = in.method;
        request.path = in.path;
        request.body = in.body;
        request.client = in.remote_addr;
        request.host = Header(in, "Host");
        request.origin = Header(in, "Origin");
        request.authorization = Header(in, "Authorization");
        request.contentType = Header(in, "Content-Type");
        Response response = routes.Handle(request);
        out.status = response.status;
        for (const auto& [name, value] : response.headers) out.set_header(name, value);
        if (response.events) {
            Stream(routes, out);
        } else {
            out.set_content(response.body, response.contentType);
        }
    };
    // A request without a body is answered before httplib looks at its method; one with a
    // body (at most kMaxBody bytes) once it is read, so the connection stays in step.
    server_->set_pre_routing_handler([handle](const httplib::Request& in, httplib::Response& out) {
        if (in.has_header("Content-Length") || in.has_header("Transfer-Encoding")) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        handle(in, out);
        return httplib::Server::HandlerResponse::Handled;
    });
    server_->Get(".*", handle);
    server_->Put(".*", handle);
    server_->Post(".*", handle);
    server_->Patch(".*", handle);
    server_->Delete(".*", handle);
    server_->Options(".*", handle);
    listener_ = std::thread([this] { server_->listen_after_bind(); });
}

void HttpServer::Stream(const Routes& routes, httplib::Response& out) {
    uint64_t cursor = 0;
    if (!hub_.Open(&cursor)) {
        out.status = 503;
        out.set_content(ErrorJson("too many event streams"), "application/json");
        return;
    }
    auto pending = std::make_shared<std::string>(routes.Snapshot());
    out.set_chunked_content_provider(
        "text/event-stream",
        [this, &routes, cursor, pending](size_t, httplib::DataSink& sink) mutable {
            if (!pending->empty()) {
                std::string text;
                text.swap(*pending);
                return sink.write(text.data(), text.size());
            }
            std::string message;
            switch (hub_.Read(&cursor, &message, kKeepAlive)) {
            case EventHub::Next::kMessage: return sink.write(message.data(), message.size());
            case EventHub::Next::kIdle: return sink.write(":\n\n", 3);
            case EventHub::Next::kBehind: {
                std::string all = routes.Snapshot();
                return sink.write(all.data(), all.size());
            }
            case EventHub::Next::kClosed: sink.done(); return true;
            }
            return false;
        },
        [this](bool) { hub_.Leave(); });
}

void HttpServer::Stop() {
    server_->stop();
    if (listener_.joinable()) listener_.join();
}

}  // namespace serve
