// What a request may be before it reaches Routes: its limits, one way to find its end, a Host
// given once, and a body only where one is taken and only as it is. Beast's parser reads the
// wire; these are the rules it leaves to its user, each refusal worded here once.
#pragma once
#include <optional>
#include <string>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace serve {
namespace wire {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A request over one of these is refused (431 or 413) and its connection closed.
const unsigned kMaxHeaderBytes = 8192;  // the request line and every field
const size_t kMaxHeaderFields = 100;
const size_t kMaxBodyBytes = 4096;
// What a connection reads ahead: a whole header, a chunk's line and a read beyond them, so
// that a header over its limit is refused before the buffer is full.
const size_t kMaxBuffered = 2 * kMaxHeaderBytes;

struct Refusal {
    int status;
    std::string why;
};

// A new request's parser: its headers within their limits, its body not limited yet, so that
// a body declared too big is refused only after the gate has had its say.
void LimitHeaders(RequestParser& parser);

// On the headers alone, before the gate: a count over the limit (431), and two readings of
// where the request ends (400; an unknown Transfer-Encoding 501). Each closes the connection.
std::optional<Refusal> CheckHeaders(const RequestParser& parser);

// Once the gate let it pass: a body where none is taken, a packed one, one declared too big.
// Else the body is read within its limit from now on.
std::optional<Refusal> AdmitBody(RequestParser& parser);

// Why Beast's parser gave up on a request, for its answer, in the words of the checks above.
Refusal ParseRefusal(const RequestParser& parser, const boost::system::error_code& error);

// The path of a request target: without its query, its %XX escapes decoded. The refusal for
// an escape that is not one.
std::optional<Refusal> DecodePath(boost::beast::string_view target, std::string* path);

}  // namespace wire
}  // namespace serve
