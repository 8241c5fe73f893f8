// One request over a Unix socket, as the tool sends it there: no Host, no token.
#pragma once
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "raw_http.h"

namespace server_test {

// Makes one blocking exchange on a fresh connection: connect, send, read, close, then parse what
// was read. A failed connect and bytes that parse to no reply both give a default Reply, so
// callers can't tell them apart.
inline raw_http::Reply OverSocket(const std::string& path, const std::string& method,
                                  const std::string& target, const std::string& extra = "",
                                  const std::string& body = "") {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // A failed socket() ends up here too, since connect() on -1 fails.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return {};
    }
    // `extra` is pasted in as is, so each header in it must end with its own \r\n.
    std::string request = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n" + extra;
    if (!body.empty()) {
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
    }
    // The bare \r\n is the blank line that ends the headers; with the body {} they include
    // Content-Length: 2.
    raw_http::SendAll(fd, request + "\r\n" + body);
    const std::string bytes = raw_http::ReadUntil(fd, 1, std::chrono::seconds(5));
    close(fd);
    std::vector<raw_http::Reply> replies = raw_http::ParseReplies(bytes);
    return replies.empty() ? raw_http::Reply{} : replies[0];
}

}  // namespace server_test
