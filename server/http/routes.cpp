#include "routes.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>

#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "max_on.h"
#include "page.h"
#include "state_file.h"
#include "word_text.h"

namespace serve {
namespace {

using Json = nlohmann::json;

std::string Dump(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json TextOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

// A JSON number holds an integer exactly up to 2^53, as JavaScript's do: a wider port's word
// is only given in hexadecimal.
const int kMostNumberBits = 53;

Json WordJson(const config::Port& port, const Word& word) {
    return port.bits <= kMostNumberBits ? Json(word.Low64()) : Json(nullptr);
}

// A time in UtcNow's form, from milliseconds since 1970.
std::string UtcText(int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm utc;
    gmtime_r(&seconds, &utc);
    char text[32];
    const size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

// Each output with a longest on-time (max_on): since when it is on, when it goes off (UTC) and
// in how many milliseconds from now; those three null while it is off.
Json LimitsJson(const config::Port& port, const PortStatus& status) {
    Json limits = Json::array();
    const Clock::time_point now = Clock::now();
    for (size_t bit = 0; bit < port.maxOnMs.size() && bit < static_cast<size_t>(port.bits); ++bit) {
        const int limit = port.maxOnMs[bit];
        if (limit <= 0) continue;
        Json entry = {{"output", bit + 1}, {"name", OutputName(port, static_cast<int>(bit))},
                      {"max_on_ms", limit}, {"on_since", nullptr}, {"off_at", nullptr},
                      {"ms_left", nullptr}};
        auto on = status.onSince.find(static_cast<int>(bit));
        if (on != status.onSince.end()) {
            const auto left = on->second.at + std::chrono::milliseconds(limit) - now;
            entry["ms_left"] = std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
            entry["on_since"] = on->second.utc;
            int64_t since = 0;
            if (kavril::ParseUtc(on->second.utc, &since)) entry["off_at"] = UtcText(since + limit);
        }
        limits.push_back(entry);
    }
    return limits;
}

Json PortObject(const config::Port& port, const PortStatus& status, const std::string& run) {
    Json json = {{"name", port.name}, {"bits", port.bits}, {"run", run}};
    if (port.bits <= kMostNumberBits) {
        json["word"] = status.known ? WordJson(port, status.word) : Json(nullptr);
    }
    json["hex"] = status.known ? Json(status.word.Hex(port.bits)) : Json(nullptr);
    json["connected"] = status.connected;
    json["uncertain"] = status.uncertain;
    json["report"] = TextOrNull(status.report);
    json["transmitted"] = status.transmitted;
    json["reason"] = TextOrNull(status.reason);
    json["hint"] = TextOrNull(status.hint);
    json["time"] = TextOrNull(status.time);
    json["changed"] = TextOrNull(status.changed);
    json["changes"] = status.changes;
    if (!port.outputs.empty()) json["outputs"] = port.outputs;  // Q1, Q2, ... by name
    Json limits = LimitsJson(port, status);
    if (!limits.empty()) json["limits"] = limits;
    return json;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

Response Refusal(int status, const std::string& error) {
    Response response;
    response.status = status;
    response.body = ErrorJson(error);
    return response;
}

// A change the port's rules refuse: nothing was sent. `rule` names it as the config has it.
Response RuleRefusal(const std::string& rule) {
    const std::string error =
        rule.compare(0, 6, "max_on") == 0
            ? "nothing was sent: the pulse is longer than the output may be on (" + rule +
                  "); ask for a shorter one"
            : "nothing was sent: the change would break the port's " + rule +
                  " (at most one output of the group may be on: switch the other off first, "
                  "or in the same change)";
    Response response;
    response.status = 409;
    response.body = Dump(Json{{"error", error}, {"rule", rule}});
    return response;
}

Response NotAllowed(const char* allow) {
    Response response = Refusal(405, std::string("method not allowed here; allowed: ") + allow);
    response.headers.emplace_back("Allow", allow);
    return response;
}

bool IsGet(const Request& request) {
    return request.method == "GET" || request.method == "HEAD";
}

bool IsJson(const std::optional<std::string>& contentType) {
    if (!contentType) return false;
    std::string type = contentType->substr(0, contentType->find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    return Lower(type) == "application/json";
}

// One JSON document and nothing after it, each key once in its object. The library alone
// keeps the last of two equal keys and ends the text at a NUL, so two readers of one body
// could see two requests.
Json ParseOnce(const std::string& text, std::string* error) {
    if (text.find('\0') != std::string::npos) {
        *error = "body: not JSON (a NUL byte)";
        return Json(Json::value_t::discarded);
    }
    std::vector<std::set<std::string>> keys;  // of each object open
    std::string twice;
    Json::parser_callback_t once = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) keys.emplace_back();
        if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
        if (event == Json::parse_event_t::key && !keys.empty() && twice.empty() &&
            !keys.back().insert(parsed.get<std::string>()).second) {
            twice = parsed.get<std::string>();
        }
        return true;
    };
    Json json = Json::parse(text, once, false);
    if (json.is_discarded()) {
        *error = "body: not JSON";
    } else if (!twice.empty()) {
        *error = twice + ": given twice";
        json = Json(Json::value_t::discarded);
    }
    return json;
}

// The bit numbers in body[field] as a mask; false, with a message naming the field.
bool BitList(const Json& body, const char* field, int bits, Word* mask, std::string* error) {
    *mask = Word();
    if (!body.contains(field)) return true;
    const Json& list = body[field];
    const std::string want =
        std::string(field) + ": want a list of bit numbers 0 to " + std::to_string(bits - 1);
    if (!list.is_array()) {
        *error = want;
        return false;
    }
    for (const Json& bit : list) {
        if (!bit.is_number_unsigned() || bit.get<uint64_t>() >= static_cast<uint64_t>(bits)) {
            *error = want + " (this port has " + std::to_string(bits) + " bits), not " + Dump(bit);
            return false;
        }
        *mask |= Word::Bit(bit.get<int>());
    }
    return true;
}

// body["word"] (a number, on ports of up to 53 bits) or body["hex"] (hexadecimal digits, on
// any port) within the port's bits.
bool ParseWord(const Json& given, const std::string& field, int bits, Word* word,
               std::string* error) {
    const std::string width = " (this port has " + std::to_string(bits) + " bits)";
    if (field == "word") {
        const int most = bits < kMostNumberBits ? bits : kMostNumberBits;
        const uint64_t largest = (uint64_t{1} << most) - 1;
        if (!given.is_number_unsigned() || given.get<uint64_t>() > largest) {
            *error = "word: want a whole number from 0 to " + std::to_string(largest) + width +
                     (bits > kMostNumberBits ? ", or all of it as \"hex\"" : "") + ", not " +
                     Dump(given);
            return false;
        }
        *word = given.get<uint64_t>();
        return true;
    }
    // Leading zeros are welcome, up to the longest chain's digits.
    kavril::WordForms forms;
    forms.bareHex = true;
    forms.mostDigits = 1024;
    if (!given.is_string() ||
        kavril::ReadWord(given.get<std::string>(), forms, word) != kavril::WordFault::kNone ||
        !word->FitsIn(bits)) {
        *error = "hex: want a string of hexadecimal digits such as \"A5\" that fits" + width +
                 ", not " + Dump(given);
        return false;
    }
    return true;
}

// What a PUT asks: a change of the word (all_off is the word 0), or a pulse of one output.
struct Asked {
    bool pulse = false;
    Change change;
    int bit = 0;  // the pulse's output, counted from 0
    int ms = 0;
};

const int kLongestPulseMs = 86400000;  // a day

bool ParsePulse(const Json& pulse, int bits, Asked* asked, std::string* error) {
    const std::string want = "pulse: want {\"output\": 1 to " + std::to_string(bits) +
                             ", \"ms\": 1 to " + std::to_string(kLongestPulseMs) + "}";
    if (!pulse.is_object() || !pulse.contains("output") || !pulse.contains("ms") ||
        pulse.size() != 2) {
        *error = want;
        return false;
    }
    const Json& output = pulse["output"];
    const Json& ms = pulse["ms"];
    // Outputs are counted as the lamps are, from Q1.
    if (!output.is_number_unsigned() || output.get<uint64_t>() < 1 ||
        output.get<uint64_t>() > static_cast<uint64_t>(bits)) {
        *error = want + " (this port has " + std::to_string(bits) + " outputs), not output " +
                 Dump(output);
        return false;
    }
    if (!ms.is_number_unsigned() || ms.get<uint64_t>() < 1 ||
        ms.get<uint64_t>() > static_cast<uint64_t>(kLongestPulseMs)) {
        *error = want + ", not ms " + Dump(ms);
        return false;
    }
    asked->pulse = true;
    asked->bit = output.get<int>() - 1;
    asked->ms = ms.get<int>();
    return true;
}

bool ParseChange(const std::string& text, int bits, Asked* asked, std::string* error) {
    Change* change = &asked->change;
    Json body = ParseOnce(text, error);
    if (body.is_discarded()) return false;
    if (!body.is_object()) {
        *error = "body: want an object, {\"word\": 165} or {\"set\": [0], \"clear\": [1]}";
        return false;
    }
    static const std::set<std::string> kFields = {"word",   "hex",   "set",    "clear",
                                                  "toggle", "pulse", "all_off"};
    for (const auto& item : body.items()) {
        if (kFields.count(item.key()) == 0) {
            *error = item.key() +
                     ": no such field (want \"word\" or \"hex\"; \"set\", \"clear\" and "
                     "\"toggle\"; \"pulse\"; or \"all_off\")";
            return false;
        }
    }
    for (const char* alone : {"pulse", "all_off"}) {
        if (body.contains(alone) && body.size() > 1) {
            *error = std::string(alone) + ": give it alone";
            return false;
        }
    }
    if (body.contains("pulse")) return ParsePulse(body["pulse"], bits, asked, error);
    if (body.contains("all_off")) {
        if (body["all_off"] != true) {
            *error = "all_off: want true";
            return false;
        }
        change->whole = true;
        change->word = 0;
        return true;
    }
    if (body.contains("word") || body.contains("hex")) {
        const char* given = body.contains("word") ? "word" : "hex";
        if (body.size() > 1) {
            *error = std::string(given) + ": give either a word, or bits to set and clear";
            return false;
        }
        change->whole = true;
        return ParseWord(body[given], given, bits, &change->word, error);
    }
    if (!body.contains("set") && !body.contains("clear") && !body.contains("toggle")) {
        *error = "word: missing (or give \"set\" and \"clear\" bit lists)";
        return false;
    }
    change->whole = false;
    if (!BitList(body, "set", bits, &change->set, error) ||
        !BitList(body, "clear", bits, &change->clear, error) ||
        !BitList(body, "toggle", bits, &change->flip, error)) {
        return false;
    }
    if ((change->set & change->clear) != 0) {
        *error = "clear: names a bit that set names too";
        return false;
    }
    if ((change->flip & (change->set | change->clear)) != 0) {
        *error = "toggle: names a bit that set or clear names too";
        return false;
    }
    return true;
}

enum class Place { kNone, kPage, kPorts, kPort, kEvents };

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

std::string PortJson(const config::Port& port, const PortStatus& status, const std::string& run) {
    return Dump(PortObject(port, status, run));
}

std::string PortEvent(const config::Port& port, const PortStatus& status, const std::string& run) {
    return "event: port\ndata: " + PortJson(port, status, run) + "\n\n";
}

std::string ErrorJson(const std::string& what) {
    return Dump(Json{{"error", what}});
}

std::string NewRunId() {
    std::random_device random;
    char id[17];
    snprintf(id, sizeof id, "%08x%08x", static_cast<unsigned>(random()),
             static_cast<unsigned>(random()));
    return id;
}

std::string Routes::Snapshot() const {
    std::vector<PortStatus> status = queue_.Snapshot();
    std::string events;
    for (size_t i = 0; i < ports_.size(); ++i) events += PortEvent(ports_[i], status[i], run_);
    return events;
}

std::optional<Response> Routes::Admit(const Request& request) const {
    const bool api = request.path.compare(0, 5, "/api/") == 0 || request.path == "/api";
    const Gate::Verdict verdict =
        request.local ? Gate::CheckLocal(request.origin)
                      : gate_.Check(request.host, request.origin, request.authorization, api);
    switch (verdict) {
    case Gate::Verdict::kPass: return std::nullopt;
    case Gate::Verdict::kWrongHost:
        return Refusal(403, "this server is not reached by that Host name (see --host)");
    case Gate::Verdict::kForeignOrigin:
        return Refusal(403, "requests from other sites are refused");
    case Gate::Verdict::kNoToken:
    case Gate::Verdict::kWrongToken: {
        Response response = Refusal(401, "a valid token is needed: Authorization: Bearer TOKEN");
        response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"kavril\"");
        return response;
    }
    }
    return Refusal(403, "refused");
}

void Routes::Handle(const Request& request, Answer answer) const {
    if (std::optional<Response> refused = Admit(request)) return answer(std::move(*refused));
    std::string name;
    switch (Where(request.path, &name)) {
    case Place::kNone: return answer(Refusal(404, "no such page"));
    case Place::kPage: {
        if (!IsGet(request)) return answer(NotAllowed("GET, HEAD"));
        const std::string nonce = NewNonce();
        Response response;
        response.contentType = "text/html; charset=utf-8";
        response.body = RenderPage(nonce);
        response.headers.emplace_back("Content-Security-Policy", PagePolicy(nonce));
        response.headers.emplace_back("X-Frame-Options", "DENY");
        return answer(std::move(response));
    }
    case Place::kPorts: {
        if (!IsGet(request)) return answer(NotAllowed("GET, HEAD"));
        std::vector<PortStatus> status = queue_.Snapshot();
        Json list = Json::array();
        for (size_t i = 0; i < ports_.size(); ++i) {
            list.push_back(PortObject(ports_[i], status[i], run_));
            // The tool finds the server's port for its device: only someone on this machine.
            if (request.local) list.back()["device"] = ports_[i].device;
        }
        Response response;
        response.body = Dump(Json{{"run", run_}, {"ports", list}});
        return answer(std::move(response));
    }
    case Place::kEvents: {
        if (request.method != "GET") return answer(NotAllowed("GET"));
        Response response;
        response.contentType = "text/event-stream";
        response.events = true;
        return answer(std::move(response));
    }
    case Place::kPort: break;
    }

    // The start-up check made the names differ in more than case.
    size_t port = 0;
    while (port < ports_.size() && Lower(ports_[port].name) != Lower(name)) ++port;
    if (port == ports_.size()) return answer(Refusal(404, "no such port"));
    if (request.method == "PUT") return Put(port, request, std::move(answer));
    if (!IsGet(request)) return answer(NotAllowed("GET, HEAD, PUT"));
    Response response;
    response.body = PortJson(ports_[port], queue_.Snapshot()[port], run_);
    answer(std::move(response));
}

void Routes::WhenSaved(uint64_t saved, std::function<void(const std::string&)> then) const {
    if (state_ == nullptr || saved == 0) return then("");
    state_->WhenWritten(saved, std::move(then));
}

void Routes::Put(size_t port, const Request& request, Answer answer) const {
    if (!IsJson(request.contentType)) {
        return answer(Refusal(415, "body: want Content-Type: application/json"));
    }
    Asked asked;
    std::string error;
    if (!ParseChange(request.body, ports_[port].bits, &asked, &error)) {
        return answer(Refusal(400, error));
    }

    auto done = [this, port, answer](Outcome outcome) {
        if (!outcome.called)
            return answer(Refusal(503, "the server is stopping; nothing was sent"));
        if (!outcome.refused.empty()) return answer(RuleRefusal(outcome.refused));
        // Answered once the word is in the file, but the next call need not wait for the disk.
        auto made = std::make_shared<Outcome>(std::move(outcome));
        WhenSaved(made->saved, [this, port, answer, made](const std::string& error) {
            answer(Changed(port, *made, error));
        });
    };
    if (asked.pulse) return pulses_.Start(port, asked.bit, asked.ms, request.client, done);
    pulses_.Change(port, asked.change, request.client, done);
}

Response Routes::Changed(size_t port, const Outcome& outcome, const std::string& unsaved) const {
    Json json = PortObject(ports_[port], outcome.after, run_);
    if (ports_[port].bits <= kMostNumberBits) json["sent"] = WordJson(ports_[port], outcome.word);
    json["sent_hex"] = outcome.word.Hex(ports_[port].bits);
    // A change that went out as more than one word (an interlock group off first): each, and
    // how many of them went out.
    if (outcome.plan.size() > 1) {
        Json plan = Json::array();
        for (const kavril::Outgoing& each : outcome.plan) {
            plan.push_back(each.meant.Hex(ports_[port].bits));
        }
        json["plan_hex"] = plan;
        json["words_sent"] = outcome.sent;
    }
    Response response;
    response.status = outcome.result.transmitted && !outcome.cut ? 200 : 503;
    if (outcome.cut) {
        json["error"] = "the server stopped during the change: its first " +
                        std::to_string(outcome.sent) + " word(s) went out, the rest did not";
    }
    if (!unsaved.empty()) {
        response.status = 500;
        json["error"] =
            "the bits went out but were not saved in the state file, so a restart would not "
            "know them (the server's log says why)";
    }
    response.body = Dump(json);
    return response;
}

}  // namespace serve
