// The bridge in this process against a real mosquitto: the queue over the simulated boards
// (behind a link that can make a port vanish), the pulses over it, the bridge wired to both as
// the server wires it, and a probe on the broker in place of the hub.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "port_name.h"
#include "call_queue.h"
#include "mqtt_bridge.h"
#include "mqtt_broker.h"
#include "mqtt_probe.h"
#include "port_link.h"
#include "pulses.h"
#include "sim_board.h"

namespace {

using mqtt_test::Broker;
using mqtt_test::Probe;
using mqtt_test::Received;
using namespace std::chrono_literals;

// The bridge is set up with this prefix and the tests spell their topics out from it, so both
// sides change together. The discovery documents are not under it, they live under homeassistant/,
// which is why some probes subscribe to two trees.
const std::string kPrefix = "kavril/testbox";

// The simulated boards, and a switch that makes every call fail as an unplugged adapter does.
class VanishingLink : public serve::PortLinks {
public:
    VanishingLink() : sim_(serve::MakeLink()) {}
    bool Prepare(const std::vector<config::Port>& ports, std::string* error) override {
        if (!sim_->Prepare(ports, error)) return false;
        ports_.clear();
        for (size_t i = 0; i < ports.size(); ++i) {
            ports_.push_back(std::make_unique<Held>(sim_->Port(i), gone_));
        }
        return true;
    }
    serve::PortLink& Port(size_t index) override { return *ports_.at(index); }
    std::atomic<bool> gone_{false};

private:
    struct Held : serve::PortLink {
        Held(serve::PortLink& sim, const std::atomic<bool>& gone) : sim(sim), gone(gone) {}
        serve::CallResult Send(const kavril::Word& word, int bits) override {
            if (gone) {
                return {"zarn: no such port", false, "the port is gone", "plug it in", "", false};
            }
            return sim.Send(word, bits);
        }
        bool Reopen() override { return !gone && sim.Reopen(); }
        bool IsOpen() const override { return !gone && sim.IsOpen(); }
        bool StillThere() override { return !gone && sim.StillThere(); }
        int OpenRefusal() const override { return sim.OpenRefusal(); }
        void Close() override { sim.Close(); }
        serve::PortLink& sim;
        const std::atomic<bool>& gone;
    };
    std::unique_ptr<serve::PortLinks> sim_;
    std::vector<std::unique_ptr<Held>> ports_;
};

// What the simulated board of a port shows on its BITS outputs (the library opens the name
// upper-cased; a 4-bit port shifts its word into the low outputs of an 8-bit register).
uint32_t Register(const std::string& device, int bits = 8) {
    // One character longer than the name, as room for the terminator of the C string. It is popped
    // again below, because a std::string with a trailing NUL would not equal the plain name in the
    // lookup.
    std::string upper(device.size() + 1, '\0');
    kavril::UpperName(device.c_str(), &upper[0]);
    upper.pop_back();
    // Keeps the low BITS outputs: 4 bits give the mask 0xF. BITS must stay under 32, where the
    // shift would be undefined, so the test of the 64-bit port reads its outputs byte by byte with
    // sim::OutputsOf instead.
    return sim::Outputs(upper) & ((1u << bits) - 1);
}

// A change of the whole word: it replaces what the port shows, and both masks stay zero. A change
// of single outputs leaves whole false and fills the masks, as the wide port's test does.
serve::Change Word(uint32_t word) {
    return serve::Change{true, word, 0, 0};
}

// Once this returns, the probe holds every message the broker had for it before: the broker
// hands a client its messages in order, and on subscribing the retained ones first.
void Settle(Probe& probe, const std::string& topic) {
    probe.Publish(topic, "settled");
    ASSERT_TRUE(probe.Await(topic, "settled"));
}

// A queue over the simulated ports, the pulses over it and a bridge on both, as the server
// wires them (server.cpp), and stopped in the server's order. What the bridge does is seen as
// the server sees it (its log lines, the queue's calls) and on the broker.
class Bridged {
public:
    enum class Expect { kStarted, kRefused };
    // `heard` sees each log line as it comes, on the bridge's thread.
    Bridged(const Broker& broker, std::vector<config::Port> ports,
            std::function<void(serve::MqttBridge::Setup&)> adjust = nullptr,
            Expect expect = Expect::kStarted,
            std::function<void(const std::string&)> heard = nullptr)
        : broker_(broker), ports_(std::move(ports)), heard_(std::move(heard)) {
        MakeSetup(broker, adjust);
        // Only for the test's first: a reset forgets the handles the others hold.
        if (alive_++ == 0) sim::Reset();
        std::string error;
        EXPECT_TRUE(link_.Prepare(ports_, &error)) << error;
        MakeQueue({});
        std::lock_guard<std::mutex> lock(bridgeMutex_);
        bridge_ = serve::MqttBridge::Start(
            setup_, *pulses_, queue_->Snapshot(), [this](const std::string& line) { Logged(line); },
            &error);
        if (expect == Expect::kStarted) {
            EXPECT_NE(bridge_, nullptr) << error;
        } else {
            EXPECT_EQ(bridge_, nullptr) << "started, though it should have refused";
        }
        startError_ = error;
    }
    ~Bridged() {
        pulses_->EndAll("stop");
        queue_->Stop();
        std::lock_guard<std::mutex> lock(bridgeMutex_);
        bridge_.reset();
        --alive_;
    }

    // As a SIGHUP that reads a config of `ports` (`adjust` changing the broker's settings):
    // this server stopped as Server::Stop stops it, one on the new ports started with the
    // words of the ports that stay, and the bridge handed on through Resume as Server::Start
    // does; the server before is gone once the new one serves. The bridge it then has.
    serve::MqttBridge* Reload(std::vector<config::Port> ports,
                              const std::function<void(serve::MqttBridge::Setup&)>& adjust = nullptr) {
        bridge_->Detach();
        pulses_->EndAll("stop");
        queue_->Stop();
        std::unique_ptr<serve::Pulses> oldPulses = std::move(pulses_);
        std::unique_ptr<serve::CallQueue> oldQueue = std::move(queue_);
        const std::vector<serve::PortStatus> known = oldQueue->Snapshot();
        std::vector<serve::PortStatus> initial(ports.size());
        for (size_t i = 0; i < ports.size(); ++i) {
            for (size_t j = 0; j < ports_.size(); ++j) {
                if (ports_[j].name == ports[i].name && ports_[j].bits == ports[i].bits) {
                    initial[i] = known[j];
                }
            }
        }
        ports_ = std::move(ports);
        setup_.ports = ports_;
        if (adjust) adjust(setup_);
        std::string error;
        EXPECT_TRUE(serve::FinishMqttOptions(&setup_.options, &error)) << error;
        topics_ = std::make_unique<const serve::mqtt::Topics>(serve::BridgeLayout(setup_));
        EXPECT_TRUE(link_.Prepare(ports_, &error)) << error;
        MakeQueue(initial);
        std::lock_guard<std::mutex> lock(bridgeMutex_);
        bridge_ = serve::MqttBridge::Resume(
            bridge_, setup_, *pulses_, queue_->Snapshot(),
            [this](const std::string& line) { Logged(line); }, &error);
        EXPECT_NE(bridge_, nullptr) << error;
        return bridge_.get();
    }
    serve::MqttBridge* Bridge() { return bridge_.get(); }

    serve::CallQueue& Queue() { return *queue_; }
    // Where a request's change goes, as over HTTP.
    serve::Pulses& Pulses() { return *pulses_; }
    // A pulse as a PUT asks it; returns once its output is on.
    serve::Outcome Pulse(size_t port, int bit, int ms) {
        auto on = std::make_shared<std::promise<serve::Outcome>>();
        pulses_->Start(port, bit, ms, "127.0.0.1",
                       [on](serve::Outcome outcome) { on->set_value(std::move(outcome)); });
        return on->get_future().get();
    }
    VanishingLink& Link() { return link_; }
    // The bridge's topics, laid out as it lays them out.
    const serve::mqtt::Topics& Topics() { return *topics_; }
    // Stops the bridge as a server's clean stop does.
    void StopBridge() {
        std::lock_guard<std::mutex> lock(bridgeMutex_);
        bridge_->Stop();
    }

    // Why Start refused, or empty.
    const std::string& StartError() const { return startError_; }

    // Until the broker holds `online` on PREFIX/status. The bridge publishes it last on
    // connecting, after subscribing to the commands and publishing the documents and states,
    // on the same connection: the broker has all of that by then.
    bool AwaitOnline(std::chrono::milliseconds wait = 5s) {
        Probe watcher(broker_, "online-watcher");
        watcher.Subscribe(topics_->Status());
        return watcher.AwaitLast(topics_->Status(), "online", wait);
    }
    // The calls the bridge asked of the queue (commands, and last words sent again): those
    // the queue's observer, which the server logs from, sees made for the client "mqtt".
    size_t Commands() {
        std::lock_guard<std::mutex> lock(callsMutex_);
        return commands_;
    }
    bool AwaitCommands(size_t count, std::chrono::milliseconds wait = 5s) {
        std::unique_lock<std::mutex> lock(callsMutex_);
        return called_.wait_for(lock, wait, [&] { return commands_ >= count; });
    }
    // The next log line holding `part` after the one the last call found, waiting for it.
    std::string AwaitLog(const std::string& part, std::chrono::milliseconds wait = 5s) {
        std::unique_lock<std::mutex> lock(logMutex_);
        std::string found;
        logged_.wait_for(lock, wait, [&] {
            for (size_t i = logTaken_; i < log_.size(); ++i) {
                if (log_[i].find(part) != std::string::npos) {
                    found = log_[i];
                    logTaken_ = i + 1;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::string Log() {
        std::lock_guard<std::mutex> lock(logMutex_);
        std::string all;
        for (const std::string& line : log_) all += line + "\n";
        return all;
    }

private:
    // Fills setup_ as the server would, its options finished by FinishMqttOptions as the
    // command line's are, and lays the topics out as the bridge does.
    void MakeSetup(const Broker& broker,
                   const std::function<void(serve::MqttBridge::Setup&)>& adjust) {
        setup_.options.url = broker.Url();
        setup_.options.user = mqtt_test::kUser;
        setup_.options.passwordFile = broker.PasswordFile();
        setup_.options.prefix = kPrefix;
        setup_.ports = ports_;
        setup_.listen = "127.0.0.1:8094";
        // Short waits, so that a test sees a reconnect and a port tried again soon.
        setup_.reconnectMinSeconds = 1;
        setup_.reconnectMaxSeconds = 2;
        setup_.reopenFirst = 100ms;
        setup_.reopenMost = 400ms;
        if (adjust) adjust(setup_);
        std::string error;
        EXPECT_TRUE(serve::FinishMqttOptions(&setup_.options, &error)) << error;
        topics_ = std::make_unique<const serve::mqtt::Topics>(serve::BridgeLayout(setup_));
    }
    void MakeQueue(const std::vector<serve::PortStatus>& initial) {
        queue_ = std::make_unique<serve::CallQueue>(
            link_, ports_, initial,
            [this](size_t port, serve::Outcome& outcome, const std::string& client) {
                Called(client);
                std::lock_guard<std::mutex> lock(bridgeMutex_);
                if (bridge_) bridge_->Changed(port, outcome.after);
            });
        pulses_ = std::make_unique<serve::Pulses>(*queue_);
    }
    void Called(const std::string& client) {
        if (client != "mqtt") return;
        std::lock_guard<std::mutex> lock(callsMutex_);
        ++commands_;
        called_.notify_all();
    }
    void Logged(const std::string& line) {
        if (heard_) heard_(line);
        std::lock_guard<std::mutex> lock(logMutex_);
        log_.push_back(line);
        logged_.notify_all();
    }

    static inline int alive_ = 0;
    const Broker& broker_;
    std::vector<config::Port> ports_;
    serve::MqttBridge::Setup setup_;
    std::unique_ptr<const serve::mqtt::Topics> topics_;
    const std::function<void(const std::string&)> heard_;
    std::string startError_;
    VanishingLink link_;
    std::unique_ptr<serve::CallQueue> queue_;
    std::unique_ptr<serve::Pulses> pulses_;
    std::mutex bridgeMutex_;
    std::shared_ptr<serve::MqttBridge> bridge_;
    std::mutex logMutex_;
    std::condition_variable logged_;
    std::vector<std::string> log_;
    size_t logTaken_ = 0;
    std::mutex callsMutex_;
    std::condition_variable called_;
    size_t commands_ = 0;
};

const std::vector<config::Port> kPorts = {{"COM1", "COM1", 8}, {"relays", "relays", 4}};

TEST(MqttBridge, OnConnectEveryOutputIsDiscoveredAndAvailable) {
    Broker broker;
    Bridged bridged(broker, kPorts);
    ASSERT_TRUE(bridged.AwaitOnline()) << bridged.Log();
    const serve::mqtt::Topics& topics = bridged.Topics();
    // Online comes after the documents: the broker has every one.
    Probe first(broker);
    first.Subscribe("homeassistant/#");
    for (size_t port = 0; port < kPorts.size(); ++port) {
        for (int bit = 0; bit < kPorts[port].bits; ++bit) {
            const std::string topic = topics.DiscoveryTopic(port, bit);
            ASSERT_TRUE(first.AwaitLast(topic, topics.DiscoveryDocument(port, bit))) << topic;
        }
    }
    // Subscribing afterwards: all of it was retained.
    Probe probe(broker);
    probe.Subscribe("homeassistant/#");
    probe.Subscribe(kPrefix + "/#");
    for (size_t port = 0; port < kPorts.size(); ++port) {
        for (int bit = 0; bit < kPorts[port].bits; ++bit) {
            const std::string topic = topics.DiscoveryTopic(port, bit);
            ASSERT_TRUE(probe.AwaitLast(topic, topics.DiscoveryDocument(port, bit))) << topic;
            for (const Received& m : probe.All()) {
                if (m.topic == topic) {
                    EXPECT_TRUE(m.retained) << topic;
                }
            }
            nlohmann::json parsed = nlohmann::json::parse(*probe.Last(topic));
            EXPECT_EQ(parsed["unique_id"], topics.UniqueId(port, bit));
            EXPECT_EQ(parsed["command_topic"], topics.Set(port, bit));
            EXPECT_EQ(parsed["state_topic"], topics.Output(port, bit));
            EXPECT_EQ(parsed["device"]["sw_version"], KAVRIL_VERSION);
        }
    }
    ASSERT_TRUE(probe.AwaitLast(kPrefix + "/status", "online"));
    for (size_t port = 0; port < kPorts.size(); ++port) {
        EXPECT_EQ(probe.Last(topics.PortStatus(port)), std::optional<std::string>("online"));
    }
    // No word sent yet: no state claimed.
    EXPECT_EQ(probe.Count(topics.Output(0, 0)), 0u);
}

// One command and what must follow from it. An empty stateTopic means that no state message is
// expected.
struct CommandRow {
    const char* name;
    std::string topic;  // under the prefix
    std::string payload;
    std::string device;
    int bits;
    uint32_t latched;
    std::string stateTopic;  // under the prefix
    std::string state;
};

TEST(MqttBridge, CommandsReachTheRegisterAndComeBackAsState) {
    Broker broker;
    Bridged bridged(broker, kPorts);
    ASSERT_TRUE(bridged.AwaitOnline()) << bridged.Log();
    Probe probe(broker);
    probe.Subscribe(kPrefix + "/#");
    const CommandRow rows[] = {
        {"ON lights Q1", "COM1/Q1/set", "ON", "COM1", 8, 0x01, "COM1/Q1", "ON"},
        {"ON lights Q3 beside it", "COM1/Q3/set", "ON", "COM1", 8, 0x05, "COM1/word", "5"},
        {"TOGGLE puts Q1 out", "COM1/Q1/set", "TOGGLE", "COM1", 8, 0x04, "COM1/Q1", "OFF"},
        {"TOGGLE puts Q3 out", "COM1/Q3/set", "TOGGLE", "COM1", 8, 0x00, "COM1/Q3", "OFF"},
        {"TOGGLE lights Q8", "COM1/Q8/set", "TOGGLE", "COM1", 8, 0x80, "COM1/Q8", "ON"},
        {"a word in hex", "COM1/word/set", "0xA5", "COM1", 8, 0xA5, "COM1/word", "165"},
        {"OFF puts Q8 out", "COM1/Q8/set", "OFF", "COM1", 8, 0x25, "COM1/Q8", "OFF"},
        {"OFF of a dark output", "COM1/Q2/set", "OFF", "COM1", 8, 0x25, "", ""},
        {"a word on the 4-bit port", "relays/word/set", "9", "relays", 4, 0x9, "relays/Q4", "ON"},
        {"ON on the 4-bit port", "relays/Q2/set", "ON", "relays", 4, 0xB, "relays/word", "11"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const CommandRow& row = rows[i];
        probe.Publish(kPrefix + "/" + row.topic, row.payload);
        if (row.stateTopic.empty()) {
            // Nothing new to publish: the call itself says it was made.
            ASSERT_TRUE(bridged.AwaitCommands(i + 1)) << row.name;
        } else {
            ASSERT_TRUE(probe.Await(kPrefix + "/" + row.stateTopic, row.state)) << row.name;
        }
        EXPECT_EQ(Register(row.device, row.bits), row.latched) << row.name;
    }
    EXPECT_EQ(bridged.Commands(), std::size(rows));
}

// Every output of a chain wider than 32 bits is on the broker, and its word topic carries
// the whole word, in hexadecimal of the port's width.
TEST(MqttBridge, AWidePortShowsEveryOutputAndItsWholeWord) {
    using W = kavril::Word;
    Broker broker;
    Bridged bridged(broker, {{"wide", "COM5", 64}});
    ASSERT_TRUE(bridged.AwaitOnline()) << bridged.Log();
    const serve::mqtt::Topics& topics = bridged.Topics();
    Probe probe(broker);
    probe.Subscribe("homeassistant/#");
    probe.Subscribe(kPrefix + "/#");
    ASSERT_EQ(topics.Bits(0), 64);
    for (int bit = 0; bit < 64; ++bit) {
        ASSERT_TRUE(probe.AwaitLast(topics.DiscoveryTopic(0, bit),
                                    topics.DiscoveryDocument(0, bit)))
            << bit;
    }

    // As a PUT would: Q41 and Q64, past the first 32.
    serve::Change high;
    high.whole = false;
    high.set = W::Bit(63) | W::Bit(40) | W(1);
    ASSERT_TRUE(bridged.Pulses().Change(0, high, "127.0.0.1").result.transmitted);
    ASSERT_TRUE(probe.Await(topics.Output(0, 40), "ON"));
    ASSERT_TRUE(probe.Await(topics.Output(0, 63), "ON"));
    ASSERT_TRUE(probe.Await(topics.Word(0), "0x8000010000000001"));

    probe.Publish(topics.Set(0, 39), "ON");  // Q40
    ASSERT_TRUE(probe.Await(topics.Output(0, 39), "ON")) << bridged.Log();
    ASSERT_TRUE(probe.Await(topics.Word(0), "0x8000018000000001"));
    EXPECT_EQ(sim::OutputsOf("COM5", 4), 0x80);
    probe.Publish(topics.Set(0, 63), "TOGGLE");
    ASSERT_TRUE(probe.Await(topics.Output(0, 63), "OFF"));
    EXPECT_EQ(sim::OutputsOf("COM5", 7), 0x00);
    EXPECT_EQ(bridged.Queue().Snapshot()[0].word, W::Bit(40) | W::Bit(39) | W(1));

    // A word from the broker is the whole word: the outputs past Q32 go as it says.
    probe.Publish(topics.Set(0, -1), "0x0000000200000000");
    ASSERT_TRUE(probe.Await(topics.Output(0, 0), "OFF"));
    ASSERT_TRUE(probe.Await(topics.Output(0, 33), "ON"));
    ASSERT_TRUE(probe.Await(topics.Output(0, 39), "OFF"));
    ASSERT_TRUE(probe.Await(topics.Output(0, 40), "OFF"));
    ASSERT_TRUE(probe.Await(topics.Word(0), "0x0000000200000000"));
    EXPECT_EQ(bridged.Queue().Snapshot()[0].word, W::Bit(33));
    EXPECT_EQ(sim::OutputsOf("COM5", 4), 0x02);
    EXPECT_EQ(sim::OutputsOf("COM5", 5), 0x00);

    ASSERT_EQ(bridged.Commands(), 3u);
    probe.Publish(topics.Set(0, -1), "0x10000000000000000");  // Q65
    const std::string line = bridged.AwaitLog("ignored " + topics.Set(0, -1) + ": ");
    EXPECT_NE(line.find("wider than the port's 64 bits"), std::string::npos) << line;
    EXPECT_EQ(bridged.Commands(), 3u) << "not taken to the queue";
    EXPECT_EQ(bridged.Queue().Snapshot()[0].word, W::Bit(33));
}

TEST(MqttBridge, AChangeFromAnotherClientIsPublishedOnceAfterTheRegisterHasIt) {
    Broker broker;
    Bridged bridged(broker, kPorts);
    ASSERT_TRUE(bridged.AwaitOnline()) << bridged.Log();
    Probe probe(broker);
    probe.Subscribe(kPrefix + "/#");
    const serve::mqtt::Topics& topics = bridged.Topics();
    // As a PUT would.
    ASSERT_TRUE(bridged.Pulses().Change(0, Word(0x03), "127.0.0.1").result.transmitted);
    ASSERT_TRUE(probe.Await(topics.Output(0, 1), "ON"));
    EXPECT_EQ(Register("COM1"), 0x03u);
    ASSERT_TRUE(bridged.Pulses().Change(0, Word(0x03), "127.0.0.1").result.transmitted);
    ASSERT_TRUE(bridged.Pulses().Change(0, Word(0x01), "127.0.0.1").result.transmitted);
    ASSERT_TRUE(probe.Await(topics.Output(0, 1), "OFF"));
    // The bridge publishes in the order of the calls, on one connection: once this is in,
    // whatever it said of COM1 is too.
    ASSERT_TRUE(bridged.Pulses().Change(1, Word(0x01), "127.0.0.1").result.transmitted);
    ASSERT_TRUE(probe.Await(topics.Word(1), "1"));
    EXPECT_EQ(probe.Count(topics.Output(0, 0)), 1u) << "Q1 stayed on: said once";
    EXPECT_EQ(probe.Count(topics.Output(0, 1)), 2u);
    EXPECT_EQ(probe.Count(topics.Word(0)), 2u) << "the same word again says nothing new";
}

TEST(MqttBridge, MalformedCommandsAreIgnoredWithALogLine) {
    Broker broker;
    Bridged bridged(broker, kPorts);
    ASSERT_TRUE(bridged.AwaitOnline()) << bridged.Log();
    Probe probe(broker);
    probe.Subscribe(kPrefix + "/#");
    probe.Publish(kPrefix + "/COM1/word/set", "6");
    ASSERT_TRUE(probe.Await(kPrefix + "/COM1/word", "6"));
    struct Row {
        std::string topic, payload, logged;
    } rows[] = {
        {"COM1/Q1/set", "1", "expected ON, OFF or TOGGLE"},
        {"COM1/Q1/set", "", "expected ON, OFF or TOGGLE"},
        {"COM1/Q1/set", std::string("O\0N", 3), "'O\\x00N'"},
        {"COM1/word/set", "256", "wider than the port's 8 bits"},
        {"COM1/word/set", "{\"word\": 1}", "such as 165"},
        {"COM9/Q1/set", "ON", "no port 'COM9'"},
        {"relays/Q7/set", "ON", "no output 'Q7'"},
    };
    for (const Row& row : rows) {
        probe.Publish(kPrefix + "/" + row.topic, row.payload);
        std::string line = bridged.AwaitLog("ignored " + kPrefix + "/" + row.topic + ": ");
        EXPECT_NE(line.find(row.logged), std::string::npos) << row.topic << ": " << line;
    }
    EXPECT_EQ(bridged.Commands(), 1u) << "none of them taken to the queue";
    EXPECT_EQ(Register("COM1"), 0x06u);
    probe.Publish(kPrefix + "/COM1/Q1/set", "ON");
    ASSERT_TRUE(probe.Await(kPrefix + "/COM1/word", "7")) << "commands still work afterwards";
    EXPECT_EQ(bridged.Commands(), 2u);
}

TEST(MqttBridge, ARetainedCommandIsNotAppliedAgainOnReconnect) {
    Broker broker;
    {
        Bridged bridged(broker, kPorts);
        ASSERT_TRUE(bridged.AwaitOnline()) << bridged.Log();
        Probe probe(broker);
        probe.Subscribe(kPrefix + "/#");
        // A hub misconfigured to retain its commands: applied once, as it is sent.
        probe.Publish(kPrefix + "/COM1/Q2/set", "ON", true);
        ASSERT_TRUE(probe.Await(kPrefix + "/COM1/Q2", "ON"));
        probe.Publish(kPrefix + "/COM1/Q2/set", "OFF");
        ASSERT_TRUE(probe.Await(kPrefix + "/COM1/Q2", "OFF"));
    }
    Bridged again(broker, kPorts);
    ASSERT_TRUE(again.AwaitOnline()) << again.Log();
    EXPECT_NE(again.AwaitLog("ignored the retained command on " + kPrefix + "/COM1/Q2/set"), "");
    EXPECT_EQ(Register("COM1"), 0x00u);
    EXPECT_EQ(again.Commands(), 0u);
}

TEST(MqttBridge, AWrongPasswordIsRefusedWithAClearLogLineAndHttpGoesOn) {
    Broker broker;
    Bridged bridged(broker, kPorts, [&](serve::MqttBridge::Setup& setup) {
        setup.options.passwordFile = broker.PasswordFile("not the password");
    });
    std::string line = bridged.AwaitLog("refused the connection");
    EXPECT_NE(line.find("--mqtt-password-file"), std::string::npos) << line;
    EXPECT_NE(line.find("127.0.0.1:" + std::to_string(broker.Port())), std::string::npos) << line;
    Probe probe(broker);
    probe.Subscribe(kPrefix + "/#");
    Settle(probe, kPrefix + "/settle");
    EXPECT_EQ(probe.All().size(), 1u) << "nothing of the bridge's on the broker";
    EXPECT_TRUE(bridged.Pulses().Change(0, Word(0x11), "127.0.0.1").result.transmitted);
    EXPECT_EQ(Register("COM1"), 0x11u);
}

TEST(MqttBridge, StartsAtOnceWithNoBrokerAndConnectsWhenOneComes) {
    Broker broker;
    broker.Stop();
    Bridged bridged(broker, kPorts);  // started with no broker there to wait for
    EXPECT_TRUE(bridged.Pulses().Change(1, Word(0x5), "127.0.0.1").result.transmitted);
    broker.Start();
    ASSERT_TRUE(bridged.AwaitOnline(5s)) << bridged.Log();
    Probe probe(broker);
    probe.Subscribe(kPrefix + "/#");
    EXPECT_TRUE(probe.Await(kPrefix + "/relays/word", "5")) << "the change made meanwhile";
}

TEST(MqttBridge, BrokerRestartedMidRunLosesNothingAcknowledgedAndHttpIsAnsweredMeanwhile) {
    Broker broker;
    Bridged bridged(broker, kPorts);
    ASSERT_TRUE(bridged.AwaitOnline()) << bridged.Log();
    {
        // The bridge says online after it subscribes, on the same connection: once the status
        // is in, the broker holds the subscription, and will keep it in the session it saves.
        Probe watcher(broker, "watcher");
        watcher.Subscribe(kPrefix + "/status");
        ASSERT_TRUE(watcher.AwaitLast(kPrefix + "/status", "online"));
    }
    broker.Stop();
    EXPECT_NE(bridged.AwaitLog("lost the broker"), "") << bridged.Log();
    // HTTP's changes while the broker is away: answered, publishing waits for no broker.
    for (uint32_t word = 1; word <= 20; ++word) {
        ASSERT_TRUE(bridged.Pulses().Change(0, Word(word), "127.0.0.1").result.transmitted);
    }
    broker.Start();
    {
        // Acknowledged by the broker before the bridge is back: kept in its session.
        Probe sender(broker, "sender");
        sender.Publish(kPrefix + "/relays/Q3/set", "ON");
    }
    ASSERT_TRUE(bridged.AwaitOnline(6s)) << bridged.Log();
    Probe probe(broker);
    probe.Subscribe(kPrefix + "/#");
    EXPECT_TRUE(probe.AwaitLast(kPrefix + "/COM1/word", "20"));
    EXPECT_TRUE(probe.AwaitLast(kPrefix + "/relays/Q3", "ON"));
    EXPECT_EQ(Register("relays", 4), 0x4u);
    EXPECT_TRUE(probe.AwaitLast(kPrefix + "/status", "online"));
}

TEST(MqttBridge, CommandsSentWhileTheServerWasAwayAreAppliedWhenItReturns) {
    Broker broker;
    Probe probe(broker);
    probe.Subscribe(kPrefix + "/#");
    {
        Bridged bridged(broker, kPorts);
        ASSERT_TRUE(bridged.AwaitOnline()) << bridged.Log();
        ASSERT_TRUE(probe.Await(kPrefix + "/status", "online"));
        bridged.StopBridge();
        auto offline = probe.Await(kPrefix + "/status", "offline");
        ASSERT_TRUE(offline) << "a clean stop says offline";
    }
    probe.Publish(kPrefix + "/COM1/Q4/set", "ON");
    Bridged again(broker, kPorts);
    ASSERT_TRUE(probe.Await(kPrefix + "/COM1/Q4", "ON")) << again.Log();
    EXPECT_EQ(Register("COM1"), 0x08u);
}

TEST(MqttBridge, OverTlsWithTheBrokersCaAndRefusedWithoutIt) {
    Broker broker(true);
    auto tls = [&](const std::string& ca) {
        return [&broker, ca](serve::MqttBridge::Setup& setup) {
            setup.options.url = "mqtts://localhost:" + std::to_string(broker.TlsPort());
            setup.options.caFile = ca;
        };
    };
    {
        Bridged trusted(broker, kPorts, tls(broker.Ca()));
        ASSERT_TRUE(trusted.AwaitOnline()) << trusted.Log() << broker.Log();
        Probe probe(broker);
        probe.Subscribe(kPrefix + "/#");
        probe.Publish(kPrefix + "/COM1/Q5/set", "ON");
        EXPECT_TRUE(probe.Await(kPrefix + "/COM1/Q5", "ON"));
    }
    Bridged system(broker, kPorts, tls(""));  // the system's CAs never signed the test's
    std::string line = system.AwaitLog("certificate verify failed");
    EXPECT_NE(line, "") << system.Log();
    Probe probe(broker);
    probe.Subscribe(kPrefix + "/#");
    Settle(probe, kPrefix + "/settle");
    EXPECT_EQ(probe.Last(kPrefix + "/status"), std::optional<std::string>("offline"))
        << "as the trusted one left it";
}

TEST(MqttBridge, APortThatIsGoneShowsOfflineAndComesBackOnItsOwn) {
    Broker broker;
    Bridged bridged(broker, kPorts);
    ASSERT_TRUE(bridged.AwaitOnline()) << bridged.Log();
    Probe probe(broker);
    probe.Subscribe(kPrefix + "/#");
    probe.Publish(kPrefix + "/COM1/word/set", "3");
    ASSERT_TRUE(probe.Await(kPrefix + "/COM1/word", "3"));

    bridged.Link().gone_ = true;
    probe.Publish(kPrefix + "/COM1/Q4/set", "ON");
    ASSERT_TRUE(probe.Await(kPrefix + "/COM1/status", "offline"));
    EXPECT_NE(bridged.AwaitLog(kPrefix + "/COM1/Q4/set ON: not sent: the port is gone"), "")
        << bridged.Log();
    EXPECT_EQ(probe.Count(kPrefix + "/COM1/Q4"), 1u) << "a set that was not sent says nothing new";
    EXPECT_EQ(probe.Last(kPrefix + "/relays/status"), std::optional<std::string>("online"));

    bridged.Link().gone_ = false;  // plugged in again: the bridge tries the last word
    ASSERT_TRUE(probe.Await(kPrefix + "/COM1/status", "online", 3s)) << bridged.Log();
    EXPECT_EQ(Register("COM1"), 0x03u);
    EXPECT_EQ(probe.Last(kPrefix + "/COM1/Q4"), std::optional<std::string>("OFF"));
}

// A command from the broker goes through the pulses, as a request over HTTP does: one naming
// a pulsing output ends its pulse, and the pulse it does not name goes on.
TEST(MqttBridge, ACommandNamingAPulsingOutputEndsItsPulse) {
    using W = kavril::Word;
    Broker broker;
    Bridged bridged(broker, kPorts);
    ASSERT_TRUE(bridged.AwaitOnline()) << bridged.Log();
    Probe probe(broker);
    probe.Subscribe(kPrefix + "/#");
    // Longer than the test: they end only as the commands say.
    ASSERT_TRUE(bridged.Pulse(0, 2, 60000).result.transmitted);
    ASSERT_TRUE(bridged.Pulse(0, 3, 60000).result.transmitted);
    ASSERT_EQ(bridged.Pulses().Pulsing(0), W::Bit(2) | W::Bit(3));
    probe.Publish(kPrefix + "/COM1/Q3/set", "OFF");
    ASSERT_TRUE(probe.Await(kPrefix + "/COM1/Q3", "OFF")) << bridged.Log();
    EXPECT_EQ(bridged.Pulses().Pulsing(0), W::Bit(3)) << "Q3's pulse ended, Q4's goes on";
    EXPECT_EQ(Register("COM1"), 0x08u);
}

// The last word a port is sent again once it is back goes through the pulses too, naming no
// output: a pulse that was under way on the port still ends when it would.
TEST(MqttBridge, APulseUnderWayWhileAPortWasGoneStillEndsOnceItIsBack) {
    using W = kavril::Word;
    Broker broker;
    Bridged bridged(broker, kPorts);
    ASSERT_TRUE(bridged.AwaitOnline()) << bridged.Log();
    Probe probe(broker);
    probe.Subscribe(kPrefix + "/#");
    probe.Publish(kPrefix + "/COM1/word/set", "1");
    ASSERT_TRUE(probe.Await(kPrefix + "/COM1/word", "1"));
    // Long enough to outlast the port's going and coming back.
    ASSERT_TRUE(bridged.Pulse(0, 1, 4000).result.transmitted);
    ASSERT_TRUE(probe.Await(kPrefix + "/COM1/Q2", "ON"));

    bridged.Link().gone_ = true;
    probe.Publish(kPrefix + "/COM1/Q8/set", "ON");
    ASSERT_TRUE(probe.Await(kPrefix + "/COM1/status", "offline"));
    bridged.Link().gone_ = false;
    ASSERT_TRUE(probe.Await(kPrefix + "/COM1/status", "online", 3s)) << bridged.Log();
    EXPECT_EQ(Register("COM1"), 0x03u) << "the last word, sent again";
    ASSERT_EQ(bridged.Pulses().Pulsing(0), W::Bit(1))
        << "the word sent again ended the pulse (or the port took longer than it to return)";
    ASSERT_TRUE(probe.Await(kPrefix + "/COM1/Q2", "OFF", 10s)) << bridged.Log();
    EXPECT_EQ(Register("COM1"), 0x01u);
}

TEST(MqttBridge, APortRemovedFromTheServerLosesItsEntities) {
    Broker broker;
    Probe probe(broker);
    probe.Subscribe("homeassistant/#");
    {
        Bridged bridged(broker, kPorts);
        ASSERT_TRUE(bridged.AwaitOnline()) << bridged.Log();
        ASSERT_TRUE(probe.AwaitCount(12, 5s));
    }
    const std::vector<config::Port> fewer = {kPorts[0]};
    Bridged bridged(broker, fewer);
    for (int bit = 1; bit <= 4; ++bit) {
        const std::string topic =
            "homeassistant/switch/kavril_testbox/relays_Q" + std::to_string(bit) + "/config";
        EXPECT_TRUE(probe.Await(topic, "")) << topic << "\n" << bridged.Log();
    }
    // What a hub that subscribes now is handed: COM1's eight documents only.
    Probe later(broker, "later");
    later.Subscribe("homeassistant/#");
    Settle(later, "homeassistant/settle");
    EXPECT_EQ(later.All().size(), 8u + 1u) << "COM1's documents and the probe's own message";
}

// A server of another prefix, as a second machine would run it: its own client id.
std::function<void(serve::MqttBridge::Setup&)> At(const std::string& prefix,
                                                 const std::string& listen) {
    return [prefix, listen](serve::MqttBridge::Setup& setup) {
        setup.options.prefix = prefix;
        setup.listen = listen;
    };
}

// A document each server leaves stale (a port it no longer serves), published by `probe`:
// once the server has removed it, it has handled everything the broker sent it before.
void AwaitHandled(Probe& probe, Probe& hub, const std::string& prefix) {
    const serve::mqtt::Topics gone(
        {prefix, "testbox", KAVRIL_VERSION, "homeassistant", {{"gone", "gone", 1}}});
    probe.Publish(gone.DiscoveryTopic(0, 0), gone.DiscoveryDocument(0, 0), true);
    ASSERT_TRUE(hub.Await(gone.DiscoveryTopic(0, 0), "")) << prefix << " removed its stale one";
}

// "site/a" and "site_a" make the same node, so each hears the other's documents: neither
// removes them, at connecting or as they come.
TEST(MqttBridge, PrefixesThatShareANodeKeepEachOthersEntities) {
    Broker broker;
    Probe hub(broker, "hub");
    hub.Subscribe("homeassistant/#");
    Bridged slash(broker, {{"COM1", "COM1", 8}}, At("site/a", "127.0.0.1:8101"));
    ASSERT_TRUE(slash.AwaitOnline()) << slash.Log();
    Bridged underscore(broker, {{"relays", "relays", 4}}, At("site_a", "127.0.0.1:8102"));
    ASSERT_TRUE(underscore.AwaitOnline()) << underscore.Log();
    Probe probe(broker, "stale");
    AwaitHandled(probe, hub, "site/a");
    AwaitHandled(probe, hub, "site_a");
    for (const Received& m : hub.All()) {
        if (m.topic.find("/gone_") == std::string::npos) {
            EXPECT_FALSE(m.payload.empty()) << m.topic << " removed\n"
                                            << slash.Log() << underscore.Log();
        }
    }
    Probe later(broker, "later");
    later.Subscribe("homeassistant/#");
    Settle(later, "homeassistant/settle");
    EXPECT_EQ(later.All().size(), 8u + 4u + 1u) << "both servers' documents and the probe's own";
    for (size_t bit = 0; bit < 8; ++bit) {
        EXPECT_EQ(later.Last(slash.Topics().DiscoveryTopic(0, bit)),
                  slash.Topics().DiscoveryDocument(0, bit));
    }
}

// "site_a" serving a COM1 would take over "site/a"'s COM1 entities: it refuses, naming the
// prefix that holds them, and site/a's are left as they were.
TEST(MqttBridge, AServerWhoseIdsAnotherPrefixHoldsRefusesToStart) {
    Broker broker;
    Bridged slash(broker, {{"COM1", "COM1", 8}}, At("site/a", "127.0.0.1:8101"));
    ASSERT_TRUE(slash.AwaitOnline()) << slash.Log();
    Probe hub(broker, "hub");
    hub.Subscribe("homeassistant/#");
    hub.Subscribe("site_a/#");
    // What the hub is handed, less the markers a connecting server sends itself.
    auto published = [&hub] {
        size_t count = 0;
        for (const Received& m : hub.All()) count += m.topic != "site_a/server/marker";
        return count;
    };
    Settle(hub, "homeassistant/settle");
    const size_t before = published();
    Bridged underscore(broker, {{"COM1", "COM7", 8}, {"relays", "relays", 4}},
                       At("site_a", "127.0.0.1:8102"), Bridged::Expect::kRefused);
    const std::string& error = underscore.StartError();
    EXPECT_NE(error.find("'site_a_COM1_Q"), std::string::npos) << error;
    EXPECT_NE(error.find("(and 7 more"), std::string::npos) << error;
    EXPECT_NE(error.find("prefix 'site/a'"), std::string::npos) << error;
    EXPECT_NE(error.find("another --mqtt-prefix"), std::string::npos) << error;
    Settle(hub, "homeassistant/settle");
    EXPECT_EQ(published(), before + 1) << "nothing published by the one that refused";
    // site/a still answers its own.
    Probe sender(broker, "sender");
    sender.Publish(slash.Topics().Set(0, 0), "ON");
    ASSERT_TRUE(slash.AwaitCommands(1)) << slash.Log();
    EXPECT_EQ(Register("COM1"), 0x01u);
}

// A server on kPrefix, as another machine (or another process here) would run it, with the
// shortest keepalive and no lateness allowed the broker, so that a will is waited for briefly.
std::function<void(serve::MqttBridge::Setup&)> Also(const std::string& listen,
                                                   const std::string& run) {
    return [listen, run](serve::MqttBridge::Setup& setup) {
        setup.listen = listen;
        setup.run = run;
        setup.keepAliveSeconds = 5;
        setup.willLate = 0ms;
    };
}

// The client id the fixture's servers have by default (setup.listen 127.0.0.1:8094).
std::string OwnClientId() {
    return serve::MqttClientId(serve::MachineName(), "127.0.0.1:8094");
}

// Two servers on one prefix would both take each command, and the second's will would say
// offline for the first: the second waits out the first's will, finds it still online and
// refuses, naming it, and leaves without a word on the prefix.
TEST(MqttBridge, ASecondServerOnAPrefixRefusesWhileTheFirstIsOnline) {
    Broker broker;
    Bridged first(broker, kPorts, Also("127.0.0.1:8094", "first-run"));
    ASSERT_TRUE(first.AwaitOnline()) << first.Log();
    Probe probe(broker, "watcher");
    probe.Subscribe(kPrefix + "/#");
    auto second = std::make_unique<Bridged>(broker, std::vector<config::Port>{{"COM1", "COM7", 8}},
                                            Also("127.0.0.1:8102", "second-run"),
                                            Bridged::Expect::kRefused);
    const std::string error = second->StartError();
    EXPECT_NE(error.find("client id " + OwnClientId() + ", run first-run, on " +
                         serve::MachineName() + ", online since "),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("own --mqtt-prefix"), std::string::npos) << error;
    EXPECT_NE(second->Log().find("waiting 7.5 s for its will"), std::string::npos)
        << second->Log();

    probe.Publish(kPrefix + "/COM1/Q1/set", "ON");
    ASSERT_TRUE(probe.Await(kPrefix + "/COM1/Q1", "ON")) << first.Log();
    Settle(probe, kPrefix + "/settle");
    second.reset();  // as its process ends
    Settle(probe, kPrefix + "/settle");
    EXPECT_EQ(Register("COM1"), 0x01u);
    EXPECT_EQ(Register("COM7"), 0x00u) << "the command drove one register";
    for (const Received& m : probe.All()) {
        EXPECT_FALSE(m.topic == kPrefix + "/status" && m.payload != "online")
            << "the first's status said " << m.payload;
    }
    const std::optional<std::string> identity = probe.Last(kPrefix + "/server");
    ASSERT_TRUE(identity);
    EXPECT_NE(identity->find("\"client_id\":\"" + OwnClientId() + "\""), std::string::npos)
        << "still the first's: " << *identity;
}

// What a server finds on PREFIX/status and PREFIX/server as it starts, left by a `holder`
// with a will on the status, as a server's connection has.
TEST(MqttBridge, AnOnlineLeftOnThePrefixIsWaitedForAndRefusedOnlyWhileAnotherServerHoldsIt) {
    enum class Holder { kLeft, kDies, kLives };
    const std::string other = serve::MqttClientId("othermachine", "127.0.0.1:8094");
    struct Row {
        const char* name;
        std::string clientId;  // in the identity; empty: none published
        Holder holder;
        bool starts;
        bool waits;
        std::string said;  // in the refusal
    } rows[] = {
        {"its own client id, as after a crash", OwnClientId(), Holder::kLeft, true, false, ""},
        {"another that dies meanwhile: its will comes", other, Holder::kDies, true, true, ""},
        {"another that is connected", other, Holder::kLives, false, true,
         "client id " + other + ", run r1, on othermachine, online since 2030-01-02T03:04:05.678Z"},
        {"one that says not who it is", "", Holder::kLives, false, true, "says not who it is"},
    };
    for (const Row& row : rows) {
        Broker broker;
        auto holder = std::make_unique<Probe>(broker, "holder",
                                              mqtt_test::Will{kPrefix + "/status", "offline"});
        if (!row.clientId.empty()) {
            serve::mqtt::ServerIdentity identity{row.clientId,  "r1", "othermachine",
                                                 "0.9",         1,    "2030-01-02T03:04:05.678Z"};
            holder->Publish(kPrefix + "/server", serve::mqtt::IdentityPayload(identity), true);
        }
        holder->Publish(kPrefix + "/status", "online", true);
        if (row.holder == Holder::kLeft) holder.reset();  // a clean DISCONNECT: no will
        auto dies = [&](const std::string& line) {
            if (row.holder == Holder::kDies && line.find("for its will") != std::string::npos) {
                holder->Drop();
            }
        };
        Bridged bridged(broker, kPorts, Also("127.0.0.1:8094", "mine"),
                        row.starts ? Bridged::Expect::kStarted : Bridged::Expect::kRefused, dies);
        EXPECT_EQ(bridged.Log().find("for its will") != std::string::npos, row.waits)
            << row.name << "\n" << bridged.Log();
        if (row.starts) {
            EXPECT_TRUE(bridged.AwaitOnline()) << row.name << "\n" << bridged.Log();
        } else {
            EXPECT_NE(bridged.StartError().find(row.said), std::string::npos)
                << row.name << ": " << bridged.StartError();
        }
    }
}

// A server already online hears another come onto its prefix: the later of the two steps off
// the broker (its HTTP goes on), the earlier says who it is again and stays.
TEST(MqttBridge, OfTwoServersThatMeetOnAPrefixTheLaterStepsOff) {
    struct Row {
        const char* name;
        std::string since;  // the other's
        bool stepsOff;
    } rows[] = {
        {"the other came first", "2000-01-01T00:00:00.000Z", true},
        {"the other came later", "2999-01-01T00:00:00.000Z", false},
        {"the other gives no time", "", false},
    };
    for (const Row& row : rows) {
        Broker broker;
        Bridged bridged(broker, kPorts);
        ASSERT_TRUE(bridged.AwaitOnline()) << bridged.Log();
        Probe probe(broker, "other");
        probe.Subscribe(kPrefix + "/server");
        ASSERT_TRUE(probe.Await([](const Received& m) { return m.retained; }));
        const serve::mqtt::ServerIdentity other{"kavril-elsewhere-127.0.0.1:8094", "r2",
                                                "elsewhere", "0.9", 30, row.since};
        probe.Publish(kPrefix + "/server", serve::mqtt::IdentityPayload(other), true);
        if (row.stepsOff) {
            const std::string line = bridged.AwaitLog("left the broker");
            EXPECT_NE(line.find("client id kavril-elsewhere-127.0.0.1:8094, run r2"),
                      std::string::npos)
                << row.name << ": " << line;
            // HTTP's changes still go out; the broker hears nothing of them.
            EXPECT_TRUE(bridged.Pulses().Change(0, Word(0x3), "127.0.0.1").result.transmitted);
            probe.Subscribe(kPrefix + "/COM1/word");
            probe.Subscribe(kPrefix + "/settle");
            Settle(probe, kPrefix + "/settle");
            EXPECT_EQ(probe.Count(kPrefix + "/COM1/word"), 0u) << row.name;
        } else {
            // Said again, so the prefix's identity stays the one that serves it.
            auto again = probe.Await([](const Received& m) {
                return m.payload.find(OwnClientId()) != std::string::npos;
            });
            EXPECT_TRUE(again) << row.name << "\n" << bridged.Log();
            EXPECT_NE(bridged.AwaitLog("it steps off"), "") << row.name;
            probe.Publish(kPrefix + "/COM1/Q2/set", "ON");
            EXPECT_TRUE(bridged.AwaitCommands(1)) << row.name << ": still serving";
        }
    }
}

// An offline on the status that is not this server's (the will of one that died while
// waiting to come on, or an older version's) is answered with online: hubs read it alone.
TEST(MqttBridge, AnotherClientsOfflineOnTheStatusIsAnsweredWithOnline) {
    Broker broker;
    Bridged bridged(broker, kPorts);
    ASSERT_TRUE(bridged.AwaitOnline()) << bridged.Log();
    Probe probe(broker, "will");
    probe.Subscribe(kPrefix + "/status");
    probe.Publish(kPrefix + "/status", "offline", true);
    ASSERT_TRUE(probe.Await(kPrefix + "/status", "offline"));
    EXPECT_TRUE(probe.AwaitLast(kPrefix + "/status", "online")) << bridged.Log();
    EXPECT_NE(bridged.AwaitLog("said online again"), "");
}

// How often the broker took a connection from this client id.
size_t Connections(const Broker& broker, const std::string& clientId) {
    const std::string log = broker.Log();
    const std::string said = " as " + clientId + " (";
    size_t count = 0;
    for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) {
        ++count;
    }
    return count;
}

// A SIGHUP whose config changes only the ports: the same connection serves the new ones (no
// entity goes unavailable), the gone port's entities are removed, and what did not change is
// not published again.
TEST(MqttBridge, AReloadWithTheSameBrokerKeepsTheConnectionAndServesTheNewPorts) {
    Broker broker;
    Bridged bridged(broker, kPorts);
    ASSERT_TRUE(bridged.AwaitOnline()) << bridged.Log();
    ASSERT_TRUE(bridged.Pulses().Change(0, Word(0x05), "127.0.0.1").result.transmitted);
    Probe hub(broker, "hub");
    hub.Subscribe("homeassistant/#");
    hub.Subscribe(kPrefix + "/#");
    ASSERT_TRUE(hub.AwaitLast(kPrefix + "/COM1/word", "5"));
    Settle(hub, kPrefix + "/settle");
    const size_t before = hub.All().size();
    serve::MqttBridge* const kept = bridged.Bridge();

    const std::vector<config::Port> next = {kPorts[0], {"fan", "fan", 2}};
    EXPECT_EQ(bridged.Reload(next), kept) << "the same bridge";
    const serve::mqtt::Topics& topics = bridged.Topics();
    for (int bit = 0; bit < 2; ++bit) {
        EXPECT_TRUE(hub.AwaitLast(topics.DiscoveryTopic(1, bit), topics.DiscoveryDocument(1, bit)))
            << bit;
    }
    EXPECT_TRUE(hub.AwaitLast(kPrefix + "/fan/status", "online"));
    for (int bit = 1; bit <= 4; ++bit) {
        const std::string gone = "homeassistant/switch/kavril_testbox/relays_Q" +
                                 std::to_string(bit) + "/config";
        EXPECT_TRUE(hub.AwaitLast(gone, "")) << gone;
        EXPECT_TRUE(hub.AwaitLast(kPrefix + "/relays/Q" + std::to_string(bit), ""));
    }
    EXPECT_TRUE(hub.AwaitLast(kPrefix + "/relays/status", ""));
    // The new port through the new queue, and the kept one's word carried over.
    hub.Publish(kPrefix + "/fan/Q2/set", "ON");
    ASSERT_TRUE(hub.Await(kPrefix + "/fan/word", "2")) << bridged.Log();
    EXPECT_EQ(Register("fan", 2), 0x2u);
    hub.Publish(kPrefix + "/COM1/Q2/set", "TOGGLE");
    ASSERT_TRUE(hub.Await(kPrefix + "/COM1/word", "7")) << bridged.Log();

    Settle(hub, kPrefix + "/settle");
    std::vector<std::string> since;
    const std::vector<Received> all = hub.All();
    for (size_t i = before; i < all.size(); ++i) since.push_back(all[i].topic);
    for (const std::string& topic : since) {
        EXPECT_NE(topic, kPrefix + "/status") << "the server's availability is not said again";
        EXPECT_EQ(topic.find("/COM1_"), std::string::npos) << topic << " published again";
    }
    EXPECT_EQ(Connections(broker, OwnClientId()), 1u) << broker.Log();
    EXPECT_EQ(bridged.Log().find("connected to"), bridged.Log().rfind("connected to"))
        << bridged.Log();
}

// Anything about the broker that changes makes a new connection, the old one saying offline
// first; the same settings keep it.
TEST(MqttBridge, AReloadThatChangesTheBrokerConnectsAnew) {
    struct Row {
        const char* name;
        std::function<void(serve::MqttBridge::Setup&, const Broker&)> change;
        bool keeps;
    } rows[] = {
        {"nothing", [](auto&, const Broker&) {}, true},
        {"the password in the same file",
         [](auto& setup, const Broker&) {
             server_test::WriteFile(setup.options.passwordFile, "another password\n");
         },
         false},
        {"another password file",
         [](auto& setup, const Broker& broker) { setup.options.passwordFile = broker.PasswordFile(); },
         false},
        {"another prefix", [](auto& setup, const Broker&) { setup.options.prefix = "kavril/other"; },
         false},
        {"another listen address in the client id",
         [](auto& setup, const Broker&) { setup.listen = "127.0.0.1:8095"; }, false},
    };
    for (const Row& row : rows) {
        Broker broker;
        Bridged bridged(broker, kPorts);
        ASSERT_TRUE(bridged.AwaitOnline()) << bridged.Log();
        Probe hub(broker, "hub");
        hub.Subscribe(kPrefix + "/status");
        serve::MqttBridge* const before = bridged.Bridge();
        serve::MqttBridge* const after = bridged.Reload(
            kPorts, [&](serve::MqttBridge::Setup& setup) { row.change(setup, broker); });
        EXPECT_EQ(after == before, row.keeps) << row.name;
        if (!row.keeps) {
            EXPECT_TRUE(hub.Await(kPrefix + "/status", "offline")) << row.name;
        }
    }
}

}  // namespace
