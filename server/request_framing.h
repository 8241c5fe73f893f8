// What a request's headers may say before anything more of it is read: one way to find its
// end, a Host given once, a bounded number of fields, and a body only where one is taken and
// only as it is. Beast's parser reads the wire; these are the rules it leaves to its user.
#pragma once
#include <optional>
#include <string>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace serve {
namespace wire {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

const unsigned kMaxHeaderBytes = 8192;
const size_t kMaxHeaderFields = 100;

struct Refusal {
    int status;
    std::string why;
};

// On the headers alone, before the gate: a count over the limit (431), and two readings of
// where the request ends (400; an unknown Transfer-Encoding 501). Each closes the connection.
std::optional<Refusal> CheckHeaders(const RequestParser& parser);

// Once the gate let it pass: a body where none is taken, a packed one, one declared too big.
std::optional<Refusal> CheckBody(const RequestParser& parser);

// Why Beast's parser gave up on a request, for its answer.
Refusal ParseRefusal(const boost::system::error_code& error);

// The path of a request target: without its query, its %XX escapes decoded. False for an
// escape that is not one.
bool DecodePath(boost::beast::string_view target, std::string* path);

}  // namespace wire
}  // namespace serve
