#include "mqtt_bridge.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include <mosquitto.h>

#include "pulses.h"
#include "state_file.h"

#ifndef KAVRIL_VERSION
#define KAVRIL_VERSION "unknown"
#endif

namespace serve {
namespace {

const int kQos = 1;
// No server of ours asks more of the broker: another's identity saying more is not waited for.
const int kMostKeepAliveSeconds = 30;
// Commands waiting for the queue; a flood past this is dropped, not held in memory.
const size_t kMostPending = 1024;
const char kClient[] = "mqtt";
// How long Start waits for the broker's first answer, and a check for its marker before
// asking again (a broker may drop QoS 0 messages when its queue for a client is full).
const auto kFirstAnswer = std::chrono::seconds(5);
const auto kMarkerWait = std::chrono::seconds(10);

void InitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string RefusalHint(int code) {
    // MQTT 3.1.1 CONNACK codes 4 and 5: bad user name or password, not authorised.
    if (code == 4 || code == 5) {
        return " (check --mqtt-user and the password in --mqtt-password-file against the "
               "broker's password file)";
    }
    if (code == 2) return " (another client may hold this client id)";
    return "";
}

// The port's last word sent again, naming no output: a pulse under way there goes on, and
// still ends when it would (a whole word would end it and leave its output on).
Change LastWordAgain() {
    Change again;
    again.whole = false;
    return again;
}

}  // namespace

mqtt::Layout BridgeLayout(const MqttBridge::Setup& setup) {
    mqtt::Layout layout;
    layout.machine = MachineName();
    layout.prefix = setup.options.prefix;
    if (layout.prefix.empty()) layout.prefix = "kavril/" + layout.machine;
    layout.version = KAVRIL_VERSION;
    layout.ports = setup.ports;
    return layout;
}

std::unique_ptr<MqttBridge> MqttBridge::Start(const Setup& setup, Pulses& pulses,
                                              const std::vector<PortStatus>& initial, Log log,
                                              std::string* error) {
    mqtt::Layout layout = BridgeLayout(setup);
    if (!mqtt::Topics::Check(layout, error)) return nullptr;

    std::string password, ca;
    if (!ReadSecrets(setup.options, &password, &ca, error)) return nullptr;
    std::string clientId = MqttClientId(layout.machine, setup.listen);
    std::unique_ptr<MqttBridge> bridge(new MqttBridge(setup, std::move(layout), std::move(clientId),
                                                      pulses, initial, std::move(log)));
    bridge->password_ = password;
    bridge->ca_ = ca;
    if (!bridge->Connect(error)) return nullptr;
    // Longer while another server's will is waited for.
    const auto started = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(bridge->mutex_);
    auto until = [&] {
        const std::optional<std::chrono::steady_clock::time_point>& willBy =
            bridge->check_.willBy;
        return std::max(started + kFirstAnswer, willBy ? *willBy + kFirstAnswer : started);
    };
    while (bridge->first_ == First::kWaiting && std::chrono::steady_clock::now() < until()) {
        bridge->firstAnswer_.wait_until(lock, until());
    }
    if (bridge->first_ == First::kRefused) {
        *error = bridge->refusal_;
        lock.unlock();
        return nullptr;  // the bridge stops on the way out
    }
    if (bridge->first_ == First::kWaiting) bridge->first_ = First::kGoneOn;  // logged from now on
    lock.unlock();
    return bridge;
}

std::shared_ptr<MqttBridge> MqttBridge::Resume(std::shared_ptr<MqttBridge> kept,
                                               const Setup& setup, Pulses& pulses,
                                               const std::vector<PortStatus>& initial, Log log,
                                               std::string* error) {
    if (kept) {
        std::string password, ca, unread;
        if (ReadSecrets(setup.options, &password, &ca, &unread) &&
            kept->Keeps(setup, password, ca)) {
            if (!kept->Adopt(setup, pulses, initial, std::move(log), error)) return nullptr;
            return kept;
        }
        kept->Stop();  // before the new one takes its client id
    }
    return Start(setup, pulses, initial, std::move(log), error);
}

bool MqttBridge::ReadSecrets(const MqttOptions& options, std::string* password, std::string* ca,
                             std::string* error) {
    if (!options.passwordFile.empty() &&
        !ReadMqttPassword(options.passwordFile, password, error)) {
        return false;
    }
    if (options.caFile.empty()) return true;
    std::ifstream in(options.caFile, std::ios::binary);
    if (!in) {
        *error = "cannot read MQTT CA file '" + options.caFile + "': " + strerror(errno);
        return false;
    }
    ca->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool MqttBridge::Keeps(const Setup& setup, const std::string& password,
                       const std::string& ca) const {
    const MqttOptions& now = setup.options;
    const MqttOptions& was = setup_.options;
    std::lock_guard<std::mutex> lock(mutex_);
    return !stopped_ && now.url == was.url && now.host == was.host && now.port == was.port &&
           now.tls == was.tls && now.caFile == was.caFile && now.user == was.user &&
           now.passwordFile == was.passwordFile && now.prefix == was.prefix &&
           password == password_ && ca == ca_ && setup.listen == setup_.listen &&
           setup.run == setup_.run && setup.keepAliveSeconds == setup_.keepAliveSeconds;
}

bool MqttBridge::Adopt(const Setup& setup, Pulses& pulses, const std::vector<PortStatus>& initial,
                       Log log, std::string* error) {
    mqtt::Layout layout = BridgeLayout(setup);
    if (!mqtt::Topics::Check(layout, error)) return false;
    const auto fresh = std::make_shared<const mqtt::Topics>(std::move(layout));
    {
        std::lock_guard<std::mutex> lock(noteMutex_);
        log_ = std::move(log);
    }
    std::vector<std::string> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<PortState> ports = PortStates(setup.ports.size(), initial);
        if (connected_) {
            for (const mqtt::Message& message : mqtt::Rearranged(
                     *topics_, StatesOf(*topics_, ports_), *fresh, StatesOf(*fresh, ports))) {
                Publish(message);
            }
        }
        // The commands waiting meanwhile go to the ports by name, as they were sent.
        std::deque<Pending> waiting;
        for (Pending& job : pending_) {
            std::string why;
            if (fresh->ParseCommand(job.topic, job.payload, &job.command, &why) ==
                mqtt::Parsed::kCommand) {
                waiting.push_back(std::move(job));
            } else {
                dropped.push_back(job.topic + ": " + why);
            }
        }
        pending_ = std::move(waiting);
        topics_ = fresh;
        setup_.ports = setup.ports;
        ports_ = std::move(ports);
        pulses_ = &pulses;
    }
    wake_.notify_all();
    for (const std::string& why : dropped) Note("dropped " + why + " (the config was read again)");
    return true;
}

MqttBridge::MqttBridge(const Setup& setup, mqtt::Layout layout, std::string clientId,
                       Pulses& pulses, const std::vector<PortStatus>& initial, Log log)
    : setup_(setup),
      clientId_(std::move(clientId)),
      where_(HostPort(setup.options.host, setup.options.port)),
      topics_(std::make_shared<const mqtt::Topics>(std::move(layout))),
      pulses_(&pulses),
      log_(std::move(log)),
      ports_(PortStates(setup.ports.size(), initial)) {}

std::vector<MqttBridge::PortState> MqttBridge::PortStates(size_t ports,
                                                          const std::vector<PortStatus>& initial) {
    std::vector<PortState> states(ports);
    for (size_t port = 0; port < states.size() && port < initial.size(); ++port) {
        if (initial[port].known) states[port].word = initial[port].word;
        states[port].reachable = initial[port].report.empty() || initial[port].transmitted;
    }
    return states;
}

std::vector<mqtt::Message> MqttBridge::StatesOf(const mqtt::Topics& topics,
                                                const std::vector<PortState>& ports) {
    std::vector<std::optional<Word>> words;
    std::vector<bool> reachable;
    for (const PortState& state : ports) {
        words.push_back(state.word);
        reachable.push_back(state.reachable);
    }
    return topics.Current(words, reachable);
}

std::shared_ptr<const mqtt::Topics> MqttBridge::CurrentTopics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return topics_;
}

bool MqttBridge::Connect(std::string* error) {
    InitOnce();
    const MqttOptions& options = setup_.options;
    // Clean session off: the broker keeps the subscription and the commands sent while the
    // server is away, and hands them over when it comes back.
    client_ = mosquitto_new(clientId_.c_str(), false, this);
    if (client_ == nullptr) {
        *error = "cannot make an MQTT client: " + std::string(strerror(errno));
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // A state or an acknowledgement goes out at once, not when Nagle's timer says.
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(client_, &MqttBridge::OnConnect);
    mosquitto_disconnect_callback_set(client_, &MqttBridge::OnDisconnect);
    mosquitto_message_callback_set(client_, &MqttBridge::OnMessage);
    mosquitto_publish_callback_set(client_, &MqttBridge::OnPublish);
    mosquitto_log_callback_set(client_, &MqttBridge::OnLog);
    const std::string will = topics_->Status();
    mosquitto_will_set(client_, will.c_str(), static_cast<int>(strlen(mqtt::kOffline)),
                       mqtt::kOffline, kQos, true);
    if (!options.user.empty()) {
        mosquitto_username_pw_set(client_, options.user.c_str(),
                                  options.passwordFile.empty() ? nullptr : password_.c_str());
    }
    if (options.tls) {
        int made = MOSQ_ERR_SUCCESS;
        if (options.caFile.empty()) {
            made = mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        } else {
            made = mosquitto_tls_set(client_, options.caFile.c_str(), nullptr, nullptr, nullptr,
                                     nullptr);
        }
        if (made != MOSQ_ERR_SUCCESS) {
            *error = "MQTT over TLS: " + std::string(mosquitto_strerror(made)) +
                     (options.caFile.empty() ? "" : " (CA file '" + options.caFile + "')");
            return false;
        }
    }
    // Publishing from other threads only queues, and wakes this loop.
    mosquitto_threaded_set(client_, true);
    runner_ = std::thread(&MqttBridge::Run, this);
    taker_ = std::thread(&MqttBridge::Take, this);
    return true;
}

MqttBridge::~MqttBridge() {
    Stop();
}

void MqttBridge::Stop() {
    int offline = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;
        if (connected_) offline = Publish({topics_->Status(), mqtt::kOffline, true});
    }
    wake_.notify_all();
    if (taker_.joinable()) taker_.join();
    if (client_ == nullptr) return;
    bool clean;
    {
        // The offline state acknowledged before the DISCONNECT, which drops the will.
        std::unique_lock<std::mutex> lock(mutex_);
        clean = acknowledged_.wait_for(lock, std::chrono::seconds(1), [&] {
            return offline < 0 || !connected_ || lastAcknowledged_ == offline;
        });
        abandoned_ = !clean;
    }
    // Not acknowledged in time (behind a wide port's thousands of documents, or a broker that
    // does not answer): the connection is dropped without a DISCONNECT, so the broker
    // publishes the will, offline, in place of the state still queued here.
    if (clean) mosquitto_disconnect(client_);
    wake_.notify_all();
    if (runner_.joinable()) runner_.join();
    mosquitto_destroy(client_);  // closes the socket
    client_ = nullptr;
}

// The connection's own thread: connects, runs the connection until it ends, then waits
// (1 s, doubling up to the most) and connects again, whatever ended it: no broker yet, a
// refusal, a failed TLS handshake, a lost connection.
void MqttBridge::Run() {
    const MqttOptions& options = setup_.options;
    auto delay = std::chrono::seconds(setup_.reconnectMinSeconds);
    const auto most = std::chrono::seconds(setup_.reconnectMaxSeconds);
    const std::string retry = "; trying again every " +
                              std::to_string(setup_.reconnectMinSeconds) + " to " +
                              std::to_string(setup_.reconnectMaxSeconds) +
                              " s, HTTP goes on meanwhile";
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ || steppedOff_) return;
            accepted_ = false;
        }
        int result = mosquitto_connect_async(client_, options.host.c_str(), options.port,
                                             setup_.keepAliveSeconds);
        if (result == MOSQ_ERR_SUCCESS) {
            // Once stopping, the DISCONNECT ends the loop; a broker that takes no more bytes
            // gets two seconds.
            std::optional<std::chrono::steady_clock::time_point> leaveBy;
            while (result == MOSQ_ERR_SUCCESS) {
                result = mosquitto_loop(client_, 200, 1);
                bool willDue = false;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    const auto now = std::chrono::steady_clock::now();
                    if (checking_ && !check_.marked && now > check_.markedBy) Mark();
                    willDue = checking_ && check_.willBy && now >= *check_.willBy;
                    if (stopping_ && !leaveBy) leaveBy = now + std::chrono::seconds(2);
                    if (abandoned_ || (leaveBy && now > *leaveBy)) break;
                }
                if (willDue) Decide();
            }
        } else if (result == MOSQ_ERR_ERRNO) {
            NoteOnce("no broker at " + where_ + " (" + strerror(errno) + ")" + retry);
        } else if (result != MOSQ_ERR_TLS) {  // the library's own error line said why
            NoteOnce("cannot reach the broker at " + where_ + ": " +
                     mosquitto_strerror(result) + retry);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        connected_ = false;
        checking_ = false;
        check_ = Check();  // commands held for a check not passed are not taken
        acknowledged_.notify_all();
        if (first_ == First::kWaiting) {
            // No broker, or one that refused: Start returns, and this goes on trying.
            first_ = First::kGoneOn;
            firstAnswer_.notify_all();
        }
        if (stopping_ || steppedOff_) return;
        if (accepted_) delay = std::chrono::seconds(setup_.reconnectMinSeconds);
        wake_.wait_for(lock, delay, [&] { return stopping_; });
        delay = std::min(delay * 2, most);
    }
}

int MqttBridge::Publish(const mqtt::Message& message) {
    // Only queues the message for the connection's thread; a lost connection is made good by
    // publishing everything again on reconnect.
    int id = -1;
    mosquitto_publish(client_, &id, message.topic.c_str(),
                      static_cast<int>(message.payload.size()), message.payload.data(), kQos,
                      message.retain);
    return id;
}

void MqttBridge::Changed(size_t port, const PortStatus& status) {
    std::string note;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (port >= ports_.size()) return;
        PortState& state = ports_[port];
        if (status.transmitted) {
            const std::optional<Word> before = state.word;
            const bool wasReachable = state.reachable;
            state.word = status.word;
            state.reachable = true;
            state.reopenDelay = std::chrono::milliseconds(0);
            if (connected_) {
                for (const mqtt::Message& message : topics_->States(port, before, status.word)) {
                    Publish(message);
                }
                if (!wasReachable) Publish({topics_->PortStatus(port), mqtt::kOnline, true});
            }
            if (!wasReachable) note = setup_.ports[port].name + " is back: " + status.report;
        } else {
            const bool wasReachable = state.reachable;
            state.reachable = false;
            state.reopenDelay = wasReachable ? setup_.reopenFirst
                                             : std::min(state.reopenDelay * 2, setup_.reopenMost);
            state.reopenAt = std::chrono::steady_clock::now() + state.reopenDelay;
            if (wasReachable) {
                if (connected_) Publish({topics_->PortStatus(port), mqtt::kOffline, true});
                note = setup_.ports[port].name + " cannot be reached (" +
                       (status.reason.empty() ? status.report : status.reason) +
                       "): its outputs show unavailable" +
                       (state.word ? "; trying its last word again from time to time" : "");
            }
        }
    }
    wake_.notify_all();
    if (!note.empty()) Note(note);
}

// The command thread: each command in turn, and between them the last word of each port that
// is due another try.
void MqttBridge::Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (AwaitWork(lock)) {
        if (pending_.empty()) {
            TryAgain(lock);
            continue;
        }
        Pending job = std::move(pending_.front());
        pending_.pop_front();
        const Change change = mqtt::ChangeFor(job.command, ports_[job.command.port].word);
        Pulses& pulses = *pulses_;
        sending_ = true;
        lock.unlock();
        Send(pulses, job, change);
        lock.lock();
        sending_ = false;
        idle_.notify_all();
    }
}

bool MqttBridge::AwaitWork(std::unique_lock<std::mutex>& lock) {
    if (pulses_ == nullptr && !stopping_ && !steppedOff_) {
        wake_.wait(lock);  // until a server takes the bridge over
    } else if (pending_.empty() && !stopping_ && !steppedOff_) {
        auto next = std::chrono::steady_clock::time_point::max();
        for (const PortState& state : ports_) {
            if (!state.reachable && state.word) next = std::min(next, state.reopenAt);
        }
        if (next == std::chrono::steady_clock::time_point::max()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, next);
        }
    }
    return !stopping_ && !steppedOff_;
}

void MqttBridge::Detach() {
    std::unique_lock<std::mutex> lock(mutex_);
    pulses_ = nullptr;
    idle_.wait(lock, [&] { return !sending_; });
}

void MqttBridge::Send(Pulses& pulses, const Pending& job, const Change& change) {
    // Changed() has run, on the queue's thread, by the time this returns.
    const Outcome outcome = pulses.Change(job.command.port, change, kClient);
    const std::string shown = job.topic + " " + job.payload.substr(0, 16);
    if (!outcome.called) {
        Note(shown + ": not sent, the server is stopping");
    } else if (!outcome.result.transmitted) {
        const std::string why =
            outcome.result.reason.empty() ? outcome.result.report : outcome.result.reason;
        Note(shown + ": not sent: " + why);
    }
}

void MqttBridge::TryAgain(std::unique_lock<std::mutex>& lock) {
    const auto now = std::chrono::steady_clock::now();
    for (size_t port = 0; port < ports_.size() && !stopping_ && pulses_ != nullptr; ++port) {
        PortState& state = ports_[port];
        if (state.reachable || !state.word || state.reopenAt > now) continue;
        // Changed() sets the next time from this call's outcome.
        state.reopenAt = std::chrono::steady_clock::time_point::max();
        Pulses& pulses = *pulses_;
        sending_ = true;
        lock.unlock();
        pulses.Change(port, LastWordAgain(), kClient);
        lock.lock();
        sending_ = false;
        idle_.notify_all();
    }
}

void MqttBridge::Note(const std::string& line) {
    std::lock_guard<std::mutex> lock(noteMutex_);
    lastNoted_ = line;
    if (log_) log_("kavril serve: mqtt: " + line);
}

void MqttBridge::NoteOnce(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(noteMutex_);
        if (line == lastNoted_) return;
    }
    Note(line);
}

void MqttBridge::OnConnect(mosquitto*, void* self, int code) {
    static_cast<MqttBridge*>(self)->Connected(code);
}

void MqttBridge::OnDisconnect(mosquitto*, void* self, int code) {
    static_cast<MqttBridge*>(self)->Disconnected(code);
}

void MqttBridge::OnPublish(mosquitto*, void* self, int id) {
    MqttBridge* bridge = static_cast<MqttBridge*>(self);
    std::lock_guard<std::mutex> lock(bridge->mutex_);
    bridge->lastAcknowledged_ = id;
    bridge->acknowledged_.notify_all();
}

void MqttBridge::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    const char* bytes = static_cast<const char*>(message->payload);
    static_cast<MqttBridge*>(self)->Received(
        message->topic, std::string(bytes == nullptr ? "" : bytes, message->payloadlen),
        message->retain);
}

void MqttBridge::OnLog(mosquitto*, void* self, int level, const char* text) {
    // The library's errors say what failed on the wire (a TLS handshake, a certificate).
    if (level == MOSQ_LOG_ERR) static_cast<MqttBridge*>(self)->NoteOnce(text);
}

void MqttBridge::Connected(int code) {
    if (code != 0) {
        NoteOnce("the broker at " + where_ + " refused the connection: " +
                 mosquitto_connack_string(code) + RefusalHint(code));
        return;
    }
    // A reload keeps the prefix: these are the same for every layout.
    const std::shared_ptr<const mqtt::Topics> topics = CurrentTopics();
    // Commands kept in the session come on this as soon as it is taken; they wait for the
    // check. Retained ones are refused in Received.
    mosquitto_subscribe(client_, nullptr, topics->CommandFilter().c_str(), kQos);
    // The node's documents, kept from an earlier run or another server's, and the marker: at
    // QoS 0, in the order the broker queues them, since a broker holds only so many QoS 1
    // messages for a client (mosquitto 1000 by default) and a wide port leaves thousands.
    mosquitto_subscribe(client_, nullptr, topics->DiscoveryFilter().c_str(), 0);
    // Whose `online` the status is, and any server that comes onto the prefix later.
    mosquitto_subscribe(client_, nullptr, topics->Status().c_str(), 0);
    mosquitto_subscribe(client_, nullptr, topics->Server().c_str(), 0);
    mosquitto_subscribe(client_, nullptr, topics->Marker().c_str(), 0);
    std::lock_guard<std::mutex> lock(mutex_);
    accepted_ = true;
    checking_ = true;
    check_ = Check();
    Mark();
}

void MqttBridge::Mark() {
    marker_ = clientId_ + " " + std::to_string(++markers_);
    check_.markedBy = std::chrono::steady_clock::now() + kMarkerWait;
    if (markers_ > 1) {
        // Its retained messages may have been dropped with the marker: ask for them again.
        for (const std::string& filter :
             {topics_->DiscoveryFilter(), topics_->Status(), topics_->Server()}) {
            mosquitto_subscribe(client_, nullptr, filter.c_str(), 0);
        }
        NoteOnce("the broker at " + where_ + " has not sent back this server's marker on " +
                 topics_->Marker() + " within " +
                 std::to_string(std::chrono::seconds(kMarkerWait).count()) +
                 " s: asking again (a broker whose queue for this client is full drops QoS 0 "
                 "messages; raise its max_queued_messages)");
    }
    mosquitto_publish(client_, nullptr, topics_->Marker().c_str(), static_cast<int>(marker_.size()),
                      marker_.data(), 0, false);
}

std::string MqttBridge::DocumentClash() const {
    std::string owner, topic;
    size_t held = 0;
    for (const auto& [document, payload] : check_.documents) {
        const std::string other = topics_->OwnerElsewhere(document, payload);
        if (other.empty()) continue;
        if (held++ == 0) {
            owner = other;
            topic = document;
        }
    }
    if (held == 0) return "";
    return "the discovery id '" + topics_->UniqueIdOf(topic) + "'" +
           (held > 1 ? " (and " + std::to_string(held - 1) + " more of this server's)" : "") +
           " is already that of an output of prefix '" + owner + "' (its document is " + topic +
           "): prefixes that differ only in '/', '.' or '_' make the same ids; give this server "
           "another --mqtt-prefix (or prefix in [mqtt]), or, if the server of '" + owner +
           "' is gone for good, clear its documents (an empty retained message on each)";
}

bool MqttBridge::AnotherHolds() const {
    // This server's own client id is a restart of it: the broker hands its session over.
    return check_.status == mqtt::kOnline &&
           !(check_.holder && check_.holder->clientId == clientId_);
}

std::string MqttBridge::HolderText() const {
    const std::optional<mqtt::ServerIdentity>& holder = check_.holder;
    if (!holder || holder->clientId == clientId_) {
        return "another client holds online on " + topics_->Status() + " and says not who it is "
               "on " + topics_->Server() + " (a server of an older version?)";
    }
    return "another server holds online on " + topics_->Status() + ": client id " +
           holder->clientId + (holder->run.empty() ? "" : ", run " + holder->run) +
           (holder->machine.empty() ? "" : ", on " + holder->machine) +
           (holder->since.empty() ? "" : ", online since " + holder->since);
}

void MqttBridge::Decide() {
    std::string note;
    bool online = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!checking_ || !check_.marked) return;
        std::string why = DocumentClash();
        if (why.empty() && AnotherHolds()) {
            const auto now = std::chrono::steady_clock::now();
            if (!check_.willBy) {
                // A server that died is offline once the broker has not heard from it for 1.5
                // times its keepalive, and has looked.
                int keepAlive = setup_.keepAliveSeconds;
                if (check_.holder && check_.holder->keepAlive > 0) {
                    keepAlive = std::min(check_.holder->keepAlive,
                                         std::max(kMostKeepAliveSeconds, setup_.keepAliveSeconds));
                }
                const auto wait = std::chrono::milliseconds(1500 * keepAlive) + setup_.willLate;
                check_.willBy = now + wait;
                firstAnswer_.notify_all();
                char seconds[16];
                snprintf(seconds, sizeof seconds, "%.1f", wait.count() / 1000.0);
                note = HolderText() + "; waiting " + seconds + " s for its will, in case it is gone";
            } else if (now >= *check_.willBy) {
                why = HolderText() + ", and no will came in 1.5 times its keepalive, so it is "
                      "connected: two servers on one prefix would both take each command; give "
                      "each its own --mqtt-prefix (or prefix in [mqtt]), or stop the other";
            }
        }
        if (!why.empty()) {
            note = StepOff(why);
        } else {
            online = !AnotherHolds();
        }
    }
    if (!note.empty()) Note(note);
    if (online) GoOnline();
}

mqtt::ServerIdentity MqttBridge::Identity() const {
    return {clientId_, setup_.run, topics_->Machine(), KAVRIL_VERSION, setup_.keepAliveSeconds,
            since_};
}

std::string MqttBridge::Heard(const std::string& topic, const std::string& payload) {
    if (topic == topics_->Status()) {
        // Not this server's (its own offline is said only when stopping): a will, or one of
        // an older version's, on this prefix. Hubs read the status alone.
        if (payload != mqtt::kOffline) return "";
        Publish({topics_->Status(), mqtt::kOnline, true});
        return "another client said offline on " + topics_->Status() +
               " (a server that stopped or died on this prefix?): said online again";
    }
    mqtt::ServerIdentity other;
    if (!mqtt::ReadIdentity(payload, &other) || other.clientId == clientId_) return "";
    const std::string who = "client id " + other.clientId +
                            (other.run.empty() ? "" : ", run " + other.run) +
                            (other.machine.empty() ? "" : ", on " + other.machine);
    if (mqtt::CameFirst(other, Identity())) {
        return StepOff("another server (" + who + ") came online on prefix '" +
                       topics_->Prefix() + "' before this one: two servers on one prefix would "
                       "both take each command; give each its own --mqtt-prefix (or prefix in "
                       "[mqtt])");
    }
    Publish({topics_->Server(), mqtt::IdentityPayload(Identity()), true});
    return "another server (" + who + ") came onto prefix '" + topics_->Prefix() +
           "', which this one serves: it steps off; give each its own --mqtt-prefix";
}

namespace {

// The removals of the documents `topics` finds stale, and their topics, for the log.
std::vector<mqtt::Message> Stale(const mqtt::Topics& topics,
                                 const std::map<std::string, std::string>& documents,
                                 std::vector<std::string>* removed) {
    std::vector<mqtt::Message> messages;
    for (const auto& [topic, payload] : documents) {
        const std::vector<mqtt::Message> removal = topics.Removal(topic, payload);
        if (removal.empty()) continue;
        messages.insert(messages.end(), removal.begin(), removal.end());
        removed->push_back(topic);
    }
    return messages;
}

}  // namespace

void MqttBridge::GoOnline() {
    std::shared_ptr<const mqtt::Topics> topics;
    std::map<std::string, std::string> documents;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        topics = topics_;
        documents.swap(check_.documents);
        if (since_.empty()) since_ = kavril::UtcNow();
        // Before online: whoever sees this server's online can tell whose it is.
        Publish({topics->Server(), mqtt::IdentityPayload(Identity()), true});
    }
    // The documents are made and queued before the lock is taken: a 4096-output port's take
    // tens of milliseconds, which Changed(), on the queue's thread, must not wait out. Until
    // connected_ is set it publishes nothing, so no state goes out ahead of them.
    for (const mqtt::Message& message : topics->Documents()) Publish(message);
    std::vector<std::string> removed;
    for (const mqtt::Message& message : Stale(*topics, documents, &removed)) Publish(message);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (topics_ != topics) {  // the config was read again meanwhile
            for (const mqtt::Message& message : Stale(*topics_, documents, &removed)) {
                Publish(message);
            }
            for (const mqtt::Message& message : topics_->Documents()) Publish(message);
        }
        checking_ = false;
        connected_ = true;
        for (Pending& held : check_.commands) pending_.push_back(std::move(held));
        check_.commands.clear();
        for (const mqtt::Message& message : StatesOf(*topics_, ports_)) Publish(message);
        if (first_ == First::kWaiting) {
            first_ = First::kOnline;
            firstAnswer_.notify_all();
        }
    }
    wake_.notify_all();
    for (const std::string& topic : removed) {
        Note("removed " + topic + ", which names no output served here any more");
    }
    // The marker came after the command subscription's SUBACK: from now on a command is heard.
    Note("connected to " + where_ + " as " + clientId_ + "; topics under " + topics->Prefix() +
         "/, discovery under " + topics->DiscoveryFilter());
}

std::string MqttBridge::StepOff(const std::string& why) {
    checking_ = false;
    connected_ = false;
    steppedOff_ = true;
    check_ = Check();
    pending_.clear();
    // Nothing kept for this client meanwhile: when it comes back, the commands of today are
    // not applied anew.
    mosquitto_unsubscribe(client_, nullptr, topics_->CommandFilter().c_str());
    mosquitto_disconnect(client_);  // the will is dropped: the prefix is another's
    wake_.notify_all();
    if (first_ == First::kWaiting) {
        first_ = First::kRefused;
        refusal_ = "MQTT: " + why;
        firstAnswer_.notify_all();
        return "";
    }
    return why + "; left the broker (HTTP goes on): start the server again once that is mended";
}

void MqttBridge::Disconnected(int code) {
    bool lost;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lost = connected_ && !stopping_ && code != 0;
        connected_ = false;
        acknowledged_.notify_all();
    }
    if (lost) {
        NoteOnce("lost the broker at " + where_ + " (" + mosquitto_strerror(code) +
                 "); trying again every " + std::to_string(setup_.reconnectMinSeconds) + " to " +
                 std::to_string(setup_.reconnectMaxSeconds) + " s, HTTP goes on meanwhile");
    }
}

void MqttBridge::Received(const std::string& topic, const std::string& payload, bool retained) {
    const std::shared_ptr<const mqtt::Topics> topics = CurrentTopics();
    if (topic == topics->Marker()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!checking_ || check_.marked || payload != marker_) return;
            check_.marked = true;
        }
        Decide();
        return;
    }
    if (topic == topics->Status() || topic == topics->Server()) {
        bool decide = false;
        std::string note;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (checking_) {
                if (topic == topics->Status()) {
                    check_.status = payload;
                } else if (!mqtt::ReadIdentity(payload, &check_.holder.emplace())) {
                    check_.holder.reset();
                }
                decide = check_.marked;
            } else if (connected_ && !stopping_) {
                note = Heard(topic, payload);
            }
        }
        if (decide) Decide();
        if (!note.empty()) NoteOnce(note);
        return;
    }
    if (topics->OnDiscoveryFilter(topic)) {
        std::vector<mqtt::Message> removal;
        std::string elsewhere;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (checking_) {
                // Judged once the marker is back, and the stale ones removed once online.
                if (payload.empty()) {
                    check_.documents.erase(topic);
                } else {
                    check_.documents[topic] = payload;
                }
                return;
            }
            if (!connected_) return;
            removal = topics->Removal(topic, payload);
            for (const mqtt::Message& message : removal) Publish(message);
            elsewhere = topics->OwnerElsewhere(topic, payload);
        }
        if (!removal.empty()) Note("removed " + topic + ", which names no output served here any more");
        if (!elsewhere.empty()) {
            NoteOnce("the server of prefix '" + elsewhere + "' has published " + topic +
                     ", the document of this server's discovery id '" +
                     topics->UniqueIdOf(topic) + "': a hub shows only one of the two; give one "
                     "of the servers another --mqtt-prefix");
        }
        return;
    }

    mqtt::Command command;
    std::string why;
    switch (topics->ParseCommand(topic, payload, &command, &why)) {
    case mqtt::Parsed::kNotACommand:
        return;
    case mqtt::Parsed::kMalformed:
        Note("ignored " + topic + ": " + why);
        return;
    case mqtt::Parsed::kCommand:
        break;
    }
    if (retained) {
        // The broker would hand it over again on every reconnect and apply it anew.
        Note("ignored the retained command on " + topic +
             ": publish commands without the retain flag");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::deque<Pending>& queue = checking_ ? check_.commands : pending_;
        if (!checking_ && !connected_) return;  // stepping off
        // Read against the ports served now, should the config have been read again.
        if (topics != topics_ &&
            topics_->ParseCommand(topic, payload, &command, &why) != mqtt::Parsed::kCommand) {
            return;
        }
        if (queue.size() < kMostPending) {
            queue.push_back({command, topic, payload});
            wake_.notify_all();
            return;
        }
    }
    NoteOnce("more than " + std::to_string(kMostPending) +
             " commands are waiting for the ports: dropping the ones that come meanwhile");
}

}  // namespace serve
