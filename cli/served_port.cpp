/*
 * Makes blocking HTTP requests to a kavril serve over its Unix socket, with a fresh connection for
 * each request. Find asks the places in turn for their lists of ports until one lists the wanted
 * device, and fills in a Served. Put needs that Served, whose socket and name say where the change
 * goes. Both go through Ask, which sorts the fate of the connection into an Asked and leaves the
 * HTTP status for its callers to judge.
 */
#include "served_port.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace served_port {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using Local = net::local::stream_protocol;
using error_code = boost::system::error_code;

// A server makes one call per request; a long queue of other clients' calls is waited for.
const int kAnswerWithinSeconds = 10;

// kFailed comes with a message in *error. kNobody and kRefused leave *error alone, so Find can
// pass on to the next socket and Put has to word its own message.
enum class Asked { kAnswered, kNobody, kRefused, kFailed };

// One request over the socket at `path`, the connection closed after it.
Asked Ask(const std::string& path, http::verb method, const std::string& target,
          const std::string& body, Reply* reply, std::string* error) {
    net::io_context io;
    Local::socket socket(io);
    error_code failed;
    // The path must leave room in sun_path for the terminating null. This is checked before the
    // endpoint is built, because Asio throws on a path that is too long and *error would stay
    // empty.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        *error =
            "unix:" + path + " is too long for a Unix socket: give [serve] socket a shorter one";
        return Asked::kFailed;
    }
    socket.connect(Local::endpoint(path), failed);
    // No socket, or one a stopped server left: nobody serves there. A socket this user may
    // not use (a service's, for another group) is passed over too: its server holds its own
    // ports open, so a send of ours to one of them is refused as "in use", and the others
    // are ours to drive.
    if (failed == boost::system::errc::no_such_file_or_directory ||
        failed == boost::system::errc::connection_refused ||
        failed == boost::system::errc::not_a_directory) {
        return Asked::kNobody;
    }
    if (failed == boost::system::errc::permission_denied) return Asked::kRefused;
    if (failed) {
        *error = "cannot reach kavril serve on unix:" + path + ": " + failed.message();
        return Asked::kFailed;
    }
    timeval wait{kAnswerWithinSeconds, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);

    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "localhost");
    request.keep_alive(false);
    if (method == http::verb::put) {
        request.set(http::field::content_type, "application/json");
        request.body() = body;
    }
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    http::write(socket, request, failed);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (!failed) http::read(socket, buffer, response, failed);
    if (failed) {
        *error = "kavril serve on unix:" + path + " gave no answer (" + failed.message() +
                 "); nothing may have been sent: see 'kavril status'";
        return Asked::kFailed;
    }
    reply->status = response.result_int();
    // With exceptions off, a body that is no JSON becomes a discarded value, neither object nor
    // array, so callers test the type before they read it.
    reply->body = nlohmann::json::parse(response.body(), nullptr, false);
    return Asked::kAnswered;
}

// Percent-encodes a port's name into a single URL path segment: "a/b" becomes "a%2Fb" and cannot
// add a path level. The unsigned char matters: byte 0xC3 indexes hex[12] and hex[3], where a
// signed one would index below the table.
std::string Escaped(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

Found Find(const std::vector<std::string>& places, const std::string& device, Served* served,
           std::string* error) {
    for (const std::string& place : places) {
        Reply reply;
        // Here `continue` moves on to the next place, while `break` only leaves the switch, to
        // check the answer. A failed place ends the search, so kNotServed is never returned past a
        // server that could not be asked.
        switch (Ask(place, http::verb::get, "/api/ports", "", &reply, error)) {
        case Asked::kNobody: continue;
        case Asked::kRefused:
            if (served->refusedBy.empty()) served->refusedBy = place;
            continue;
        case Asked::kFailed: return Found::kFailed;
        case Asked::kAnswered: break;
        }
        // Takes {"ports": [...]} or a bare array. On an object without "ports", operator[] adds a
        // null, which then fails the is_array test.
        const nlohmann::json& ports = reply.body.is_object() ? reply.body["ports"] : reply.body;
        if (reply.status != 200 || !ports.is_array()) {
            *error = "kavril serve on unix:" + place + " answered " + std::to_string(reply.status) +
                     " to the list of its ports";
            return Found::kFailed;
        }
        for (const nlohmann::json& port : ports) {
            if (port.value("device", "") == device) {
                served->socket = place;
                served->name = port.value("name", "");
                served->status = port;
                return Found::kServed;
            }
        }
    }
    return Found::kNotServed;
}

bool Put(const Served& served, const nlohmann::json& body, Reply* reply, std::string* error) {
    switch (Ask(served.socket, http::verb::put, "/api/ports/" + Escaped(served.name), body.dump(),
                reply, error)) {
    // True for any HTTP status, a refusal such as 409 included: the caller must look at
    // reply->status.
    case Asked::kAnswered: return true;
    // The connection was not made, so no request left the tool.
    case Asked::kRefused:
    case Asked::kNobody:
        *error = "kavril serve on unix:" + served.socket + " stopped; nothing was sent";
        return false;
    case Asked::kFailed: return false;
    }
    return false;
}

}  // namespace served_port
