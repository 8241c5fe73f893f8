// Where each port and output lives on an MQTT broker, what a command's payload asks, and the
// Home Assistant discovery documents: plain data in and out, so it is tested without a broker.
//
//   PREFIX/status                  online, retained; offline as the will and on a clean stop
//   PREFIX/server                  who serves the prefix (JSON), retained, before online
//   PREFIX/PORT/status             offline while the port cannot be reached
//   PREFIX/PORT/OUTPUT             ON or OFF, retained      PREFIX/PORT/OUTPUT/set  ON OFF TOGGLE
//   PREFIX/PORT/word               the word, retained       PREFIX/PORT/word/set    165 or 0xA5
//                                  (165 up to 32 bits, 0x00...A5 wider; set takes either)
//   DISCOVERY/switch/NODE/OBJECT/config   one retained document per output
//   PREFIX/server/marker           not retained: what a connecting server sends itself, to
//                                  know it has heard every retained message before it
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "call_queue.h"
#include "serve_options.h"
#include "word.h"

namespace serve {

using kavril::Word;
namespace mqtt {

extern const char kOnline[];
extern const char kOffline[];

struct Message {
    std::string topic;
    std::string payload;  // empty and retained: removes what the broker kept
    bool retain = true;
};

// What one `set` message asks.
struct Command {
    enum class Kind { kOn, kOff, kToggle, kWord };
    size_t port = 0;
    int bit = -1;  // the output (0 is Q1); -1 for the whole word
    Kind kind = Kind::kOn;
    kavril::Word word;  // for kWord
};

enum class Parsed { kCommand, kNotACommand, kMalformed };

// Whose `online` PREFIX/status holds: what a server publishes on PREFIX/server before it says
// online, so that another server (or a person) can tell. The status keeps its plain payload,
// which hubs read.
struct ServerIdentity {
    std::string clientId;
    std::string run;
    std::string machine;
    std::string version;
    int keepAlive = 0;  // seconds, as asked of the broker: its will goes out 1.5 times that late
    std::string since;  // when it went online there, as UtcNow writes it
};
std::string IdentityPayload(const ServerIdentity& identity);
// False for anything but a JSON object with a client id.
bool ReadIdentity(const std::string& payload, ServerIdentity* identity);
// Whether `a` went online on the prefix before `b`: by `since`, then by client id, so two
// servers that see each other agree which was first. One that gives no time is the later.
bool CameFirst(const ServerIdentity& a, const ServerIdentity& b);

struct Layout {
    std::string prefix;   // "kavril/" and the machine's name by default; no '/' at either end
    std::string machine;  // names the devices
    std::string version;  // the tool's, in each device block
    std::string discovery = "homeassistant";
    std::vector<config::Port> ports;  // their outputs are Q1..QN
};

class Topics {
public:
    // False, with a message naming the culprit, when a name cannot be a topic level or two
    // outputs would share a discovery id.
    static bool Check(const Layout& layout, std::string* error);
    explicit Topics(Layout layout);

    size_t Ports() const { return layout_.ports.size(); }
    // Every output of a port is on the broker.
    int Bits(size_t port) const { return layout_.ports[port].bits; }
    const std::string& Prefix() const { return layout_.prefix; }
    const std::string& Machine() const { return layout_.machine; }

    std::string Status() const;
    std::string Server() const;  // the identity's
    std::string PortStatus(size_t port) const;
    std::string Output(size_t port, int bit) const;
    std::string Word(size_t port) const;
    std::string Set(size_t port, int bit) const;  // bit -1: the word's
    std::string CommandFilter() const;            // every `set` of this prefix
    std::string DiscoveryFilter() const;          // every document of this node
    bool OnDiscoveryFilter(const std::string& topic) const;
    // The unique id of a document on the discovery filter, as its topic names it.
    std::string UniqueIdOf(const std::string& topic) const;
    std::string Marker() const;
    std::string DiscoveryTopic(size_t port, int bit) const;
    std::string DiscoveryDocument(size_t port, int bit) const;
    std::string UniqueId(size_t port, int bit) const;

    // A message on the command filter. kMalformed comes with why, for the log.
    Parsed ParseCommand(const std::string& topic, const std::string& payload, Command* command,
                        std::string* why) const;

    // What tells of a port's word: every output and the word when `before` is unknown, else
    // only what changed.
    std::vector<Message> States(size_t port, const std::optional<kavril::Word>& before,
                                const kavril::Word& after) const;
    // The word topic's payload for this port.
    std::string WordPayload(size_t port, const kavril::Word& word) const;
    // Every output's discovery document: what a connection publishes first, then Current().
    std::vector<Message> Documents() const;
    // The known words, each port's availability and then the server's.
    std::vector<Message> Current(const std::vector<std::optional<kavril::Word>>& words,
                                 const std::vector<bool>& reachable) const;

    // For a retained document on the discovery filter: when it is this prefix's (its state
    // topic is under it) and names no output of this layout (a port or output since removed),
    // the empty retained messages that remove it and the topics it names under this prefix.
    // Empty when it is current, already gone, or another prefix's: prefixes that differ only
    // in '/', '.' or '_' share a node.
    std::vector<Message> Removal(const std::string& topic, const std::string& payload) const;
    // The other prefix whose server holds one of this layout's discovery topics (and so its
    // unique id) with `payload`; empty when it is this prefix's, or names no prefix.
    std::string OwnerElsewhere(const std::string& topic, const std::string& payload) const;

private:
    // The port and output a command's topic names; kNotACommand or kMalformed as ParseCommand.
    Parsed ParseTarget(const std::string& topic, Command* command, std::string* why) const;
    std::string ObjectId(size_t port, int bit) const;
    bool IsCurrent(const std::string& topic) const;

    Layout layout_;
    std::string node_;
    std::unordered_set<std::string> current_;  // every topic this layout publishes
    // Each output's bit by its name, up to the widest port's: a command on a 4096-output port
    // finds it at once.
    std::unordered_map<std::string, int> bitsByName_;
};

// What a connection that serves `before`, having published its Documents() and `wasCurrent`
// (its Current()), publishes to serve `after`, of the same prefix, instead: the documents and
// states that differ, then the removal of the documents `after` has no more, and of their
// topics.
std::vector<Message> Rearranged(const Topics& before, const std::vector<Message>& wasCurrent,
                                const Topics& after, const std::vector<Message>& nowCurrent);

// The change `command` asks of a port whose last word is `last` (unknown: all off). TOGGLE is
// read against it, so it flips what the hub was last told.
Change ChangeFor(const Command& command, const std::optional<kavril::Word>& last);

// Letters, digits, '_' and '-' only, as discovery ids must be.
std::string IdOf(const std::string& text);

// The prefix a discovery document's outputs are under: its state topic less the port and
// output levels. Empty when it is not a document of this tool's shape.
std::string DocumentPrefix(const std::string& payload);

}  // namespace mqtt
}  // namespace serve
