#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

namespace raw_http {

Reply Send(int port, const std::string& head, const std::string& body) {
    Reply reply;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{30, 0};  // a hang guard only
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return reply;
    }
    std::string request = head + "\r\n" + body;
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    close(fd);

    size_t end = answer.find("\r\n\r\n");
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return reply;
    reply.status = atoi(answer.c_str() + 9);
    size_t line = answer.find("\r\n") + 2;
    while (line < end) {
        size_t next = answer.find("\r\n", line);
        std::string header = answer.substr(line, next - line);
        size_t colon = header.find(':');
        std::string name = header.substr(0, colon);
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        size_t value = header.find_first_not_of(' ', colon + 1);
        reply.headers[name] = value == std::string::npos ? "" : header.substr(value);
        line = next + 2;
    }
    reply.body = answer.substr(end + 4);
    return reply;
}

Reply Request(int port, const std::string& method, const std::string& path,
              const std::string& extra, const std::string& body) {
    std::string head = method + " " + path + " HTTP/1.1\r\n";
    if (extra.find("Host:") == std::string::npos) {
        head += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    }
    head += "Connection: close\r\n" + extra;
    if (!body.empty() && extra.find("Transfer-Encoding:") == std::string::npos) {
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return Send(port, head, body);
}

}  // namespace raw_http
