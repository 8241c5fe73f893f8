/*
 * Turns a request that is too large, or whose end could be read two ways, into a Refusal; an empty
 * optional means go on. LimitHeaders has to run before parsing starts, CheckHeaders once the
 * headers are in, and AdmitBody before the body is read, since it sets the body limit that
 * LimitHeaders lifted. ParseRefusal words the parser's own errors like the checks, and DecodePath
 * needs only the target.
 */
#include "request_framing.h"

#include <iterator>
#include <limits>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace serve {
namespace wire {
namespace {

namespace http = boost::beast::http;
using boost::beast::iequals;

// The refusals found in more than one place, here or by the parser, in one wording each.
Refusal HeadersTooBig() {
    return {431, "headers: over " + std::to_string(kMaxHeaderBytes) + " bytes in all"};
}
Refusal BodyTooBig() {
    return {413, "body: over " + std::to_string(kMaxBodyBytes) + " bytes"};
}
Refusal LengthAndEncoding() {
    return {400, "Content-Length and Transfer-Encoding: give one of them"};
}
Refusal LengthTwice() {
    return {400, "Content-Length: given twice"};
}
Refusal LengthNotANumber() {
    return {400, "Content-Length: want one whole number"};
}
Refusal NoEscape() {
    return {400, "path: a % that is no escape"};
}

bool AllDigits(boost::beast::string_view text) {
    // The loop finds no fault in an empty value, so it is turned down here.
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void LimitHeaders(RequestParser& parser) {
    parser.header_limit(kMaxHeaderBytes);
    // With Beast's default limit a large Content-Length would already fail while the headers are
    // parsed.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

std::optional<Refusal> CheckHeaders(const RequestParser& parser) {
    const auto& message = parser.get();
    if (static_cast<size_t>(std::distance(message.begin(), message.end())) > kMaxHeaderFields) {
        return Refusal{431, "headers: over " + std::to_string(kMaxHeaderFields) + " fields"};
    }
    if (message.count(http::field::host) > 1) return Refusal{400, "Host: given twice"};
    // The parser takes equal lengths given twice, or as a list: another reader might not.
    const size_t lengths = message.count(http::field::content_length);
    if (lengths > 1) return LengthTwice();
    // One field can still hold a list: "5, 5" fails on its comma.
    if (lengths == 1 && !AllDigits(message[http::field::content_length])) {
        return LengthNotANumber();
    }
    const size_t encodings = message.count(http::field::transfer_encoding);
    if (encodings > 0 && lengths > 0) return LengthAndEncoding();
    // The parser ignores a coding it does not know, and would read the body as a request.
    if (encodings > 1 ||
        (encodings == 1 && !iequals(message[http::field::transfer_encoding], "chunked"))) {
        return Refusal{501, "Transfer-Encoding: only chunked is taken"};
    }
    return std::nullopt;
}

std::optional<Refusal> AdmitBody(RequestParser& parser) {
    // A GET with Content-Length: 0 is done by now and passes; a chunked one is not, even if its
    // chunks turn out empty.
    if (parser.is_done()) return std::nullopt;  // no body follows
    const auto& message = parser.get();
    switch (message.method()) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::delete_:
    case http::verb::trace:
    case http::verb::connect:
        return Refusal{400, "a " + std::string(message.method_string()) + " request takes no body"};
    default: break;
    }
    if (message.count(http::field::content_encoding) > 0) {
        return Refusal{415, "Content-Encoding: a body is taken as it is, never unpacked"};
    }
    const auto length = parser.content_length();
    // A chunked body declares no length, so this test passes it by. A declared 4096 is let
    // through, 4097 is not.
    if (length && *length > kMaxBodyBytes) return BodyTooBig();
    // A chunked body is stopped by the parser as soon as it passes the limit.
    parser.body_limit(kMaxBodyBytes);
    return std::nullopt;
}

Refusal ParseRefusal(const RequestParser& parser, const boost::system::error_code& error) {
    if (error == http::error::header_limit) return HeadersTooBig();
    if (error == http::error::body_limit) return BodyTooBig();
    // The parser stops at the field it refuses: the message holds the fields before it.
    const auto& before = parser.get();
    // The fields already stored tell the cases apart: for lengths 5 and then 6 the 5 is found, so
    // it was given twice; a lone "abc" finds neither field and is no number.
    if (error == http::error::bad_content_length) {
        if (before.count(http::field::transfer_encoding) > 0) return LengthAndEncoding();
        if (before.count(http::field::content_length) > 0) return LengthTwice();
        return LengthNotANumber();
    }
    if (error == http::error::bad_transfer_encoding) {
        if (before.count(http::field::content_length) > 0) return LengthAndEncoding();
        return {400, "Transfer-Encoding: given twice"};
    }
    if (error == http::error::bad_chunk || error == http::error::bad_chunk_extension) {
        return {400, "body: a chunk that is not one"};
    }
    return {400, "not an HTTP/1.1 request (" + error.message() + ")"};
}

// After a refusal the path holds what was decoded up to the bad escape, so use it only when the
// result is empty.
std::optional<Refusal> DecodePath(boost::beast::string_view target, std::string* path) {
    // The query is cut off before decoding, so an escaped %3F stays in the path as a question
    // mark. Without a query, find gives npos and substr keeps the whole target.
    target = target.substr(0, target.find('?'));
    path->clear();
    for (size_t i = 0; i < target.size(); ++i) {
        if (target[i] != '%') {
            path->push_back(target[i]);
            continue;
        }
        // Both digits must be there: "%4" at the end is refused, "%41" just fits.
        if (i + 2 >= target.size()) return NoEscape();
        const int high = HexDigit(target[i + 1]), low = HexDigit(target[i + 2]);
        if (high < 0 || low < 0) return NoEscape();
        // For %2F this is 2 * 16 + 15 = 47, a slash. The result is not decoded again: %2541
        // becomes %41.
        path->push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return std::nullopt;
}

}  // namespace wire
}  // namespace serve
