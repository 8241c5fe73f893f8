/*
 * Turns a parsed Request into a Response for the page, the port list, one port or the event
 * stream. Handle sorts the path first, puts the request to the gate, and acts on the path once the
 * gate has passed it; a PUT goes on to Put, which checks the body and submits a Change to the
 * queue. Ports are known by index: ports_[i] and element i of the queue's snapshot must mean the
 * same port. Port objects in answers and events all come from PortObject, so their fields agree.
 */
#include "routes.h"

#include <nlohmann/json.hpp>

#include "page.h"

namespace serve {
namespace {

using Json = nlohmann::json;

// Indent -1 keeps the text on one line, which PortEvent relies on. With the replace handler, a
// string that is not valid UTF-8 gets replacement characters; the default handler would throw.
std::string Dump(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An unknown word and an empty report or time become null, so a client finds the same keys for
// every port.
Json PortObject(const PortConfig& port, const PortStatus& status) {
    Json json = {{"name", port.name}, {"bits", port.bits}};
    json["word"] = status.known ? Json(status.word) : Json(nullptr);
    json["report"] = status.report.empty() ? Json(nullptr) : Json(status.report);
    json["transmitted"] = status.transmitted;
    json["time"] = status.time.empty() ? Json(nullptr) : Json(status.time);
    json["changes"] = status.changes;
    return json;
}

Response Answer(int status, const std::string& error) {
    Response response;
    response.status = status;
    response.body = ErrorJson(error);
    return response;
}

Response NotAllowed(const char* allow) {
    Response response = Answer(405, std::string("method not allowed here; allowed: ") + allow);
    response.headers.emplace_back("Allow", allow);
    return response;
}

bool IsGet(const Request& request) {
    return request.method == "GET" || request.method == "HEAD";
}

// Parameters and case do not count: "Application/JSON; charset=utf-8" passes. A missing header
// does not.
bool IsJson(const std::optional<std::string>& contentType) {
    if (!contentType) return false;
    std::string type = contentType->substr(0, contentType->find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    for (char& c : type) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return type == "application/json";
}

// The bit numbers in body[field] as a mask; false, with a message naming the field.
bool BitList(const Json& body, const char* field, int bits, uint32_t* mask, std::string* error) {
    *mask = 0;
    // An absent list is an empty mask, so a body may give "set" or "clear" alone. It also guards
    // the lookup below, since [] on a const Json needs the key to exist.
    if (!body.contains(field)) return true;
    const Json& list = body[field];
    const std::string want =
        std::string(field) + ": want a list of bit numbers 0 to " + std::to_string(bits - 1);
    if (!list.is_array()) {
        *error = want;
        return false;
    }
    for (const Json& bit : list) {
        // The parser stores -1 as signed and 1.0 as a float, so both are refused here. Comparing
        // in 64 bits keeps a huge number from wrapping into range, and the bound keeps the shift
        // below 32 places. For example, [0, 2] gives 1 | 4 = 5; a repeated bit changes nothing.
        if (!bit.is_number_unsigned() || bit.get<uint64_t>() >= static_cast<uint64_t>(bits)) {
            *error = want + " (this port has " + std::to_string(bits) + " bits), not " + Dump(bit);
            return false;
        }
        *mask |= 1u << bit.get<unsigned>();
    }
    return true;
}

// Fills *change from either form of body. After a false return *change may be half filled and must
// not be used. Lists that are both empty are accepted as a change that names no bits.
bool ParseChange(const std::string& text, int bits, Change* change, std::string* error) {
    // With exceptions off, bad text, an empty body included, comes back as a discarded value.
    Json body = Json::parse(text, nullptr, false);
    if (body.is_discarded()) {
        *error = "body: not JSON";
        return false;
    }
    if (!body.is_object()) {
        *error = "body: want an object, {\"word\": 165} or {\"set\": [0], \"clear\": [1]}";
        return false;
    }
    for (const auto& item : body.items()) {
        if (item.key() != "word" && item.key() != "set" && item.key() != "clear") {
            *error = item.key() + ": no such field (want \"word\", or \"set\" and \"clear\")";
            return false;
        }
    }
    // 8 bits give (1 << 8) - 1 = 255. Checking against this before the get below means that the
    // word is not cut to 32 bits unnoticed.
    const uint64_t largest = bits == 32 ? UINT32_MAX : (uint64_t{1} << bits) - 1;
    if (body.contains("word")) {
        if (body.contains("set") || body.contains("clear")) {
            *error = "word: give either a word, or bits to set and clear";
            return false;
        }
        const Json& word = body["word"];
        if (!word.is_number_unsigned() || word.get<uint64_t>() > largest) {
            *error = "word: want a whole number from 0 to " + std::to_string(largest) +
                     " (this port has " + std::to_string(bits) + " bits), not " + Dump(word);
            return false;
        }
        change->whole = true;
        change->word = word.get<uint32_t>();
        return true;
    }
    if (!body.contains("set") && !body.contains("clear")) {
        *error = "word: missing (or give \"set\" and \"clear\" bit lists)";
        return false;
    }
    change->whole = false;
    if (!BitList(body, "set", bits, &change->set, error) ||
        !BitList(body, "clear", bits, &change->clear, error)) {
        return false;
    }
    // {"set": [1, 3], "clear": [3]} gives 10 & 8 = 8 and is refused, as bit 3 cannot go both ways.
    if ((change->set & change->clear) != 0) {
        *error = "clear: names a bit that set names too";
        return false;
    }
    return true;
}

enum class Place { kNone, kPage, kPorts, kPort, kEvents };

// Sets *name for kPort alone. "/api/ports/" with nothing after it is kNone; a rest that holds a
// slash is still kPort and is looked up whole as a name.
Place Where(const std::string& path, std::string* name) {
    static const std::string port = "/api/ports/";
    if (path == "/") return Place::kPage;
    if (path == "/api/ports") return Place::kPorts;
    if (path == "/api/events") return Place::kEvents;
    if (path.compare(0, port.size(), port) == 0 && path.size() > port.size()) {
        *name = path.substr(port.size());
        return Place::kPort;
    }
    return Place::kNone;
}

}  // namespace

std::string PortJson(const PortConfig& port, const PortStatus& status) {
    return Dump(PortObject(port, status));
}

// The blank line ends an event in the text/event-stream format, so the data must not hold a line
// break of its own.
std::string PortEvent(const PortConfig& port, const PortStatus& status) {
    return "event: port\ndata: " + PortJson(port, status) + "\n\n";
}

std::string ErrorJson(const std::string& what) {
    return Dump(Json{{"error", what}});
}

std::string Routes::Snapshot() const {
    std::vector<PortStatus> status = queue_.Snapshot();
    std::string events;
    for (size_t i = 0; i < ports_.size(); ++i) events += PortEvent(ports_[i], status[i]);
    return events;
}

// Nothing about the path is answered before the gate's verdict: a request it refuses gets the same
// answer whether or not the page or port exists.
Response Routes::Handle(const Request& request) const {
    std::string name;
    Place place = Where(request.path, &name);
    const bool api = request.path.compare(0, 5, "/api/") == 0 || request.path == "/api";
    switch (gate_.Check(request.host, request.origin, request.authorization, api)) {
    case Gate::Verdict::kPass: break;
    case Gate::Verdict::kWrongHost:
        return Answer(403, "this server is not reached by that Host name (see --host)");
    case Gate::Verdict::kForeignOrigin: return Answer(403, "requests from other sites are refused");
    case Gate::Verdict::kNoToken:
    case Gate::Verdict::kWrongToken: {
        Response response = Answer(401, "a valid token is needed: Authorization: Bearer TOKEN");
        response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"kavril\"");
        return response;
    }
    }

    switch (place) {
    case Place::kNone: return Answer(404, "no such page");
    case Place::kPage: {
        if (!IsGet(request)) return NotAllowed("GET, HEAD");
        // One nonce per answer, and the same one in the page and its policy: the browser matches
        // the two.
        const std::string nonce = NewNonce();
        Response response;
        response.contentType = "text/html; charset=utf-8";
        response.body = RenderPage(nonce);
        response.headers.emplace_back("Content-Security-Policy", PagePolicy(nonce));
        response.headers.emplace_back("X-Frame-Options", "DENY");
        return response;
    }
    case Place::kPorts: {
        if (!IsGet(request)) return NotAllowed("GET, HEAD");
        std::vector<PortStatus> status = queue_.Snapshot();
        Json list = Json::array();
        for (size_t i = 0; i < ports_.size(); ++i) list.push_back(PortObject(ports_[i], status[i]));
        Response response;
        response.body = Dump(Json{{"ports", list}});
        return response;
    }
    case Place::kEvents: {
        // HEAD is not taken here, unlike the other readable paths. The body stays empty; the
        // events flag tells the caller to stream.
        if (request.method != "GET") return NotAllowed("GET");
        Response response;
        response.contentType = "text/event-stream";
        response.events = true;
        return response;
    }
    case Place::kPort: break;
    }

    // The match is exact, case included. An unknown name is 404 whatever the method, and the index
    // found also addresses the queue.
    size_t port = 0;
    while (port < ports_.size() && ports_[port].name != name) ++port;
    if (port == ports_.size()) return Answer(404, "no such port");
    if (request.method == "PUT") return Put(port, request);
    if (!IsGet(request)) return NotAllowed("GET, HEAD, PUT");
    Response response;
    response.body = PortJson(ports_[port], queue_.Snapshot()[port]);
    return response;
}

// Size, content type and body are checked in that order, and Submit comes after all three. A body
// of exactly 4096 bytes is still taken.
Response Routes::Put(size_t port, const Request& request) const {
    if (request.body.size() > kMaxBody) {
        return Answer(413, "body: over " + std::to_string(kMaxBody) + " bytes");
    }
    if (!IsJson(request.contentType)) {
        return Answer(415, "body: want Content-Type: application/json");
    }
    Change change;
    std::string error;
    if (!ParseChange(request.body, ports_[port].bits, &change, &error)) return Answer(400, error);

    Outcome outcome = queue_.Submit(port, change, request.client);
    if (!outcome.called) return Answer(503, "the server is stopping; nothing was sent");
    // Stands before the answer is built, so the client hears of the change after this wait has
    // returned.
    if (state_ != nullptr && outcome.saved != 0) state_->AwaitWritten(outcome.saved);
    Json json = PortObject(ports_[port], outcome.after);
    // Replaces the word from PortObject, which is null where the status does not know it.
    json["word"] = outcome.word;
    if (!outcome.result.reason.empty()) json["reason"] = outcome.result.reason;
    Response response;
    // This 503 carries the port's fields, while the one for a stopping server carries "error".
    response.status = outcome.result.transmitted ? 200 : 503;
    response.body = Dump(json);
    return response;
}

}  // namespace serve
