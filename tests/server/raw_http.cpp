/*
 * Talks HTTP/1.1 over plain loopback sockets, so that the caller decides which bytes go out and
 * sees what came back. Connect opens the socket; SendAll, ReadUntil and ClosedWithin then work on
 * that descriptor, which the caller has to close. Request builds a head for Send, which opens,
 * uses and closes a connection of its own, as Converse does while it writes and reads in turn. The
 * reading side rests on ParseOne, which cuts one answer off the front of the collected bytes.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

namespace raw_http {
namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// One answer at the start of `bytes`: its length in `used`, or false when it is not whole
// (`reply` then has what came of it: the answer to a HEAD has no body).
bool ParseOne(const std::string& bytes, Reply* reply, size_t* used) {
    // For "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" the head ends at 34, the header line
    // starts at 17, the body starts at 38 and `used` becomes 43.
    size_t end = bytes.find("\r\n\r\n");
    if (bytes.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return false;
    *reply = Reply{};
    reply->status = atoi(bytes.c_str() + 9);
    size_t line = bytes.find("\r\n") + 2;
    // The last header's line break is the one at `end`, so `line` then moves past `end` and the
    // loop stops. A head with no headers starts beyond `end` and skips the loop.
    while (line < end) {
        size_t next = bytes.find("\r\n", line);
        std::string header = bytes.substr(line, next - line);
        size_t colon = header.find(':');
        size_t value = header.find_first_not_of(' ', colon + 1);
        // Names are stored in lower case, so look them up that way; a repeated name keeps its last
        // value.
        reply->headers[Lower(header.substr(0, colon))] =
            value == std::string::npos ? "" : header.substr(value);
        line = next + 2;
    }
    auto length = reply->headers.find("content-length");
    // Without a length the answer counts as whole once its head is in, and it takes all the bytes
    // that follow, so no later answer is split off.
    if (length == reply->headers.end()) {  // to the end of the connection
        reply->body = bytes.substr(end + 4);
        *used = bytes.size();
        return true;
    }
    const size_t size = strtoul(length->second.c_str(), nullptr, 10);
    reply->body = bytes.substr(end + 4, size);
    if (bytes.size() < end + 4 + size) return false;
    *used = end + 4 + size;
    return true;
}

// The answers whole in `bytes`, HEAD's without a body.
size_t WholeReplies(const std::string& bytes) {
    return ParseReplies(bytes).size();
}

}  // namespace

// Stops at the first answer that is not whole and drops it. Each success uses at least the head,
// so `at` always advances.
std::vector<Reply> ParseReplies(const std::string& bytes) {
    std::vector<Reply> replies;
    size_t at = 0;
    Reply reply;
    size_t used = 0;
    while (at < bytes.size() && ParseOne(bytes.substr(at), &reply, &used)) {
        replies.push_back(reply);
        at += used;
    }
    return replies;
}

int Connect(int port, int receiveBuffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect, because TCP settles its window scaling during the handshake.
    if (receiveBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{30, 0};  // a hang guard only
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would by default end the process.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Returns whatever has arrived once `expected` answers are whole, the time is up or the connection
// ends, so the text may hold fewer answers, or part of one.
std::string ReadUntil(int fd, size_t expected, std::chrono::milliseconds wait) {
    std::string answer;
    const auto until = Clock::now() + wait;
    while (WholeReplies(answer) < expected) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        // MSG_DONTWAIT keeps a wakeup with nothing to read from blocking past `until`.
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
}

// Unread bytes are read and thrown away, since the end of the stream shows only after them; read
// any answer you need first. A reset counts as closed too.
bool ClosedWithin(int fd, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

Reply Send(int port, const std::string& head, const std::string& body) {
    Reply reply;
    int fd = Connect(port);
    if (fd < 0) return reply;
    // The result is ignored because a server may answer and close before it has taken the whole
    // request; what it said is read either way.
    SendAll(fd, head + "\r\n" + body);
    std::string answer;
    char buffer[4096];
    // Reads until the server closes, so `head` should ask for that; otherwise this waits for the
    // receive timeout set in Connect.
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    close(fd);
    size_t used = 0;
    ParseOne(answer, &reply, &used);
    return reply;
}

// Each line in `extra` must end in "\r\n", as Send adds only the blank line. A Host,
// Content-Length or Transfer-Encoding given there, spelled exactly so, suppresses the generated
// one, which lets a caller state a length that differs from the body.
Reply Request(int port, const std::string& method, const std::string& path,
              const std::string& extra, const std::string& body) {
    std::string head = method + " " + path + " HTTP/1.1\r\n";
    if (extra.find("Host:") == std::string::npos) {
        head += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    }
    head += "Connection: close\r\n" + extra;
    if (!body.empty() && extra.find("Transfer-Encoding:") == std::string::npos &&
        extra.find("Content-Length:") == std::string::npos) {
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return Send(port, head, body);
}

// Sends at most `piece` bytes per pass and looks for an answer between passes: 10 bytes with a
// piece of 4 go out as 4, 4 and 2 if the socket takes each in full. `piece` must be above zero, or
// `sent` never grows.
Exchange Converse(int port, const std::string& request, size_t piece,
                  std::chrono::milliseconds wait) {
    Exchange exchange;
    int fd = Connect(port);
    if (fd < 0) return exchange;
    // Non-blocking, so a full send buffer cannot keep the loop from reading or from meeting its
    // deadline.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto start = Clock::now();
    const auto until = start + wait;
    std::string answer;
    bool whole = false;
    bool refused = false;  // the server took no more
    while (!exchange.closed) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        const bool more = !whole && !refused && exchange.sent < request.size();
        // POLLOUT is asked for only while there is something to send; an idle socket is nearly
        // always writable, and poll would return at once, over and over.
        pollfd ready{fd, static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0};
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                answer.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                exchange.closed = true;
            }
            // Only the first whole answer sets the time and ends the sending; the loop then goes
            // on to see whether the server closes before `until`.
            if (!whole && WholeReplies(answer) > 0) {
                whole = true;
                exchange.answered =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                shutdown(fd, SHUT_WR);  // as a client that heard its answer: no more from us
            }
        }
        // `whole` is tested again because the read just above may have set it and shut down the
        // sending side after `more` was worked out.
        if (more && !whole && (ready.revents & POLLOUT)) {
            const size_t size = std::min(piece, request.size() - exchange.sent);
            ssize_t n = send(fd, request.data() + exchange.sent, size, MSG_NOSIGNAL);
            if (n > 0) {
                exchange.sent += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                refused = true;  // what it said may still be there to read
            }
        }
    }
    close(fd);
    size_t used = 0;
    ParseOne(answer, &exchange.reply, &used);
    return exchange;
}

}  // namespace raw_http
