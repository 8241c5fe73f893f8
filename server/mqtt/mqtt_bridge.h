// The outputs on an MQTT broker, as one more client of the server: commands from the broker
// go through the server's pulses to the queue, as an HTTP request's change does, so that one
// naming a pulsing output ends its pulse; the broker hears of every call's outcome from
// Changed(), which the server calls where it publishes its events.
//
// A thread of the bridge's own runs the libmosquitto connection and reconnects with backoff,
// whatever ended it; a second one takes the commands, and the last word of a port that could
// not be reached, to the pulses, so a slow port never stalls the connection.
// Each connection first reads what the broker keeps for the prefix and the node's documents,
// up to a marker it sends itself, and publishes nothing before: another server that holds one
// of its discovery ids, or whose `online` outlasts its will's keepalive on this prefix, makes
// it refuse to start, or step off the broker when already serving (HTTP goes on). Online, it
// says who it is on PREFIX/server, and the later of two servers that meet there steps off.
// Changed() only hands messages to the library's queue: it never waits for the broker, and
// while the broker is away it only notes the state, which is published whole on reconnect.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call_queue.h"
#include "mqtt_options.h"
#include "mqtt_topics.h"
#include "serve_options.h"

struct mosquitto;
struct mosquitto_message;

namespace serve {

class Pulses;

class MqttBridge {
public:
    using Log = std::function<void(const std::string& line)>;

    struct Setup {
        MqttOptions options;
        std::vector<config::Port> ports;
        std::string listen;  // the server's HOST:PORT, in the client id
        std::string run;     // the server's run, in its identity on the broker
        int keepAliveSeconds = 30;  // libmosquitto takes 5 at least
        // How late a broker may send a will past 1.5 times the keepalive: mosquitto looks at
        // its clients only every few seconds (6 s late here).
        std::chrono::milliseconds willLate{10000};
        unsigned reconnectMinSeconds = 1;
        unsigned reconnectMaxSeconds = 30;
        // A port whose call failed is tried again, with its last word, this often at first,
        // doubling: a hub sends nothing to an output it shows unavailable.
        std::chrono::milliseconds reopenFirst{1000};
        std::chrono::milliseconds reopenMost{30000};
    };

    // Starts connecting in the background and returns once the broker has answered the first
    // connection and its check (a few seconds at most, unless another server's will is being
    // waited for), or at once when there is no broker; without an answer it goes on trying.
    // Null, with a message, when the setup cannot work (a bad prefix or name, an unreadable
    // password file, a CA file the library refuses) or the broker shows another server holding
    // this one's discovery ids or online on its prefix. Every change it asks goes through
    // `pulses`. `initial` is the queue's snapshot; Changed() keeps it current from then on.
    static std::unique_ptr<MqttBridge> Start(const Setup& setup, Pulses& pulses,
                                             const std::vector<PortStatus>& initial, Log log,
                                             std::string* error);
    // On a reload (SIGHUP): `kept`, the server's bridge before, goes on with its connection
    // when nothing about the broker changed (its URL, user, password and password file, prefix,
    // CA file and its contents, the listen address in the client id), serving `setup`'s ports
    // through `pulses` from now on: the documents and states that differ are published and
    // those of ports and outputs no longer served removed, with no reconnect, so no entity
    // goes unavailable. Else `kept` is stopped and a bridge started, as Start.
    static std::shared_ptr<MqttBridge> Resume(std::shared_ptr<MqttBridge> kept,
                                              const Setup& setup, Pulses& pulses,
                                              const std::vector<PortStatus>& initial, Log log,
                                              std::string* error);
    ~MqttBridge();

    // After every call on `port`, on the queue's thread; never blocks.
    void Changed(size_t port, const PortStatus& status);
    // Lets go of the server's pulses for a server that may take the bridge over (Resume):
    // the command under way finishes, later ones wait; the connection stays, and Changed()
    // still publishes the calls that end the server's pulses.
    void Detach();
    // `offline` on PREFIX/status, then disconnects; commands not yet taken are dropped. The
    // pulses and the queue must outlive it (or it be detached from them), and the queue call
    // Changed() no more once it is gone.
    void Stop();

private:
    struct PortState {
        std::optional<Word> word;  // the last transmitted
        bool reachable = true;
        std::chrono::milliseconds reopenDelay{0};
        std::chrono::steady_clock::time_point reopenAt;
    };
    struct Pending {
        mqtt::Command command;
        std::string topic;
        std::string payload;
    };
    // What a connection has heard before it publishes anything, up to its own marker.
    struct Check {
        bool marked = false;
        std::chrono::steady_clock::time_point markedBy;  // asked again after this
        std::map<std::string, std::string> documents;   // the node's, by topic; stale ones removed
        std::deque<Pending> commands;                    // taken once it passes
        std::string status;                              // PREFIX/status
        std::optional<mqtt::ServerIdentity> holder;      // PREFIX/server
        // Another server's `online`: its will is waited for until then.
        std::optional<std::chrono::steady_clock::time_point> willBy;
    };
    // How the first connection ended, for Start.
    enum class First { kWaiting, kOnline, kRefused, kGoneOn };

    MqttBridge(const Setup& setup, mqtt::Layout layout, std::string clientId, Pulses& pulses,
               const std::vector<PortStatus>& initial, Log log);
    static std::vector<PortState> PortStates(size_t ports, const std::vector<PortStatus>& initial);
    // What tells of these ports' words and availability, and the server's.
    static std::vector<mqtt::Message> StatesOf(const mqtt::Topics& topics,
                                               const std::vector<PortState>& ports);
    // The password file's password and the CA file's contents, when given.
    static bool ReadSecrets(const MqttOptions& options, std::string* password, std::string* ca,
                            std::string* error);
    bool Connect(std::string* error);
    // Whether `setup`, with the files' contents read now, reaches the broker as this does.
    bool Keeps(const Setup& setup, const std::string& password, const std::string& ca) const;
    bool Adopt(const Setup& setup, Pulses& pulses, const std::vector<PortStatus>& initial, Log log,
               std::string* error);
    std::shared_ptr<const mqtt::Topics> CurrentTopics() const;
    void Take();  // the command thread
    // With mutex_ held: waits for a command or a port's next try; false once stopping.
    bool AwaitWork(std::unique_lock<std::mutex>& lock);
    // A command to the pulses; the log says why one was not sent.
    void Send(Pulses& pulses, const Pending& job, const Change& change);
    // With mutex_ held, let go around each call: the last word again to each port due a try.
    void TryAgain(std::unique_lock<std::mutex>& lock);
    // The message's id. States go out with mutex_ held, so they keep the order of the calls.
    int Publish(const mqtt::Message& message);
    void Run();                                  // the connection's thread
    // On the connection's thread, with mutex_ held: the marker again, after the subscriptions,
    // whose retained messages come before it.
    void Mark();
    // With mutex_ held, once the marker is back: the documents another prefix holds.
    std::string DocumentClash() const;
    // Once the marker is back, and at each word on the prefix until the check is done: goes
    // online, waits for another server's will, or steps off.
    void Decide();
    // With mutex_ held: whose `online` PREFIX/status holds, when it is not this server's.
    bool AnotherHolds() const;
    std::string HolderText() const;
    // A word on PREFIX/status or PREFIX/server once online; what to log.
    std::string Heard(const std::string& topic, const std::string& payload);
    mqtt::ServerIdentity Identity() const;
    // Publishes the documents, removes the stale ones and says online; takes the held commands.
    void GoOnline();
    // With mutex_ held: disconnects for good without a word on the prefix and stops taking
    // commands. What to log (empty when Start reports it instead).
    std::string StepOff(const std::string& why);
    void Note(const std::string& line);
    void NoteOnce(const std::string& line);  // unless it is the last line noted

    static void OnConnect(mosquitto*, void* self, int code);
    static void OnDisconnect(mosquitto*, void* self, int code);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void OnPublish(mosquitto*, void* self, int id);
    static void OnLog(mosquitto*, void* self, int level, const char* text);
    void Connected(int code);
    void Disconnected(int code);
    void Received(const std::string& topic, const std::string& payload, bool retained);

    Setup setup_;  // its ports change on Adopt, with mutex_ held
    const std::string clientId_;
    const std::string where_;  // HOST:PORT of the broker, for the log
    std::string password_;     // as read at start
    std::string ca_;           // the CA file's contents, as read at start

    mosquitto* client_ = nullptr;
    mutable std::mutex mutex_;
    // Replaced whole on Adopt; the prefix, and so every topic but the ports', stays.
    std::shared_ptr<const mqtt::Topics> topics_;
    Pulses* pulses_;   // null while detached
    bool sending_ = false;  // a call to pulses_ under way
    std::condition_variable idle_;
    Log log_;  // with noteMutex_ held
    std::condition_variable wake_;
    std::vector<PortState> ports_;
    std::deque<Pending> pending_;
    bool connected_ = false;  // online on the broker: publishing
    bool accepted_ = false;   // the broker took this connection (it may drop it later)
    bool checking_ = false;   // accepted, not yet online
    Check check_;
    std::string marker_;      // this check's marker payload
    unsigned markers_ = 0;
    First first_ = First::kWaiting;
    std::condition_variable firstAnswer_;
    std::string refusal_;     // why the first connection refused
    bool steppedOff_ = false;  // another server holds this one's place on the broker
    std::string since_;        // when this bridge first went online
    std::condition_variable acknowledged_;
    int lastAcknowledged_ = -1;
    bool stopping_ = false;
    bool stopped_ = false;
    bool abandoned_ = false;  // stopping without a DISCONNECT, so that the will goes out
    std::mutex noteMutex_;  // one log line at a time, and the last one for NoteOnce
    std::string lastNoted_;
    std::thread taker_;
    std::thread runner_;
};

// Where the bridge of `setup` puts its topics: under the prefix given, or kavril/ and this
// machine's name; its documents name this machine and the tool's version.
mqtt::Layout BridgeLayout(const MqttBridge::Setup& setup);

}  // namespace serve
