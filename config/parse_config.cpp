// One kavril.toml checked whole through toml++: every error names its line and column, and a
// file with any error adds nothing.
#include <toml++/toml.h>

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <set>

#include "config.h"
#include "duration.h"
#include "kavril_port.h"
#include "listen_address.h"
#include "output_name.h"
#include "word_text.h"

namespace config {
namespace {

// Thrown inside this file only, at the first error.
struct Refusal {
    Error error;
};

// Ties the checks to one file's name. Each getter returns a value of the wanted type or throws
// through Refuse, so the readers below use the result at once and carry no error code. Parse
// catches the Refusal and hands its Error to the caller.
class Checker {
  public:
    explicit Checker(const std::string& file) : file_(file) {}

    // Marked noreturn because the callers go on as if the check had passed: Table, for one,
    // dereferences as_table() right after it, which would be null for another type.
    [[noreturn]] void Refuse(const toml::source_region& where, const std::string& message) const {
        Error error;
        error.file = file_;
        error.line = static_cast<int>(where.begin.line);
        error.column = static_cast<int>(where.begin.column);
        error.message = message;
        throw Refusal{error};
    }

    // Without this a misspelt key would be passed over in silence, and the port would run without,
    // say, its interlock. A new setting has to be added to the list its reader passes here as well
    // as read there.
    void OnlyKeys(const toml::table& table, const std::string& what,
                  const std::vector<std::string>& known) const {
        for (const auto& [key, node] : table) {
            (void)node;
            if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
            std::string list;
            for (const std::string& name : known) list += (list.empty() ? "" : ", ") + name;
            Refuse(key.source(), "unknown key '" + std::string(key.str()) + "' in " + what +
                                     " (known: " + list + ")");
        }
    }

    // The reference points into the parsed document, so it is good only while the root table in
    // Parse lives.
    const toml::table& Table(const toml::node& node, const std::string& what) const {
        if (!node.is_table()) Refuse(node.source(), what + " must be a table");
        return *node.as_table();
    }

    std::string Text(const toml::node& node, const std::string& what) const {
        if (!node.is_string()) Refuse(node.source(), what + " must be a string");
        std::string text = node.as_string()->get();
        // In Serve and Mqtt an empty string stands for "not set", so a written empty value would
        // look like a missing one. AbsolutePath also relies on this when it looks at the first
        // character.
        if (text.empty()) Refuse(node.source(), what + " must not be empty");
        return text;
    }

    std::string AbsolutePath(const toml::node& node, const std::string& what) const {
        std::string path = Text(node, what);
        // Relative to what would be a guess: the tool and the service start in different places.
        if (path[0] != '/') Refuse(node.source(), what + " must be an absolute path");
        return path;
    }

    std::vector<std::string> Texts(const toml::node& node, const std::string& what) const {
        if (!node.is_array()) Refuse(node.source(), what + " must be an array of strings");
        std::vector<std::string> texts;
        for (const toml::node& item : *node.as_array()) {
            texts.push_back(Text(item, "each of " + what));
        }
        return texts;
    }

  private:
    std::string file_;
};

// Names the API and the page use: no slash (that would be a path), nothing a URL escapes.
bool IsPortName(const std::string& name) {
    // Refusing a leading dot also rules out "." and "..", which the character test below would let
    // through.
    if (name.empty() || name[0] == '.' || name[0] == '-') return false;
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-' || c == '.';
        if (!plain) return false;
    }
    return true;
}

// One output of the port: a number (1 for Q1) or, in a string, a name, or a number where no
// output has that name.
int OutputOf(const Checker& check, const toml::node& item, const Port& port,
             const std::string& what) {
    // port.bits and port.outputs must already be filled in, since both the range and the names are
    // judged against them. Numbers count from 1 and bits from 0: on an 8-bit port 1 gives bit 0, 8
    // gives bit 7, and 0 and 9 are refused.
    if (item.is_integer()) {
        const int64_t q = item.as_integer()->get();
        if (q < 1 || q > port.bits) {
            check.Refuse(item.source(), what + ": output " + std::to_string(q) +
                                            " is not one of Q1 to Q" + std::to_string(port.bits));
        }
        return static_cast<int>(q - 1);
    }
    if (!item.is_string()) {
        check.Refuse(item.source(), what + ": each output is a number (1 for Q1) or a name");
    }
    const std::string name = item.as_string()->get();
    const int bit = kavril::OutputBit(port.outputs, port.bits, name);
    if (bit < 0) check.Refuse(item.source(), what + ": '" + name + "' is not in its outputs");
    return bit;
}

// A list of outputs as one mask; an output named twice is refused.
kavril::Word Outputs(const Checker& check, const toml::node& node, const Port& port,
                     const std::string& what) {
    if (!node.is_array()) check.Refuse(node.source(), what + " must be a list of outputs");
    kavril::Word mask;
    for (const toml::node& item : *node.as_array()) {
        const int bit = OutputOf(check, item, port, what);
        // Compared as bits, not as written, so one output given once by number and once by name is
        // found too: with "pump" as Q1, ["pump", 1] is refused at the 1.
        if (mask.Test(bit)) {
            check.Refuse(item.source(), what + ": Q" + std::to_string(bit + 1) + " is named twice");
        }
        mask |= kavril::Word::Bit(bit);
    }
    return mask;
}


// Guarantees that a port's groups have at least two outputs each and share none. MergeRules counts
// on the second when it joins groups.
std::vector<kavril::Interlock> Interlocks(const Checker& check, const toml::node& node,
                                          const Port& port) {
    const std::string what = "interlock of port '" + port.name + "'";
    if (!node.is_array()) {
        check.Refuse(node.source(), what + " must be a list of groups, such as [[\"up\", \"down\"]]");
    }
    std::vector<kavril::Interlock> groups;
    kavril::Word grouped;
    for (const toml::node& group : *node.as_array()) {
        if (!group.is_array()) {
            check.Refuse(group.source(), what + ": each group is a list of outputs");
        }
        const kavril::Word members = Outputs(check, group, port, what);
        // Taking the highest bit off leaves something only when there are two or more: Q1+Q3 is
        // 101, and 001 remains; Q3 alone is 100, and nothing does.
        if (members.Without(kavril::Word::Bit(members.Width() - 1)).IsZero()) {
            check.Refuse(group.source(), what + ": a group needs two outputs or more");
        }
        // Outputs has already accepted these items, so this second walk is there for the position:
        // it finds the very item that sits in an earlier group. The group's own members join
        // `grouped` only afterwards, or each would clash with itself.
        for (const toml::node& item : *group.as_array()) {
            const int bit = OutputOf(check, item, port, what);
            if (grouped.Test(bit)) {
                check.Refuse(item.source(), what + ": Q" + std::to_string(bit + 1) +
                                                " is in two groups (make them one)");
            }
        }
        grouped |= members;
        groups.push_back(kavril::Interlock{members, kavril::GroupName(port.outputs, members)});
    }
    return groups;
}

// 500ms, 1.5s, 1m or 2h as a string, or a number of seconds.
int Duration(const Checker& check, const toml::node& node, const std::string& what, bool zero,
             int mostMs) {
    int ms = 0;
    bool read = false;
    if (node.is_string()) {
        kavril::DurationForms forms;
        forms.minutes = forms.hours = true;
        forms.zero = zero;
        forms.mostMs = mostMs;
        read = kavril::ReadDuration(node.as_string()->get(), forms, &ms);
    } else if (node.is_integer() || node.is_floating_point()) {
        const double seconds = node.is_integer() ? static_cast<double>(node.as_integer()->get())
                                                 : node.as_floating_point()->get();
        // A plain 0 is accepted here without SecondsToMs, and ms keeps the 0 it started with.
        read = (zero && seconds == 0) || kavril::SecondsToMs(seconds, mostMs, &ms);
    }
    if (!read) {
        check.Refuse(node.source(), what + " must be a time such as \"500ms\", \"1.5s\", \"1m\" or " +
                                        "\"2h\", or a number of seconds, " +
                                        (zero ? "at least 0" : "more than 0") + " and at most " +
                                        std::to_string(mostMs / 3600000) + " hours");
    }
    return ms;
}

std::vector<int> MaxOn(const Checker& check, const toml::node& node, const Port& port) {
    const std::string what = "max_on of port '" + port.name + "'";
    const toml::table& table = check.Table(node, what);
    // One entry per bit, where 0 means no limit. Duration is called with zero not allowed, so a
    // written limit cannot be mistaken for a missing one.
    std::vector<int> limits(static_cast<size_t>(port.bits), 0);
    for (const auto& [key, value] : table) {
        const std::string output(key.str());
        // TOML keys are text even when they look like numbers, so an output is looked up as a
        // string here and OutputOf, which wants a node, does not apply.
        const int bit = kavril::OutputBit(port.outputs, port.bits, output);
        if (bit < 0) check.Refuse(key.source(), what + ": '" + output + "' is not in its outputs");
        limits[static_cast<size_t>(bit)] =
            Duration(check, value, what + " for '" + output + "'", false, kavril::kWeekMs);
    }
    return limits;
}

kavril::Word ActiveLow(const Checker& check, const toml::node& node, const Port& port) {
    const std::string what = "active_low of port '" + port.name + "'";
    if (node.is_boolean()) {
        // true covers each bit the port has: 8 bits give 0xFF. This is why bits must be read
        // before active_low.
        return node.as_boolean()->get() ? kavril::Word::Ones(port.bits) : kavril::Word();
    }
    if (!node.is_array()) {
        check.Refuse(node.source(), what + " must be true, false or a list of outputs");
    }
    kavril::Word mask;
    for (const toml::node& item : *node.as_array()) {
        // Listing an output twice only sets the same bit again; unlike Outputs, this list does not
        // refuse it.
        mask |= kavril::Word::Bit(OutputOf(check, item, port, what));
    }
    return mask;
}

// 0xA5, 0b1010_0101 or 165, as a string: hexadecimal and binary of any width, decimal up to
// what 64 bits hold, underscores anywhere. False for anything else.
bool WordText(const std::string& text, kavril::Word* word) {
    kavril::WordForms forms;
    forms.binary = true;
    forms.underscores = kavril::Underscores::kAnywhere;
    forms.decimalBits = 64;
    // The largest 64-bit value, 18446744073709551615, has 20 digits. Leading zeros count towards
    // the 20. No limit is set for hexadecimal and binary, so a word too wide for the port gets
    // past here and is refused by CheckOwnWord with a message that names the width.
    forms.mostDecimalDigits = 20;
    return kavril::ReadWord(text, forms, word) == kavril::WordFault::kNone;
}

// A word the port is sent by itself (at start, at a stop): within its bits, and never one
// that breaks a group.
void CheckOwnWord(const Checker& check, const toml::node& node, const std::string& what,
                  const Port& port, const kavril::Word& word) {
    // The width comes first, so the groups are only asked about a word that the port can hold. On
    // an 8-bit port 0xFF passes this test and 0x100 does not.
    if (!word.FitsIn(port.bits)) {
        check.Refuse(node.source(), what + ": " + kavril::WordShown(word) + " does not fit in its " +
                                        std::to_string(port.bits) + " bits");
    }
    // Uses port.interlocks as read so far, so ReadPort has to read interlock before it reads
    // startup or on_stop.
    if (const kavril::Interlock* broken = kavril::BrokenInterlock(word, port.interlocks)) {
        check.Refuse(node.source(), what + ": " + kavril::WordShown(word) + " breaks its " +
                                        kavril::RuleText(*broken));
    }
}

// "none", one other name (`other`, "restore" or "off"), or a word: false for a name.
bool ReadOwnWord(const Checker& check, const toml::node& node, const std::string& what,
                 const std::string& other, const Port& port, std::string* shown,
                 kavril::Word* word) {
    const std::string want = what + " must be \"none\", \"" + other + "\" or a word such as 0x00";
    // Both spellings of a word are taken: a string, read by WordText, or a bare TOML integer, in
    // which 0x05 is also legal. TOML integers are signed 64-bit numbers, so a word with bit 63 set
    // or a wider one has to be quoted. For a name *word is left alone.
    if (node.is_string()) {
        const std::string text = node.as_string()->get();
        if (text == "none" || text == other) {
            *shown = text;
            return false;
        }
        if (!WordText(text, word)) check.Refuse(node.source(), want + ", not '" + text + "'");
    } else if (node.is_integer() && node.as_integer()->get() >= 0) {
        *word = kavril::Word(static_cast<uint64_t>(node.as_integer()->get()));
    } else {
        check.Refuse(node.source(), want);
    }
    // Done before *shown is written, so the text kept always belongs to a word that fits. On a
    // 16-bit port 5 is kept as 0x0005, on a 4-bit port as 0x05.
    CheckOwnWord(check, node, what, port, *word);
    // As the API's "hex": as many digits as the port's bits take, and at least two.
    *shown = "0x" + word->Hex(port.bits, 2);
    return true;
}

// Reads the keys in an order the later ones depend on: bits, then outputs, then the settings that
// point at outputs, and interlock before the words checked against it. The order in the file does
// not matter, since each key is fetched by name.
Port ReadPort(const Checker& check, const std::string& name, const toml::node& node,
              const std::string& file) {
    Port port;
    port.name = name;
    port.file = file;
    port.named = true;
    const std::string what = "port '" + name + "'";
    const toml::table& table = check.Table(node, what);
    check.OnlyKeys(table, what,
                   {"device", "bits", "active_low", "outputs", "startup", "driver", "interlock",
                    "interlock_delay", "max_on", "on_stop", "failsafe"});

    const toml::node* device = table.get("device");
    // There is no node to point at for a missing key, so the error takes the position of the
    // port's table.
    if (device == nullptr) check.Refuse(table.source(), what + " needs a device");
    port.device = check.Text(*device, "device of " + what);

    if (const toml::node* bits = table.get("bits")) {
        if (!bits->is_integer()) check.Refuse(bits->source(), "bits of " + what + " must be a number");
        int64_t value = bits->as_integer()->get();
        // Checked as 64 bits, before the narrowing below: a huge number would otherwise be cut
        // down and might land in range.
        if (value < 1 || value > KAVRIL_PORT_MOST_BITS) {
            check.Refuse(bits->source(), "bits of " + what + " must be 1 to " +
                                             std::to_string(KAVRIL_PORT_MOST_BITS) + ", not " +
                                             std::to_string(value));
        }
        port.bits = static_cast<int32_t>(value);
    }

    if (const toml::node* outputs = table.get("outputs")) {
        port.outputs = check.Texts(*outputs, "outputs of " + what);
        // Fewer names than bits is fine, and the outputs without one are reached by number. More
        // would name outputs that do not exist.
        if (port.outputs.size() > static_cast<size_t>(port.bits)) {
            check.Refuse(outputs->source(), what + " has " + std::to_string(port.bits) +
                                                " bits but names " +
                                                std::to_string(port.outputs.size()) + " outputs");
        }
        std::set<std::string> seen;
        const toml::array& items = *outputs->as_array();
        // Texts adds one string per array element, so index i is the same output in both lists and
        // the error can point at the second of two equal names.
        for (size_t i = 0; i < port.outputs.size(); ++i) {
            if (!seen.insert(port.outputs[i]).second) {
                check.Refuse(items[i].source(),
                             "outputs of " + what + " name '" + port.outputs[i] + "' twice");
            }
        }
    }

    if (const toml::node* activeLow = table.get("active_low")) {
        port.activeLow = ActiveLow(check, *activeLow, port);
    }
    if (const toml::node* interlock = table.get("interlock")) {
        port.interlocks = Interlocks(check, *interlock, port);
    }
    if (const toml::node* delay = table.get("interlock_delay")) {
        port.interlockDelayMs =
            Duration(check, *delay, "interlock_delay of " + what, true, kavril::kDayMs);
    }
    // Sized even when max_on is missing, so a port from a file has one entry per bit from the
    // start.
    port.maxOnMs.assign(static_cast<size_t>(port.bits), 0);
    if (const toml::node* maxOn = table.get("max_on")) port.maxOnMs = MaxOn(check, *maxOn, port);
    if (const toml::node* failsafe = table.get("failsafe")) {
        port.failsafe = Outputs(check, *failsafe, port, "failsafe of " + what);
        // The position is kept because a failsafe can be judged only with [mqtt] known, when this
        // document is long gone; CheckAcross reports it from here.
        port.failsafeAt = Place{file, static_cast<int>(failsafe->source().begin.line),
                                static_cast<int>(failsafe->source().begin.column)};
    }
    // When the key is missing, startup stays "none" and startupWord zero, as Port sets them;
    // on_stop below works the same way.
    if (const toml::node* startup = table.get("startup")) {
        ReadOwnWord(check, *startup, "startup of port '" + name + "'", "restore", port,
                    &port.startup, &port.startupWord);
    }
    if (const toml::node* onStop = table.get("on_stop")) {
        ReadOwnWord(check, *onStop, "on_stop of " + what, "off", port, &port.onStop,
                    &port.onStopWord);
    }
    if (const toml::node* driver = table.get("driver")) {
        const std::string name = check.Text(*driver, "driver of " + what);
        if (name != "serial" && name != "ftdi-bitbang") {
            check.Refuse(driver->source(), "driver of " + what +
                                               " must be \"serial\" or \"ftdi-bitbang\", not '" +
                                               name + "'");
        }
        // Any name but the two is refused above, so false here means "serial", the same as when
        // the key is missing.
        port.bitbang = name == "ftdi-bitbang";
    }
    return port;
}

// ADDR:PORT with a numeric port; an IPv6 address in brackets. Names are the server's to resolve.
bool IsListenAddress(const std::string& text) {
    // Only the form is judged: the split parts are thrown away and the setting stays as the text
    // that was written.
    std::string host;
    int port = 0;
    return kavril::SplitListenAddress(text, &host, &port);
}

// Seconds, whole or not, as milliseconds: more than none and at most a day.
int Seconds(const Checker& check, const toml::node& node, const std::string& what) {
    // Takes numbers only, where Duration also reads strings such as "10s". 0.5 becomes 500 ms.
    double seconds = 0;
    if (node.is_integer()) {
        seconds = static_cast<double>(node.as_integer()->get());
    } else if (node.is_floating_point()) {
        seconds = node.as_floating_point()->get();
    } else {
        check.Refuse(node.source(), what + " must be a number of seconds (10, 0.5)");
    }
    int ms = 0;
    // 0 is refused because in Serve a timeout of 0 means that none was set.
    if (!kavril::SecondsToMs(seconds, kavril::kDayMs, &ms)) {
        check.Refuse(node.source(), what + " must be more than 0 and at most 86400 seconds");
    }
    return ms;
}

// Fields whose keys are missing keep their empty or zero defaults. The paths must be absolute,
// while listen and hosts are plain text.
Serve ReadServe(const Checker& check, const toml::node& node, const std::string& file) {
    Serve serve;
    serve.file = file;
    const toml::table& table = check.Table(node, "serve");
    check.OnlyKeys(table, "serve",
                   {"listen", "hosts", "token-file", "state", "socket", "tls-cert", "tls-key",
                    "insecure-http", "request-timeout", "idle-timeout"});
    if (const toml::node* listen = table.get("listen")) {
        serve.listen = check.Text(*listen, "listen");
        if (!IsListenAddress(serve.listen)) {
            check.Refuse(listen->source(), "listen must be ADDRESS:PORT (127.0.0.1:8094, "
                                           "[::1]:8094), not '" + serve.listen + "'");
        }
    }
    if (const toml::node* hosts = table.get("hosts")) serve.hosts = check.Texts(*hosts, "hosts");
    if (const toml::node* token = table.get("token-file")) {
        serve.tokenFile = check.AbsolutePath(*token, "token-file");
    }
    if (const toml::node* state = table.get("state")) {
        serve.state = check.AbsolutePath(*state, "state");
    }
    if (const toml::node* socket = table.get("socket")) {
        serve.socket = check.AbsolutePath(*socket, "socket");
    }
    if (const toml::node* cert = table.get("tls-cert")) {
        serve.tlsCert = check.AbsolutePath(*cert, "tls-cert");
    }
    if (const toml::node* key = table.get("tls-key")) {
        serve.tlsKey = check.AbsolutePath(*key, "tls-key");
    }
    if (const toml::node* insecure = table.get("insecure-http")) {
        if (!insecure->is_boolean()) {
            check.Refuse(insecure->source(), "insecure-http must be true or false");
        }
        serve.insecureHttp = insecure->as_boolean()->get();
    }
    if (const toml::node* timeout = table.get("request-timeout")) {
        serve.requestTimeoutMs = Seconds(check, *timeout, "request-timeout");
    }
    if (const toml::node* timeout = table.get("idle-timeout")) {
        serve.idleTimeoutMs = Seconds(check, *timeout, "idle-timeout");
    }
    return serve;
}

Mqtt ReadMqtt(const Checker& check, const toml::node& node, const std::string& file) {
    Mqtt mqtt;
    mqtt.file = file;
    const toml::table& table = check.Table(node, "mqtt");
    check.OnlyKeys(table, "mqtt", {"url", "user", "password-file", "prefix", "ca", "failsafe-after"});
    if (const toml::node* after = table.get("failsafe-after")) {
        // Zero is not allowed: 0 is how Mqtt says "not set", and CheckAcross would take it for a
        // missing time.
        mqtt.failsafeAfterMs = Duration(check, *after, "failsafe-after", false, kavril::kDayMs);
    }
    if (const toml::node* url = table.get("url")) {
        // rfind from position 0 matches only at the very start, so a scheme further along in the
        // text does not count.
        mqtt.url = check.Text(*url, "url");
        // The rest of it is checked by kavril serve, which knows brokers.
        if (mqtt.url.rfind("mqtt://", 0) != 0 && mqtt.url.rfind("mqtts://", 0) != 0) {
            check.Refuse(url->source(), "url must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT], "
                                        "not '" + mqtt.url + "'");
        }
    }
    if (const toml::node* user = table.get("user")) mqtt.user = check.Text(*user, "user");
    if (const toml::node* password = table.get("password-file")) {
        mqtt.passwordFile = check.AbsolutePath(*password, "password-file");
    }
    if (const toml::node* prefix = table.get("prefix")) mqtt.prefix = check.Text(*prefix, "prefix");
    if (const toml::node* ca = table.get("ca")) mqtt.ca = check.AbsolutePath(*ca, "ca");
    return mqtt;
}

}  // namespace

// Works on a copy of *config that already holds what earlier files gave, and assigns it back only
// at the end. A refusal halfway through, even after some ports were taken in, therefore changes
// nothing for the caller.
bool Parse(const std::string& text, const std::string& file, Config* config, Error* error) {
    Config read = *config;
    Checker check(file);
    try {
        toml::table root = toml::parse(text, file);
        check.OnlyKeys(root, "the file", {"port", "serve", "mqtt"});
        if (const toml::node* ports = root.get("port")) {
            for (const auto& [key, node] : check.Table(*ports, "port")) {
                const std::string name(key.str());
                if (!IsPortName(name)) {
                    check.Refuse(key.source(), "port name '" + name +
                                                   "': use letters, digits, '_', '-' and '.'");
                }
                // Reads the whole table into a fresh Port before the list is touched, so a port
                // that replaces an earlier one inherits none of its settings.
                Port port = ReadPort(check, name, node, file);
                auto same = std::find_if(read.ports.begin(), read.ports.end(),
                                         [&](const Port& p) { return p.name == name; });
                // A known name is overwritten in its place and a new one goes in where upper_bound
                // puts it, which keeps the list sorted by name with each name once: "pump" lands
                // between "lab" and "relays".
                if (same != read.ports.end()) {
                    *same = port;
                } else {
                    read.ports.insert(std::upper_bound(read.ports.begin(), read.ports.end(), port,
                                                       [](const Port& a, const Port& b) {
                                                           return a.name < b.name;
                                                       }),
                                      port);
                }
            }
        }
        // The table is replaced as a whole: a key that an earlier file set and this one leaves out
        // goes back to not set.
        if (const toml::node* serve = root.get("serve")) read.serve = ReadServe(check, *serve, file);
        if (const toml::node* mqtt = root.get("mqtt")) read.mqtt = ReadMqtt(check, *mqtt, file);
    } catch (const toml::parse_error& bad) {
        error->file = file;
        // Text that is not valid TOML ends up here, before any key is looked at, and is reported
        // in the same form as a Refusal.
        error->line = static_cast<int>(bad.source().begin.line);
        error->column = static_cast<int>(bad.source().begin.column);
        error->message = std::string(bad.description());
        return false;
    } catch (const Refusal& refusal) {
        *error = refusal.error;
        return false;
    }
    // Reached only by a file that passed, so a refused one is not listed; one with no tables at
    // all is.
    read.files.push_back(file);
    *config = read;
    return true;
}

}  // namespace config
