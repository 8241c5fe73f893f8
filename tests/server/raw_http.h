// Requests written byte for byte, so that a table can send what a well-behaved client would
// not: any Host, no Host, raw escapes in the path, any method, oversized or chunked bodies.
#pragma once
#include <map>
#include <string>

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
// Transfer-Encoding.
Reply Request(int port, const std::string& method, const std::string& path,
              const std::string& extra = "", const std::string& body = "");

}  // namespace raw_http
