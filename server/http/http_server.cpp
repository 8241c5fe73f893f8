/*
 * Accepts TCP and Unix-socket connections on one event-loop thread and hands each to the
 * connection list, which reads and answers its requests. UseTls, Bind and BindLocal prepare the
 * sockets and must come before Start, which launches the thread. From then on other threads reach
 * the loop's sockets and timers through OnLoop. Stop closes the listeners, gives open connections
 * a moment, closes the rest and joins the thread.
 */
#include "http_server.h"

#include <stdio.h>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "events.h"
#include "http_session.h"
#include "serve_options.h"

namespace serve {

using error_code = boost::system::error_code;
namespace net = wire::net;
using wire::tcp;

struct HttpServer::Loop {
    std::optional<net::ssl::context> tls;
    // Declared before the sockets, timers and connections that use it, so it is destroyed after
    // them. The 1 tells Asio that a single thread runs it.
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    net::steady_timer retry{io};
    net::local::stream_protocol::acceptor local{io};
    std::string localPath;  // its file, removed once it stops
    ino_t localFile = 0;    // unless another took its place
    net::steady_timer localRetry{io};
    std::unique_ptr<wire::Connections> connections;
    std::thread thread;

    void Accept();
    void AcceptLocal();
    void CloseLocal();
    // Runs `work` on the loop and waits for it.
    template <class Work>
    void OnLoop(Work work) {
        // Capturing locals by reference works because this frame waits until the work is done. The
        // loop must be running, and the caller must not be on its thread, or the wait never ends.
        std::promise<void> done;
        net::post(io, [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
};

namespace {

// Puts the common reasons a bind fails into words the user can act on; other errors keep the
// system's message.
std::string Why(const error_code& error) {
    if (error == net::error::address_in_use) {
        return "address already in use (another server is there: stop it, or choose another "
               "--listen)";
    }
    if (error == boost::system::errc::address_not_available)
        return "no such address on this machine";
    if (error == net::error::access_denied) {
        return "permission denied (ports under 1024 need privileges)";
    }
    return error.message();
}

}  // namespace

void HttpServer::Loop::Accept() {
    acceptor.async_accept([this](error_code error, tcp::socket socket) {
        // An accept that had already succeeded may still be delivered after the acceptor was
        // closed. Its socket is dropped here, so no connection joins after BeginStop.
        if (error == net::error::operation_aborted || !acceptor.is_open()) return;
        if (error) {
            // Out of descriptors, most likely: the backlog waits while connections close.
            retry.expires_after(std::chrono::milliseconds(100));
            // StopAccepting cancels this timer, which then reports an error and does not start
            // accepting again.
            retry.async_wait([this](error_code stopped) {
                if (!stopped) Accept();
            });
            return;
        }
        error_code ignored;
        // Sends small answers and events at once instead of holding them to fill a packet. A
        // failure here costs only speed, so it is ignored.
        socket.set_option(tcp::no_delay(true), ignored);
        connections->Add(tls ? wire::NewConnection(*connections, std::move(socket), *tls)
                             : wire::NewConnection(*connections, std::move(socket)));
        // One accept is pending at a time; each completed one starts the next.
        Accept();
    });
}

// Works as Accept does, with its own retry timer, but never with TLS, even when TCP has it.
void HttpServer::Loop::AcceptLocal() {
    local.async_accept([this](error_code error, wire::local_socket socket) {
        if (error == net::error::operation_aborted || !local.is_open()) return;
        if (error) {
            localRetry.expires_after(std::chrono::milliseconds(100));
            localRetry.async_wait([this](error_code stopped) {
                if (!stopped) AcceptLocal();
            });
            return;
        }
        connections->Add(wire::NewConnection(*connections, std::move(socket)));
        AcceptLocal();
    });
}

void HttpServer::Loop::CloseLocal() {
    // Both StopAccepting and Stop may lead here; the second time, or without a Unix socket, there
    // is nothing to do.
    if (!local.is_open()) return;
    error_code ignored;
    local.close(ignored);
    localRetry.cancel();
    struct stat info;
    // Another server may have put its own socket at this path meanwhile. The inode number tells
    // them apart, and a file that is not ours stays.
    if (stat(localPath.c_str(), &info) == 0 && info.st_ino == localFile) unlink(localPath.c_str());
}

HttpServer::HttpServer(EventHub& hub) : hub_(hub), loop_(new Loop) {}

HttpServer::~HttpServer() {
    Stop();
}

bool HttpServer::UseTls(const std::string& certFile, const std::string& keyFile,
                        std::string* error) {
    using Context = net::ssl::context;
    // Once this context exists, Accept wraps every TCP connection in TLS.
    Context& tls = loop_->tls.emplace(Context::tls_server);
    tls.set_options(Context::default_workarounds | Context::no_sslv2 | Context::no_sslv3 |
                    Context::no_tlsv1 | Context::no_tlsv1_1 | Context::single_dh_use);
    error_code failed;
    tls.use_certificate_chain_file(certFile, failed);
    if (failed) {
        *error = "cannot use --tls-cert '" + certFile + "': " + failed.message();
        return false;
    }
    tls.use_private_key_file(keyFile, Context::pem, failed);
    // OpenSSL compares the key with the certificate already loaded, so a wrong pair can fail while
    // the key is being read. Its reason code separates that from an unreadable file, for a message
    // that names both files. This relies on loading the certificate first.
    const bool mismatch = failed && ERR_GET_REASON(static_cast<unsigned long>(failed.value())) ==
                                        X509_R_KEY_VALUES_MISMATCH;
    if (failed && !mismatch) {
        *error = "cannot use --tls-key '" + keyFile + "': " + failed.message();
        return false;
    }
    if (mismatch || SSL_CTX_check_private_key(tls.native_handle()) != 1) {
        *error = "--tls-key '" + keyFile + "' is not the key of --tls-cert '" + certFile + "'";
        return false;
    }
    return true;
}

bool HttpServer::Bind(const std::string& host, int port, std::string* error) {
    const std::string where = "cannot listen on " + HostPort(host, port) + ": ";
    error_code failed;
    // Takes a numeric address only; a name such as localhost is not resolved and fails here.
    const net::ip::address address = net::ip::make_address(host, failed);
    if (failed) {
        *error = where + failed.message();
        return false;
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    tcp::acceptor& acceptor = loop_->acceptor;
    // Each step runs only if those before it succeeded, so `failed` keeps the first error.
    acceptor.open(endpoint.protocol(), failed);
    // A restart need not wait out the old connections; two listeners still cannot share an
    // address (that would take SO_REUSEPORT, which is never set).
    if (!failed) acceptor.set_option(tcp::acceptor::reuse_address(true), failed);
    if (!failed) acceptor.bind(endpoint, failed);
    if (!failed) acceptor.listen(net::socket_base::max_listen_connections, failed);
    if (failed) {
        *error = where + Why(failed);
        error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    // Asked of the socket because port 0 lets the system choose; Port() then gives the real
    // number.
    port_ = acceptor.local_endpoint().port();
    return true;
}

bool HttpServer::BindLocal(const std::string& path, std::string* error) {
    using Local = net::local::stream_protocol;
    error_code failed;
    Local::acceptor& local = loop_->local;
    local.open(Local(), failed);
    if (!failed) local.bind(Local::endpoint(path), failed);
    // Only the owner and its group: there is no token on this socket.
    if (!failed && chmod(path.c_str(), 0660) != 0) {
        failed = error_code(errno, boost::system::system_category());
    }
    // Listening comes after chmod: until then a connect is refused, so no client gets in under the
    // mode bind gave the file.
    if (!failed) local.listen(net::socket_base::max_listen_connections, failed);
    if (failed) {
        *error = "cannot listen on unix:" + path + ": " + failed.message();
        error_code ignored;
        if (local.is_open()) unlink(path.c_str());
        local.close(ignored);
        return false;
    }
    struct stat info;
    // Remembered for CloseLocal. If stat fails, the 0 matches no real file and the path is left
    // alone.
    loop_->localFile = stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    loop_->localPath = path;
    return true;
}

void HttpServer::Start(const Routes& routes, const ServeConfig& config) {
    wire::Settings settings;
    settings.request = std::chrono::milliseconds(config.requestTimeoutMs);
    settings.idle = std::chrono::milliseconds(config.idleTimeoutMs);
    loop_->connections = std::make_unique<wire::Connections>(loop_->io, routes, hub_, settings);
    wire::Connections* connections = loop_->connections.get();
    // Notify runs on the publisher's thread and only posts to the loop. The captured pointer is
    // why Stop must remove the listener.
    hub_.SetListener([connections] { connections->Notify(); });
    // Accepting is started before the thread, so that run() finds work and does not return at
    // once.
    loop_->Accept();
    if (loop_->local.is_open()) loop_->AcceptLocal();
    loop_->thread = std::thread([this] {
        // A handler that throws loses its connection, not the server.
        for (;;) {
            try {
                // After an exception run() may simply be called again, and the other connections
                // go on. It returns normally once Stop has stopped the loop.
                loop_->io.run();
                return;
            } catch (const std::exception& failed) {
                fprintf(stderr, "kavril serve: a connection failed: %s\n", failed.what());
            }
        }
    });
}

void HttpServer::StopAccepting() {
    // Without a running loop OnLoop would wait forever.
    if (!loop_->thread.joinable()) return;
    loop_->OnLoop([this] {
        error_code ignored;
        loop_->acceptor.close(ignored);
        loop_->retry.cancel();
        loop_->CloseLocal();
        // Closes connections that are idle or still reading a request; the others close after
        // their answer.
        loop_->connections->BeginStop();
    });
}

void HttpServer::Stop() {
    // Never started, or already stopped: no thread uses the socket, so it is closed directly.
    if (!loop_->thread.joinable()) return loop_->CloseLocal();
    StopAccepting();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Waits on the caller's thread, so the loop stays free to finish the answers. It ends early
    // once no connection is left.
    while (Connections() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Closing takes the connections off their lists while the loop still runs; only then may it be
    // stopped and joined.
    loop_->OnLoop([this] { loop_->connections->CloseAll(); });
    loop_->io.stop();
    loop_->thread.join();
    // Nothing publishes any more (the queue stopped first).
    hub_.SetListener(nullptr);
}

size_t HttpServer::Connections() const {
    // There is no list before Start, which counts as none open.
    return loop_->connections ? loop_->connections->Count() : 0;
}

}  // namespace serve
