// Requests written byte for byte, so that a table can send what a well-behaved client would
// not: any Host, no Host, raw escapes in the path, any method, oversized or chunked bodies,
// conflicting framing, several requests in one packet, or a request one byte at a time.
#pragma once
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace raw_http {

struct Reply {
    int status = 0;                              // 0: no answer
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Sends `head` (the request line and headers, without the blank line that ends them) and
// `body` to 127.0.0.1:port on a new connection, and reads the answer until it closes.
Reply Send(int port, const std::string& head, const std::string& body = "");

// A request with Connection: close, `extra` header lines (each ending in \r\n), Host
// 127.0.0.1:port unless `extra` has one, and the body's Content-Length unless `extra` says
// Transfer-Encoding or Content-Length.
Reply Request(int port, const std::string& method, const std::string& path,
              const std::string& extra = "", const std::string& body = "");

// The answers in `bytes`, one after another (each framed by its Content-Length); what is
// left over, or cut short, ends the list.
std::vector<Reply> ParseReplies(const std::string& bytes);

// A connected socket to 127.0.0.1:port, or -1; `receiveBuffer` > 0 sets SO_RCVBUF first.
int Connect(int port, int receiveBuffer = 0);
bool SendAll(int fd, const std::string& bytes);
// What arrives on `fd` until it closes, `expected` answers are whole, or `wait` passes.
std::string ReadUntil(int fd, size_t expected, std::chrono::milliseconds wait);
// Whether the server closed `fd` (end of file or reset) within `wait`; data is read and
// dropped meanwhile.
bool ClosedWithin(int fd, std::chrono::milliseconds wait);

// A request whose bytes go out in pieces while the answer is watched for: the way to see that
// a server answers (and closes) before a long body is all sent.
struct Exchange {
    Reply reply;
    size_t sent = 0;                        // bytes of the request out before it ended
    bool closed = false;                    // the server closed the connection
    std::chrono::milliseconds answered{0};  // from the first byte to the answer
};
Exchange Converse(int port, const std::string& request, size_t piece = 65536,
                  std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace raw_http
