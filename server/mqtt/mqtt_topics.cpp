/*
 * Turns a port layout into MQTT topics and retained messages, and turns incoming topic and payload
 * text back into commands. Nothing here talks to a broker: callers pass strings in and send the
 * returned messages themselves. A layout should pass Topics::Check before a Topics is built from
 * it, because the later methods join names into topics without testing them again. The constructor
 * records the topics the layout publishes, and that set later decides what may be removed and what
 * another prefix holds. Commands run through ParseCommand to ChangeFor, and state goes out through
 * States, Current and Documents, with Rearranged moving a live connection from one layout to
 * another.
 */
#include "mqtt_topics.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>

#include <nlohmann/json.hpp>

#include "state_file.h"
#include "word_text.h"

namespace serve {
namespace mqtt {

const char kOnline[] = "online";
const char kOffline[] = "offline";

namespace {

// These level names serve both to build topics and to recognise them in ParseTarget and Removal,
// so the two directions cannot drift apart.
const char kWordLevel[] = "word";
const char kStatusLevel[] = "status";
const char kSetLevel[] = "set";
// The word topic's payload stays decimal up to 32 bits, as hubs already read it; a wider
// word is 0x and the port's hexadecimal digits, as the HTTP API's hex, which a template
// reads at any width (int(base=16)) and a JSON number could not hold.
const int kMostDecimalBits = 32;
// A word's digits may come with leading zeros up to the longest chain's, as over HTTP.
const size_t kMostHexDigits = 1024;
// More is no command of ours, and is not logged whole.
const size_t kLongestPayload = 64;
// Length is measured before trimming, so 64 bytes are left for surrounding white space: 2 for
// "0x", 1024 digits and 64 more make 1090.
const size_t kLongestWordPayload = 2 + kMostHexDigits + 64;

// A level may hold anything but the separator and the wildcards; control characters would
// only confuse a log.
bool FitsLevel(const std::string& level) {
    if (level.empty()) return false;
    // Read as unsigned, so the bytes of UTF-8 letters (0x80 and up) compare above 0x20 and pass;
    // as negative chars they would be taken for control characters.
    for (unsigned char c : level) {
        if (c == '/' || c == '+' || c == '#' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part.
// Check depends on this to find an empty level, and the topic parsers to count levels exactly.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        // On the last part `end` is npos, so the length is huge and substr stops at the end of the
        // text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

std::string Trimmed(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return "";
    return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

std::string Upper(std::string text) {
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// A payload as a log line may show it: printable, quoted, cut short.
std::string Shown(const std::string& payload) {
    std::string shown = "'";
    // The limit counts payload bytes, not characters shown: 32 unprintable bytes become 128
    // characters of escapes.
    for (size_t i = 0; i < payload.size() && i < 32; ++i) {
        unsigned char c = static_cast<unsigned char>(payload[i]);
        if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        }
    }
    shown += payload.size() > 32 ? "...'" : "'";
    return shown;
}

// Q1..QN, as on the page.
std::string OutputName(int bit) {
    // Bits count from 0 and names from 1, so bit 0 is Q1 and bit 7 is Q8.
    return "Q" + std::to_string(bit + 1);
}

// "165" (up to 64 bits) or "0xA5" (any width): digits only, so "12abc" and "-1" are refused
// rather than half read.
bool ParseWord(const std::string& text, int bits, Word* word, std::string* why) {
    kavril::WordForms forms;
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so the two decimal limits go
    // together.
    forms.decimalBits = 64;
    forms.mostDecimalDigits = 20;
    switch (kavril::ReadWord(text, forms, word)) {
    case kavril::WordFault::kNone: break;
    case kavril::WordFault::kDecimalTooWide:
        *why = "a word in decimal stops at 64 bits: give a wider one as 0x and its "
               "hexadecimal digits";
        return false;
    default: *why = "expected a word such as 165 or 0xA5"; return false;
    }
    // Reading accepts words wider than the port, so the width is tested separately: 256 reads well
    // but needs 9 bits and is refused on an 8-bit port.
    if (!word->FitsIn(bits)) {
        *why = "the word is wider than the port's " + std::to_string(bits) + " bits";
        return false;
    }
    return true;
}

// What `text`, the trimmed payload, asks of the command's output or its port's word.
bool ParsePayload(const std::string& text, int bits, Command* command, std::string* why) {
    // ParseTarget has already set the bit from the topic; a negative one means the word topic,
    // whose payload is a number and not ON, OFF or TOGGLE.
    if (command->bit < 0) {
        command->kind = Command::Kind::kWord;
        return ParseWord(text, bits, &command->word, why);
    }
    // Case does not matter here, so "on" and "Toggle" are accepted; the output's name in the
    // topic, by contrast, must match exactly.
    const std::string word = Upper(text);
    if (word == "ON") {
        command->kind = Command::Kind::kOn;
    } else if (word == "OFF") {
        command->kind = Command::Kind::kOff;
    } else if (word == "TOGGLE") {
        command->kind = Command::Kind::kToggle;
    } else {
        *why = "expected ON, OFF or TOGGLE";
        return false;
    }
    return true;
}

}  // namespace

// The keys must stay the same as those ReadIdentity looks up, since servers read each other's
// payloads.
std::string IdentityPayload(const ServerIdentity& identity) {
    return nlohmann::json{{"client_id", identity.clientId}, {"run", identity.run},
                          {"machine", identity.machine},    {"version", identity.version},
                          {"keepalive", identity.keepAlive}, {"since", identity.since}}
        .dump();
}

bool ReadIdentity(const std::string& payload, ServerIdentity* identity) {
    // With exceptions turned off, bad JSON (an empty payload too) gives a discarded value, which
    // is no object and so fails the next test.
    nlohmann::json read = nlohmann::json::parse(payload, nullptr, false);
    if (!read.is_object() || !read.contains("client_id") || !read["client_id"].is_string()) {
        return false;
    }
    // A missing key or one of another type reads as empty, so only the client id is required and a
    // partial identity is still accepted.
    auto text = [&](const char* key) {
        return read.contains(key) && read[key].is_string() ? read[key].get<std::string>() : "";
    };
    // Filled apart and assigned whole, so a field the payload lacks gets its default instead of
    // keeping what the caller's object held before.
    ServerIdentity made;
    made.clientId = text("client_id");
    made.run = text("run");
    made.machine = text("machine");
    made.version = text("version");
    made.since = text("since");
    if (read.contains("keepalive") && read["keepalive"].is_number_integer()) {
        made.keepAlive = read["keepalive"].get<int>();
    }
    *identity = made;
    return true;
}

bool CameFirst(const ServerIdentity& a, const ServerIdentity& b) {
    int64_t at = 0, bt = 0;
    const bool aTimed = kavril::ParseUtc(a.since, &at);
    const bool bTimed = kavril::ParseUtc(b.since, &bt);
    // If just one of the two times can be parsed, that server is first. With both unreadable, or
    // both equal, the client id decides; equal ids give false in either order.
    if (aTimed != bTimed) return aTimed;
    if (aTimed && at != bt) return at < bt;
    return a.clientId < b.clientId;
}

// Replaces byte by byte, so the length is kept but different texts may meet: "kavril/workshop" and
// "kavril.workshop" both become "kavril_workshop". Check looks for such clashes among a layout's
// outputs.
std::string IdOf(const std::string& text) {
    std::string id;
    for (unsigned char c : text) id += (isalnum(c) || c == '_' || c == '-') ? static_cast<char>(c) : '_';
    return id;
}

bool Topics::Check(const Layout& layout, std::string* error) {
    // Emptiness is tested first because front() and back() are undefined on an empty string.
    if (layout.prefix.empty() || layout.prefix.front() == '/' || layout.prefix.back() == '/' ||
        layout.prefix.front() == '$') {
        *error = "MQTT prefix '" + layout.prefix +
                 "' must be a topic such as kavril/workshop, with no '/' at either end and not "
                 "starting with '$'";
        return false;
    }
    for (const std::string& level : Split(layout.prefix, '/')) {
        if (!FitsLevel(level)) {
            *error = "MQTT prefix '" + layout.prefix +
                     "' may hold no empty level, '+', '#' or control character";
            return false;
        }
    }
    // Built from the layout still under test, just to get the unique ids by the same code that
    // will publish them.
    Topics topics(layout);
    std::set<std::string> ids;
    for (size_t port = 0; port < layout.ports.size(); ++port) {
        const std::string& name = layout.ports[port].name;
        if (!FitsLevel(name)) {
            *error = "port '" + name + "' cannot be an MQTT topic level (it holds '+', '#' or a "
                     "control character): give the device by another name";
            return false;
        }
        for (int bit = 0; bit < layout.ports[port].bits; ++bit) {
            // insert reports false for an id already there. Ports "a.b" and "a_b" would both give
            // NODE_a_b_Q1, and the second is refused.
            if (!ids.insert(topics.UniqueId(port, bit)).second) {
                *error = "two outputs would share the discovery id '" + topics.UniqueId(port, bit) +
                         "' (ids keep only letters, digits, '_' and '-'): rename one";
                return false;
            }
        }
    }
    return true;
}

// node_ is computed from the member layout_, as the parameter has been moved from by then. This
// needs layout_ to stay declared before node_ in the class, since members are initialised in that
// order.
Topics::Topics(Layout layout)
    : layout_(std::move(layout)), node_(IdOf(layout_.prefix)) {
    // The set holds what is published as retained; the `set` topics and the marker are left out.
    current_.insert(Status());
    current_.insert(Server());
    for (size_t port = 0; port < Ports(); ++port) {
        current_.insert(PortStatus(port));
        current_.insert(Word(port));
        for (int bit = 0; bit < Bits(port); ++bit) {
            current_.insert(Output(port, bit));
            current_.insert(DiscoveryTopic(port, bit));
            // Ports share names, and emplace keeps the first entry; as Q1 is bit 0 on any port,
            // the repeats change nothing.
            bitsByName_.emplace(OutputName(bit), bit);
        }
    }
}

std::string Topics::Status() const {
    return layout_.prefix + "/" + kStatusLevel;
}

std::string Topics::Server() const {
    return layout_.prefix + "/server";
}

std::string Topics::PortStatus(size_t port) const {
    return layout_.prefix + "/" + layout_.ports[port].name + "/" + kStatusLevel;
}

std::string Topics::Output(size_t port, int bit) const {
    return layout_.prefix + "/" + layout_.ports[port].name + "/" + OutputName(bit);
}

std::string Topics::Word(size_t port) const {
    return layout_.prefix + "/" + layout_.ports[port].name + "/" + kWordLevel;
}

std::string Topics::Set(size_t port, int bit) const {
    return (bit < 0 ? Word(port) : Output(port, bit)) + "/" + kSetLevel;
}

// Each '+' matches exactly one level, the port and then the output or "word", so
// PREFIX/lathe/Q3/set and PREFIX/lathe/word/set both match.
std::string Topics::CommandFilter() const {
    return layout_.prefix + "/+/+/" + kSetLevel;
}

std::string Topics::DiscoveryFilter() const {
    return layout_.discovery + "/switch/" + node_ + "/+/config";
}

// Follows DiscoveryFilter level by level, so a change to one must be made in the other. It is
// stricter in one point: an empty object level is refused, though '+' would match it.
bool Topics::OnDiscoveryFilter(const std::string& topic) const {
    const std::string head = layout_.discovery + "/switch/" + node_ + "/";
    if (topic.compare(0, head.size(), head) != 0) return false;
    const std::vector<std::string> levels = Split(topic.substr(head.size()), '/');
    return levels.size() == 2 && !levels[0].empty() && levels[1] == "config";
}

std::string Topics::UniqueIdOf(const std::string& topic) const {
    if (!OnDiscoveryFilter(topic)) return "";
    // Counted from the end, because the discovery prefix may itself hold '/'. The filter test
    // above ensures that the object id is the last level but one.
    const std::vector<std::string> levels = Split(topic, '/');
    return node_ + "_" + levels[levels.size() - 2];
}

std::string Topics::Marker() const {
    return layout_.prefix + "/server/marker";
}

// Both the unique id and the discovery topic are built on this, which is what lets UniqueIdOf
// recover the id from the topic alone.
std::string Topics::ObjectId(size_t port, int bit) const {
    return IdOf(layout_.ports[port].name) + "_" + IdOf(OutputName(bit));
}

std::string Topics::UniqueId(size_t port, int bit) const {
    return node_ + "_" + ObjectId(port, bit);
}

std::string Topics::DiscoveryTopic(size_t port, int bit) const {
    return layout_.discovery + "/switch/" + node_ + "/" + ObjectId(port, bit) + "/config";
}

// Both the server's availability and the port's: a hub shows the output unavailable when
// either is offline (a single availability_topic could say only one of them).
std::string Topics::DiscoveryDocument(size_t port, int bit) const {
    const config::Port& config = layout_.ports[port];
    // Made from the port and not the bit, so the outputs of one port carry the same device block
    // and a hub groups them under one device.
    nlohmann::json device = {
        {"identifiers", {node_ + "_" + IdOf(config.name)}},
        {"name", config.name + " on " + layout_.machine},
        {"manufacturer", "KAVRIL"},
        {"model", "CD4094 chain, " + std::to_string(config.bits) + " outputs"},
        {"sw_version", layout_.version},
    };
    // In the availability entry the extra braces matter: they make an array of two objects with
    // one "topic" each, the shape Removal walks through later.
    nlohmann::json document = {
        {"unique_id", UniqueId(port, bit)},
        {"name", OutputName(bit)},
        {"command_topic", Set(port, bit)},
        {"state_topic", Output(port, bit)},
        {"availability", {{{"topic", Status()}}, {{"topic", PortStatus(port)}}}},
        {"availability_mode", "all"},
        {"payload_available", kOnline},
        {"payload_not_available", kOffline},
        {"payload_on", "ON"},
        {"payload_off", "OFF"},
        {"state_on", "ON"},
        {"state_off", "OFF"},
        {"optimistic", false},
        {"qos", 1},
        {"retain", false},
        {"device", device},
        {"origin", {{"name", "kavril serve"}, {"sw_version", layout_.version}}},
    };
    // nlohmann::json keeps object keys sorted, so equal content gives equal text; Rearranged
    // compares these payloads as strings.
    return document.dump();
}

Parsed Topics::ParseCommand(const std::string& topic, const std::string& payload,
                            Command* command, std::string* why) const {
    // Collected in a local, so the caller's command is left untouched unless the result is
    // kCommand.
    Command made;
    const Parsed target = ParseTarget(topic, &made, why);
    if (target != Parsed::kCommand) return target;
    // The topic has to be parsed first, since it decides the limit: 1090 bytes for a word, 64 for
    // an output. Testing before Trimmed and Shown spares work on an oversized payload.
    if (payload.size() > (made.bit < 0 ? kLongestWordPayload : kLongestPayload)) {
        *why = "a payload of " + std::to_string(payload.size()) + " bytes is no command";
        return Parsed::kMalformed;
    }
    std::string wrong;
    if (!ParsePayload(Trimmed(payload), Bits(made.port), &made, &wrong)) {
        *why = "payload " + Shown(payload) + ": " + wrong;
        return Parsed::kMalformed;
    }
    *command = made;
    return Parsed::kCommand;
}

Parsed Topics::ParseTarget(const std::string& topic, Command* command, std::string* why) const {
    const std::string head = layout_.prefix + "/";
    // A topic outside the prefix is not an error and leaves `why` unset. The trailing '/' in
    // `head` keeps "kavril/workshop2/..." from passing as "kavril/workshop".
    if (topic.compare(0, head.size(), head) != 0) return Parsed::kNotACommand;
    const std::vector<std::string> levels = Split(topic.substr(head.size()), '/');
    // Under the prefix kavril/workshop, "kavril/workshop/lathe/Q3/set" leaves "lathe", "Q3" and
    // "set". Only with this shape is an unknown port or output reported as malformed.
    if (levels.size() != 3 || levels[2] != kSetLevel) return Parsed::kNotACommand;

    size_t port = 0;
    while (port < Ports() && layout_.ports[port].name != levels[0]) ++port;
    if (port == Ports()) {
        *why = "no port '" + levels[0] + "' is served here";
        return Parsed::kMalformed;
    }
    command->port = port;
    command->bit = -1;
    if (levels[1] != kWordLevel) {
        const auto named = bitsByName_.find(levels[1]);
        // The table reaches up to the widest port, so a name found may still be too high for this
        // one: with ports of 16 and 8 bits, Q12 gives bit 11, which the 8-bit port refuses.
        if (named == bitsByName_.end() || named->second >= Bits(port)) {
            *why = "port '" + levels[0] + "' has no output '" + levels[1] + "'";
            return Parsed::kMalformed;
        }
        command->bit = named->second;
    }
    return Parsed::kCommand;
}

std::string Topics::WordPayload(size_t port, const kavril::Word& word) const {
    const int bits = Bits(port);
    // The port's width chooses the form, not the value, so a topic's format does not change as its
    // word changes.
    if (bits <= kMostDecimalBits) return std::to_string(word.Low64());
    return "0x" + word.Hex(bits);
}

// On an 8-bit port going from 5 to 6 this gives Q1 OFF, Q2 ON and the word "6"; Q3 stays on and is
// not repeated. Equal words give no messages at all.
std::vector<Message> Topics::States(size_t port, const std::optional<kavril::Word>& before,
                                    const kavril::Word& after) const {
    std::vector<Message> messages;
    for (int bit = 0; bit < Bits(port); ++bit) {
        const bool on = after.Test(bit);
        if (before && before->Test(bit) == on) continue;
        messages.push_back({Output(port, bit), on ? "ON" : "OFF", true});
    }
    if (!before || *before != after) messages.push_back({Word(port), WordPayload(port, after), true});
    return messages;
}

std::vector<Message> Topics::Documents() const {
    std::vector<Message> messages;
    for (size_t port = 0; port < Ports(); ++port) {
        for (int bit = 0; bit < Bits(port); ++bit) {
            messages.push_back({DiscoveryTopic(port, bit), DiscoveryDocument(port, bit), true});
        }
    }
    return messages;
}

std::vector<Message> Topics::Current(const std::vector<std::optional<kavril::Word>>& words,
                                     const std::vector<bool>& reachable) const {
    std::vector<Message> messages;
    for (size_t port = 0; port < Ports(); ++port) {
        // A port without a known word, or beyond the end of the list, gets no state messages,
        // though its availability is still announced below.
        if (port < words.size() && words[port]) {
            std::vector<Message> states = States(port, std::nullopt, *words[port]);
            messages.insert(messages.end(), states.begin(), states.end());
        }
        // A port the list does not cover counts as reachable.
        const bool up = port >= reachable.size() || reachable[port];
        messages.push_back({PortStatus(port), up ? kOnline : kOffline, true});
    }
    // Placed last, so that once the messages are sent in order the states and port availabilities
    // are out before the server says it is online.
    messages.push_back({Status(), kOnline, true});
    return messages;
}

bool Topics::IsCurrent(const std::string& topic) const {
    return current_.count(topic) != 0;
}

std::string DocumentPrefix(const std::string& payload) {
    nlohmann::json document = nlohmann::json::parse(payload, nullptr, false);
    if (!document.is_object() || !document.contains("state_topic") ||
        !document["state_topic"].is_string()) {
        return "";
    }
    // The prefix may hold any number of levels, so the two to drop are taken from the end:
    // "kavril/workshop/lathe/Q3" loses "/Q3", then "/lathe".
    const std::string state = document["state_topic"].get<std::string>();
    const size_t output = state.rfind('/');
    // A slash at position 0 must stop here: `output - 1` would wrap around to npos and the next
    // search would cover the whole text again.
    if (output == std::string::npos || output == 0) return "";
    const size_t port = state.rfind('/', output - 1);
    if (port == std::string::npos || port == 0) return "";
    return state.substr(0, port);
}

std::string Topics::OwnerElsewhere(const std::string& topic, const std::string& payload) const {
    // An empty payload means the retained document was removed, so nobody holds the topic.
    if (payload.empty() || !IsCurrent(topic)) return "";
    const std::string owner = DocumentPrefix(payload);
    return owner == layout_.prefix ? "" : owner;
}

std::vector<Message> Topics::Removal(const std::string& topic, const std::string& payload) const {
    // A topic still in the layout is never removed, even if the broker's copy of its document is
    // out of date; publishing the current document replaces it.
    if (payload.empty() || !OnDiscoveryFilter(topic) || IsCurrent(topic)) return {};
    // Another prefix's server, or a document whose owner cannot be told: not ours to remove.
    if (DocumentPrefix(payload) != layout_.prefix) return {};
    std::vector<Message> messages = {{topic, "", true}};
    // Only what lies under this prefix: a document is data from the broker, not to be trusted
    // with other clients' topics.
    auto remove = [&](const std::string& named) {
        // The compared length includes the '/', so a topic of "kavril/workshop2" does not count as
        // lying under "kavril/workshop".
        if (named.compare(0, layout_.prefix.size() + 1, layout_.prefix + "/") != 0) return;
        // When a port only got narrower, its status and word are still published, so just the lost
        // output's topics are cleared.
        if (IsCurrent(named)) return;
        for (const Message& already : messages) {
            if (already.topic == named) return;
        }
        messages.push_back({named, "", true});
    };
    nlohmann::json document = nlohmann::json::parse(payload, nullptr, false);
    if (!document.is_object()) return messages;
    auto text = [&](const nlohmann::json& value) {
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    if (document.contains("state_topic")) remove(text(document["state_topic"]));
    if (document.contains("availability") && document["availability"].is_array()) {
        for (const nlohmann::json& entry : document["availability"]) {
            if (!entry.is_object() || !entry.contains("topic")) continue;
            const std::string available = text(entry["topic"]);
            // The server's own status is skipped here, not left to `remove`, because the step
            // below would otherwise derive PREFIX/word from it.
            if (available == Status()) continue;
            remove(available);
            const std::string tail = std::string("/") + kStatusLevel;
            // A document does not name the word topic, so it is derived from the port's status:
            // PREFIX/lathe/status gives PREFIX/lathe/word. The size test keeps the subtraction
            // from wrapping on a short topic.
            if (available.size() > tail.size() &&
                available.compare(available.size() - tail.size(), tail.size(), tail) == 0) {
                remove(available.substr(0, available.size() - tail.size()) + "/" + kWordLevel);
            }
        }
    }
    return messages;
}

// Both layouts need the same prefix and discovery prefix, or Removal would not recognise the old
// documents as its own and would leave them on the broker.
std::vector<Message> Rearranged(const Topics& before, const std::vector<Message>& wasCurrent,
                                const Topics& after, const std::vector<Message>& nowCurrent) {
    const std::vector<Message> wasDocuments = before.Documents();
    // Keyed by topic and payload together, so a known topic with a new payload is sent again.
    // Cutting a port from 16 outputs to 8 changes the model text, so its 8 remaining documents are
    // republished and the other 8 removed.
    std::set<std::pair<std::string, std::string>> said;
    for (const std::vector<Message>* was : {&wasDocuments, &wasCurrent}) {
        for (const Message& m : *was) said.insert({m.topic, m.payload});
    }
    std::vector<Message> messages;
    const std::vector<Message> nowDocuments = after.Documents();
    // Documents go before states, the same order as on a fresh connection, and the removals come
    // after both.
    for (const std::vector<Message>* now : {&nowDocuments, &nowCurrent}) {
        for (const Message& m : *now) {
            if (said.count({m.topic, m.payload}) == 0) messages.push_back(m);
        }
    }
    std::set<std::string> removed;  // a gone port's status and word, named by each output's
    for (const Message& document : wasDocuments) {
        for (const Message& m : after.Removal(document.topic, document.payload)) {
            if (removed.insert(m.topic).second) messages.push_back(m);
        }
    }
    return messages;
}

// A word command replaces the whole word; the others give only a set or clear mask, so the port's
// remaining outputs are not named in the change.
Change ChangeFor(const Command& command, const std::optional<Word>& last) {
    Change change;
    const Word mask = Word::Bit(command.bit);  // none for the word
    switch (command.kind) {
    case Command::Kind::kWord:
        change.whole = true;
        change.word = command.word;
        break;
    case Command::Kind::kOn:
        change.whole = false;
        change.set = mask;
        break;
    case Command::Kind::kOff:
        change.whole = false;
        change.clear = mask;
        break;
    case Command::Kind::kToggle:
        change.whole = false;
        // With a last word of 5, toggling bit 0 clears it; with 4, or with no known word, it is
        // set.
        if (last && last->Test(command.bit)) {
            change.clear = mask;
        } else {
            change.set = mask;
        }
        break;
    }
    return change;
}

}  // namespace mqtt
}  // namespace serve
