// The bridge's plain data: where each port and output lives, what a payload asks, the change
// it makes, what a change publishes, and the Home Assistant documents, field by field.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mqtt_options.h"
#include "mqtt_topics.h"
#include "serve_options.h"

namespace {

using serve::mqtt::Command;
using serve::mqtt::Message;
using serve::mqtt::Parsed;
using serve::mqtt::Topics;

serve::mqtt::Layout Workshop() {
    serve::mqtt::Layout layout;
    layout.prefix = "kavril/workshop";
    layout.machine = "workshop";
    layout.version = "1.2.3";
    layout.ports = {{"COM1", "COM1", 8}, {"relays", "/dev/serial/by-id/relays", 4}};
    return layout;
}

TEST(MqttTopics, EveryTopicOfAPortAndItsOutputs) {
    const Topics topics(Workshop());
    struct Row {
        std::string got, expected;
    } rows[] = {
        {topics.Status(), "kavril/workshop/status"},
        {topics.PortStatus(1), "kavril/workshop/relays/status"},
        {topics.Output(0, 0), "kavril/workshop/COM1/Q1"},
        {topics.Output(1, 3), "kavril/workshop/relays/Q4"},
        {topics.Set(0, 7), "kavril/workshop/COM1/Q8/set"},
        {topics.Word(1), "kavril/workshop/relays/word"},
        {topics.Set(1, -1), "kavril/workshop/relays/word/set"},
        {topics.CommandFilter(), "kavril/workshop/+/+/set"},
        {topics.DiscoveryFilter(), "homeassistant/switch/kavril_workshop/+/config"},
        {topics.DiscoveryTopic(1, 0), "homeassistant/switch/kavril_workshop/relays_Q1/config"},
        {topics.UniqueId(0, 2), "kavril_workshop_COM1_Q3"},
        {topics.UniqueIdOf(topics.DiscoveryTopic(0, 2)), "kavril_workshop_COM1_Q3"},
        {topics.UniqueIdOf("homeassistant/switch/kavril_workshop/x/y/config"), ""},
        {topics.Marker(), "kavril/workshop/server/marker"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.got, row.expected);
}

struct ParseRow {
    const char* name;
    std::string topic;
    std::string payload;
    Parsed parsed;
    size_t port;
    int bit;
    Command::Kind kind;
    kavril::Word word;
    const char* why;  // a part of the reason for the log
};

TEST(MqttTopics, CommandPayloads) {
    const Topics topics(Workshop());
    const std::string p = "kavril/workshop/";
    using K = Command::Kind;
    const ParseRow rows[] = {
        {"ON switches an output on", p + "COM1/Q1/set", "ON", Parsed::kCommand, 0, 0, K::kOn, 0, ""},
        {"OFF in any case", p + "COM1/Q8/set", "off", Parsed::kCommand, 0, 7, K::kOff, 0, ""},
        {"TOGGLE with blanks around", p + "relays/Q4/set", " TOGGLE\n", Parsed::kCommand, 1, 3,
         K::kToggle, 0, ""},
        {"a word in decimal", p + "COM1/word/set", "165", Parsed::kCommand, 0, -1, K::kWord, 165, ""},
        {"a word in hex", p + "COM1/word/set", "0xA5", Parsed::kCommand, 0, -1, K::kWord, 165, ""},
        {"all of a 4-bit port", p + "relays/word/set", "15", Parsed::kCommand, 1, -1, K::kWord, 15,
         ""},
        {"a number is no output payload", p + "COM1/Q1/set", "1", Parsed::kMalformed, 0, 0, K::kOn,
         0, "expected ON, OFF or TOGGLE"},
        {"an empty payload", p + "COM1/Q1/set", "", Parsed::kMalformed, 0, 0, K::kOn, 0,
         "expected ON, OFF or TOGGLE"},
        {"ON with a control byte, shown escaped", p + "COM1/Q1/set", "\x01ON", Parsed::kMalformed,
         0, 0, K::kOn, 0, "'\\x01ON'"},
        {"a word wider than 4 bits", p + "relays/word/set", "16", Parsed::kMalformed, 0, 0, K::kOn,
         0, "wider than the port's 4 bits"},
        {"a word wider than 8 bits", p + "COM1/word/set", "0x100", Parsed::kMalformed, 0, 0,
         K::kOn, 0, "wider"},
        {"half a number", p + "COM1/word/set", "12abc", Parsed::kMalformed, 0, 0, K::kOn, 0,
         "such as 165"},
        {"a negative word", p + "COM1/word/set", "-1", Parsed::kMalformed, 0, 0, K::kOn, 0,
         "such as 165"},
        {"a word past 32 bits", p + "COM1/word/set", "99999999999", Parsed::kMalformed, 0, 0,
         K::kOn, 0, "wider than the port's 8 bits"},
        {"ON as a word", p + "COM1/word/set", "ON", Parsed::kMalformed, 0, 0, K::kOn, 0,
         "such as 165"},
        {"a port not served", p + "COM9/Q1/set", "ON", Parsed::kMalformed, 0, 0, K::kOn, 0,
         "no port 'COM9'"},
        {"an output the port lacks", p + "relays/Q5/set", "ON", Parsed::kMalformed, 0, 0, K::kOn,
         0, "no output 'Q5'"},
        {"a long payload", p + "COM1/Q1/set", std::string(100, 'O'), Parsed::kMalformed, 0, 0,
         K::kOn, 0, "100 bytes"},
        {"a state topic is no command", p + "COM1/Q1", "ON", Parsed::kNotACommand, 0, 0, K::kOn, 0,
         ""},
        {"another prefix", "kavril/other/COM1/Q1/set", "ON", Parsed::kNotACommand, 0, 0, K::kOn, 0,
         ""},
        {"a level too many", p + "COM1/Q1/x/set", "ON", Parsed::kNotACommand, 0, 0, K::kOn, 0, ""},
    };
    for (const ParseRow& row : rows) {
        Command command;
        std::string why;
        EXPECT_EQ(topics.ParseCommand(row.topic, row.payload, &command, &why), row.parsed)
            << row.name;
        if (row.parsed == Parsed::kCommand) {
            EXPECT_EQ(command.port, row.port) << row.name;
            EXPECT_EQ(command.bit, row.bit) << row.name;
            EXPECT_EQ(command.kind, row.kind) << row.name;
            EXPECT_EQ(command.word, row.word) << row.name;
        } else {
            EXPECT_NE(why.find(row.why), std::string::npos) << row.name << ": " << why;
        }
    }
}

TEST(MqttTopics, TheChangeACommandAsks) {
    using K = Command::Kind;
    using W = kavril::Word;
    struct Row {
        const char* name;
        Command command;
        std::optional<kavril::Word> last;
        serve::Change change;
    } rows[] = {
        {"ON sets its bit only", {0, 2, K::kOn, 0}, 0x01, {false, 0, 0x04, 0}},
        {"OFF clears its bit only", {0, 0, K::kOff, 0}, 0xFF, {false, 0, 0, 0x01}},
        {"TOGGLE of a lit output clears it", {0, 1, K::kToggle, 0}, 0x02, {false, 0, 0, 0x02}},
        {"TOGGLE of a dark output sets it", {0, 1, K::kToggle, 0}, 0x05, {false, 0, 0x02, 0}},
        {"TOGGLE before any word sets it", {0, 7, K::kToggle, 0}, std::nullopt, {false, 0, 0x80, 0}},
        {"a word is sent whole", {0, -1, K::kWord, 0xA5}, 0x0F, {true, 0xA5, 0, 0}},
        {"ON of Q41 sets bit 40 only", {0, 40, K::kOn, 0}, 0x01, {false, 0, W::Bit(40), 0}},
        {"TOGGLE of a lit Q4096 clears it", {0, 4095, K::kToggle, 0}, W::Bit(4095) | W(1),
         {false, 0, 0, W::Bit(4095)}},
        {"TOGGLE of a dark Q33 sets it", {0, 32, K::kToggle, 0}, W(0xFFFFFFFFu),
         {false, 0, W::Bit(32), 0}},
        {"a 4096-bit word is sent whole", {0, -1, K::kWord, W::Ones(4096)}, 0,
         {true, W::Ones(4096), 0, 0}},
    };
    for (const Row& row : rows) {
        serve::Change change = serve::mqtt::ChangeFor(row.command, row.last);
        EXPECT_EQ(change.whole, row.change.whole) << row.name;
        EXPECT_EQ(change.word, row.change.word) << row.name;
        EXPECT_EQ(change.set, row.change.set) << row.name;
        EXPECT_EQ(change.clear, row.change.clear) << row.name;
    }
}

std::vector<std::string> Lines(const std::vector<Message>& messages) {
    std::vector<std::string> lines;
    for (const Message& m : messages) {
        lines.push_back(m.topic + " " + m.payload + (m.retain ? " retained" : ""));
    }
    return lines;
}

TEST(MqttTopics, AChangePublishesWhatChangedOnce) {
    const Topics topics(Workshop());
    const std::string p = "kavril/workshop/relays/";
    EXPECT_EQ(Lines(topics.States(1, std::nullopt, 0x5)),
              (std::vector<std::string>{p + "Q1 ON retained", p + "Q2 OFF retained",
                                        p + "Q3 ON retained", p + "Q4 OFF retained",
                                        p + "word 5 retained"}));
    EXPECT_EQ(Lines(topics.States(1, 0x5, 0x7)),
              (std::vector<std::string>{p + "Q2 ON retained", p + "word 7 retained"}));
    EXPECT_TRUE(topics.States(1, 0x7, 0x7).empty()) << "the same word again publishes nothing";
}

serve::mqtt::Layout OfEveryWidth() {
    serve::mqtt::Layout layout = Workshop();
    layout.ports = {{"p8", "COM1", 8},   {"p32", "COM2", 32},     {"p33", "COM3", 33},
                    {"p64", "COM4", 64}, {"p4096", "COM5", 4096}};
    return layout;
}
enum { kP8, kP32, kP33, kP64, kP4096 };

// What the word topic says: decimal up to 32 bits as before, hex of the port's width above,
// and `set` takes back what the state says.
TEST(MqttTopics, TheWordTopicsPayloadAtEveryWidthAndBack) {
    using W = kavril::Word;
    const Topics topics(OfEveryWidth());
    struct Row {
        const char* name;
        size_t port;
        W word;
        std::string payload;
    } rows[] = {
        {"8 bits in decimal", kP8, 0xA5, "165"},
        {"8 bits, none on", kP8, 0, "0"},
        {"32 bits all on, still decimal", kP32, 0xFFFFFFFFu, "4294967295"},
        {"33 bits in hex of the port's width", kP33, W::Bit(32) | W(1), "0x100000001"},
        {"33 bits, none on, every digit kept", kP33, 0, "0x000000000"},
        {"64 bits with Q40 and Q64", kP64, W::Bit(63) | W::Bit(39), "0x8000008000000000"},
        {"4096 bits with Q4096 and Q1", kP4096, W::Bit(4095) | W(1),
         "0x8" + std::string(1022, '0') + "1"},
        {"4096 bits all on", kP4096, W::Ones(4096), "0x" + std::string(1024, 'F')},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(topics.WordPayload(row.port, row.word), row.payload) << row.name;
        const std::vector<Message> states = topics.States(row.port, std::nullopt, row.word);
        ASSERT_EQ(states.size(), static_cast<size_t>(topics.Bits(row.port)) + 1) << row.name;
        EXPECT_EQ(states.back().topic, topics.Word(row.port)) << row.name;
        EXPECT_EQ(states.back().payload, row.payload) << row.name;
        Command command;
        std::string why;
        ASSERT_EQ(topics.ParseCommand(topics.Set(row.port, -1), row.payload, &command, &why),
                  Parsed::kCommand)
            << row.name << ": " << why;
        EXPECT_EQ(command.word, row.word) << row.name;
    }
}

kavril::Word Above64(uint64_t bits) {
    kavril::Word word;
    for (int i = 0; i < 64; ++i) {
        if ((bits >> i) & 1) word |= kavril::Word::Bit(64 + i);
    }
    return word;
}

TEST(MqttTopics, WordsFromTheBrokerAtEveryWidth) {
    using W = kavril::Word;
    const Topics topics(OfEveryWidth());
    struct Row {
        const char* name;
        size_t port;
        std::string payload;
        std::optional<W> word;  // none: refused
        const char* why;
    } rows[] = {
        {"decimal on a wide port", kP64, "1099511627776", W::Bit(40), ""},
        {"decimal up to 64 bits", kP4096, "18446744073709551615", W::Ones(64), ""},
        {"short hex on a wide port", kP64, "0x1", W(1), ""},
        {"hex with leading zeros past the width", kP33, "0x0000000000000001", W(1), ""},
        {"80 bits of lower-case hex with blanks", kP4096, " 0xdead0000beef0000cafe\n",
         W(0xBEEF0000CAFEull) | Above64(0xDEAD), ""},
        {"Q4096 alone", kP4096, "0x8" + std::string(1023, '0'), W::Bit(4095), ""},
        {"a 33-bit decimal on a 32-bit port", kP32, "4294967296", std::nullopt,
         "wider than the port's 32 bits"},
        {"a bit past Q33", kP33, "0x200000000", std::nullopt, "wider than the port's 33 bits"},
        {"65 bits on a 64-bit port", kP64, "0x10000000000000000", std::nullopt,
         "wider than the port's 64 bits"},
        {"4097 bits on a 4096-bit port", kP4096, "0x1" + std::string(1024, '0'), std::nullopt,
         "wider than the port's 4096 bits"},
        {"decimal past 64 bits", kP4096, "18446744073709551616", std::nullopt,
         "0x and its hexadecimal digits"},
        {"hex without digits", kP64, "0x", std::nullopt, "such as 165"},
        {"a letter that is no hex digit", kP64, "0x12G4", std::nullopt, "such as 165"},
        {"a payload past the longest word", kP4096, "0x" + std::string(1100, '0'), std::nullopt,
         "1102 bytes"},
    };
    for (const Row& row : rows) {
        Command command;
        std::string why;
        const Parsed parsed = topics.ParseCommand(topics.Set(row.port, -1), row.payload, &command,
                                                  &why);
        if (row.word) {
            ASSERT_EQ(parsed, Parsed::kCommand) << row.name << ": " << why;
            EXPECT_EQ(command.kind, Command::Kind::kWord) << row.name;
            EXPECT_EQ(command.word, *row.word) << row.name;
        } else {
            EXPECT_EQ(parsed, Parsed::kMalformed) << row.name;
            EXPECT_NE(why.find(row.why), std::string::npos) << row.name << ": " << why;
        }
    }
}

TEST(MqttTopics, EveryOutputOfA4096BitPortIsOnTheBroker) {
    using W = kavril::Word;
    serve::mqtt::Layout layout = Workshop();
    layout.ports = {{"big", "COM5", 4096}};
    std::string error;
    ASSERT_TRUE(Topics::Check(layout, &error)) << error;
    const Topics topics(layout);
    EXPECT_EQ(topics.Bits(0), 4096);
    EXPECT_EQ(topics.Output(0, 4095), "kavril/workshop/big/Q4096");
    Command command;
    std::string why;
    ASSERT_EQ(topics.ParseCommand("kavril/workshop/big/Q4096/set", "ON", &command, &why),
              Parsed::kCommand);
    EXPECT_EQ(command.bit, 4095);
    EXPECT_EQ(topics.ParseCommand("kavril/workshop/big/Q4097/set", "ON", &command, &why),
              Parsed::kMalformed);
    EXPECT_NE(why.find("no output 'Q4097'"), std::string::npos) << why;

    EXPECT_EQ(Lines(topics.States(0, W::Bit(40), W::Bit(40) | W::Bit(4095))),
              (std::vector<std::string>{
                  "kavril/workshop/big/Q4096 ON retained",
                  "kavril/workshop/big/word 0x8" + std::string(1012, '0') + "1" +
                      std::string(10, '0') + " retained"}));

    const std::vector<Message> documents = topics.Documents();
    ASSERT_EQ(documents.size(), 4096u);
    std::set<std::string> ids;
    for (const Message& m : documents) {
        ids.insert(nlohmann::json::parse(m.payload)["unique_id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 4096u);
    nlohmann::json last = nlohmann::json::parse(documents.back().payload);
    EXPECT_EQ(last["name"], "Q4096");
    EXPECT_EQ(last["command_topic"], "kavril/workshop/big/Q4096/set");
    EXPECT_EQ(last["device"]["model"], "CD4094 chain, 4096 outputs");
    EXPECT_EQ(documents.back().topic, "homeassistant/switch/kavril_workshop/big_Q4096/config");
}

// What the bridge publishes on connecting: Documents(), then Current().
TEST(MqttTopics, AConnectionPublishesDocumentsThenStatesThenAvailability) {
    const Topics topics(Workshop());
    std::vector<Message> all = topics.Documents();
    const std::vector<Message> current = topics.Current({0x81, std::nullopt}, {true, false});
    all.insert(all.end(), current.begin(), current.end());
    ASSERT_EQ(all.size(), 12u + 9u + 2u + 1u);
    for (size_t i = 0; i < 12; ++i) EXPECT_NE(all[i].topic.find("/config"), std::string::npos);
    for (const Message& m : all) EXPECT_TRUE(m.retain) << m.topic;
    EXPECT_EQ(all[12].topic, "kavril/workshop/COM1/Q1");
    EXPECT_EQ(all[12].payload, "ON");
    EXPECT_EQ(all[20].topic + " " + all[20].payload, "kavril/workshop/COM1/word 129");
    EXPECT_EQ(all[21].topic + " " + all[21].payload, "kavril/workshop/COM1/status online");
    // No word yet for relays: its outputs stay unknown rather than claim OFF.
    EXPECT_EQ(all[22].topic + " " + all[22].payload, "kavril/workshop/relays/status offline");
    EXPECT_EQ(all[23].topic + " " + all[23].payload, "kavril/workshop/status online");
}

TEST(MqttTopics, DiscoveryDocumentFieldByField) {
    const Topics topics(Workshop());
    nlohmann::json doc = nlohmann::json::parse(topics.DiscoveryDocument(1, 2));
    EXPECT_EQ(doc["unique_id"], "kavril_workshop_relays_Q3");
    EXPECT_EQ(doc["name"], "Q3");
    EXPECT_EQ(doc["command_topic"], "kavril/workshop/relays/Q3/set");
    EXPECT_EQ(doc["state_topic"], "kavril/workshop/relays/Q3");
    ASSERT_EQ(doc["availability"].size(), 2u);
    EXPECT_EQ(doc["availability"][0]["topic"], "kavril/workshop/status");
    EXPECT_EQ(doc["availability"][1]["topic"], "kavril/workshop/relays/status");
    EXPECT_EQ(doc["availability_mode"], "all");
    EXPECT_EQ(doc["payload_available"], "online");
    EXPECT_EQ(doc["payload_not_available"], "offline");
    EXPECT_EQ(doc["payload_on"], "ON");
    EXPECT_EQ(doc["payload_off"], "OFF");
    EXPECT_EQ(doc["state_on"], "ON");
    EXPECT_EQ(doc["state_off"], "OFF");
    EXPECT_EQ(doc["qos"], 1);
    EXPECT_EQ(doc["retain"], false);
    EXPECT_EQ(doc["optimistic"], false);
    EXPECT_EQ(doc["device"]["identifiers"], nlohmann::json::array({"kavril_workshop_relays"}));
    EXPECT_EQ(doc["device"]["name"], "relays on workshop");
    EXPECT_EQ(doc["device"]["model"], "CD4094 chain, 4 outputs");
    EXPECT_EQ(doc["device"]["sw_version"], "1.2.3");
    EXPECT_EQ(doc["origin"]["sw_version"], "1.2.3");
}

TEST(MqttTopics, OneDevicePerPortAndAUniqueIdPerOutput) {
    const Topics topics(Workshop());
    std::set<std::string> ids, topicsSeen, devices;
    for (size_t port = 0; port < topics.Ports(); ++port) {
        std::set<std::string> ofPort;
        for (int bit = 0; bit < topics.Bits(port); ++bit) {
            nlohmann::json doc = nlohmann::json::parse(topics.DiscoveryDocument(port, bit));
            ids.insert(doc["unique_id"].get<std::string>());
            topicsSeen.insert(topics.DiscoveryTopic(port, bit));
            ofPort.insert(doc["device"].dump());
        }
        EXPECT_EQ(ofPort.size(), 1u) << "every output of a port names the same device";
        devices.insert(*ofPort.begin());
    }
    EXPECT_EQ(ids.size(), 12u);
    EXPECT_EQ(topicsSeen.size(), 12u);
    EXPECT_EQ(devices.size(), 2u);
}

TEST(MqttTopics, LayoutsThatCannotBeTopicsAreRefused) {
    struct Row {
        const char* name;
        std::function<void(serve::mqtt::Layout&)> change;
        const char* message;
    } rows[] = {
        {"an empty prefix", [](auto& l) { l.prefix = ""; }, "prefix ''"},
        {"a prefix with a leading slash", [](auto& l) { l.prefix = "/kavril"; }, "either end"},
        {"a prefix with a trailing slash", [](auto& l) { l.prefix = "kavril/"; }, "either end"},
        {"a prefix with a wildcard", [](auto& l) { l.prefix = "kavril/+/x"; }, "'+', '#'"},
        {"a prefix with an empty level", [](auto& l) { l.prefix = "kavril//x"; }, "empty level"},
        {"a system prefix", [](auto& l) { l.prefix = "$SYS/x"; }, "'$'"},
        {"a port with a wildcard", [](auto& l) { l.ports[0].name = "COM#1"; }, "port 'COM#1'"},
        {"two ports with one id",
         [](auto& l) { l.ports = {{"a.b", "a.b", 1}, {"a_b", "a_b", 1}}; }, "kavril_workshop_a_b_Q1"},
    };
    for (const Row& row : rows) {
        serve::mqtt::Layout layout = Workshop();
        row.change(layout);
        std::string error;
        EXPECT_FALSE(Topics::Check(layout, &error)) << row.name;
        EXPECT_NE(error.find(row.message), std::string::npos) << row.name << ": " << error;
    }
    std::string error;
    EXPECT_TRUE(Topics::Check(Workshop(), &error)) << error;
}

TEST(MqttTopics, ADocumentOfAPortNoLongerServedIsRemovedWithItsTopics) {
    serve::mqtt::Layout before = Workshop();
    before.ports.push_back({"COM2", "COM2", 8});
    const Topics old(before);
    const Topics now(Workshop());
    EXPECT_EQ(Lines(now.Removal(old.DiscoveryTopic(2, 4), old.DiscoveryDocument(2, 4))),
              (std::vector<std::string>{
                  "homeassistant/switch/kavril_workshop/COM2_Q5/config  retained",
                  "kavril/workshop/COM2/Q5  retained", "kavril/workshop/COM2/status  retained",
                  "kavril/workshop/COM2/word  retained"}));
    // Current, already removed, or another node's: left alone.
    EXPECT_TRUE(now.Removal(now.DiscoveryTopic(0, 1), now.DiscoveryDocument(0, 1)).empty());
    EXPECT_TRUE(now.Removal(old.DiscoveryTopic(2, 4), "").empty());
    EXPECT_TRUE(now.Removal("homeassistant/switch/other/COM2_Q5/config", "{}").empty());
}

TEST(MqttTopics, AnOutputRemovedFromAPortStillServedKeepsThePortsTopics) {
    serve::mqtt::Layout wider = Workshop();
    wider.ports[1].bits = 6;
    const Topics old(wider);
    const Topics now(Workshop());
    EXPECT_EQ(Lines(now.Removal(old.DiscoveryTopic(1, 5), old.DiscoveryDocument(1, 5))),
              (std::vector<std::string>{
                  "homeassistant/switch/kavril_workshop/relays_Q6/config  retained",
                  "kavril/workshop/relays/Q6  retained"}));
}

TEST(MqttTopics, AStaleDocumentCannotHaveOtherClientsTopicsRemoved) {
    const Topics now(Workshop());
    const std::string gone = "homeassistant/switch/kavril_workshop/gone_Q1/config";
    // Ours by its state topic, but naming another client's availability: only ours goes.
    const std::string hostile = R"({"state_topic": "kavril/workshop/gone/Q1", "availability":
        [{"topic": "kavril/workshop/status"}, {"topic": "alarm/status"}]})";
    EXPECT_EQ(Lines(now.Removal(gone, hostile)),
              (std::vector<std::string>{gone + "  retained",
                                        "kavril/workshop/gone/Q1  retained"}));
    // Whose a document is that names no topic of this prefix cannot be told: left alone.
    EXPECT_TRUE(now.Removal(gone, R"({"state_topic": "factory/door"})").empty());
    EXPECT_TRUE(now.Removal(gone, "not json").empty());
}

// Prefixes that differ only in '/', '.' or '_' share a node (the ids keep their letters and
// digits only): each server's documents are under the other's discovery filter too.
serve::mqtt::Layout Site(const std::string& prefix, std::vector<config::Port> ports) {
    serve::mqtt::Layout layout = Workshop();
    layout.prefix = prefix;
    layout.ports = std::move(ports);
    return layout;
}

TEST(MqttTopics, AnotherPrefixsDocumentOnTheSameNodeIsNeverRemoved) {
    const config::Port com1{"COM1", "COM1", 8}, relays{"relays", "relays", 4};
    const Topics slash(Site("site/a", {com1}));
    ASSERT_EQ(slash.DiscoveryFilter(), Topics(Site("site_a", {relays})).DiscoveryFilter());
    ASSERT_EQ(slash.DiscoveryFilter(), Topics(Site("site.a", {relays})).DiscoveryFilter());
    struct Row {
        const char* name;
        serve::mqtt::Layout here;
        std::string owner;  // what OwnerElsewhere says of site/a's COM1 Q3
    } rows[] = {
        {"underscore, other ports", Site("site_a", {relays}), ""},
        {"dot, other ports", Site("site.a", {relays}), ""},
        {"underscore, the same ids", Site("site_a", {com1}), "site/a"},
        {"dot, the same ids", Site("site.a", {relays, com1}), "site/a"},
        {"site/a itself", Site("site/a", {relays}), ""},
    };
    const std::string topic = slash.DiscoveryTopic(0, 2);
    const std::string document = slash.DiscoveryDocument(0, 2);
    for (const Row& row : rows) {
        const Topics here(row.here);
        EXPECT_EQ(here.OwnerElsewhere(topic, document), row.owner) << row.name;
        if (row.here.prefix != "site/a") {
            EXPECT_TRUE(here.Removal(topic, document).empty()) << row.name;
        }
    }
    // site/a's own stale document (a port it no longer serves) it still removes.
    EXPECT_EQ(Topics(Site("site/a", {relays})).Removal(topic, document).size(), 4u);
    EXPECT_EQ(serve::mqtt::DocumentPrefix(document), "site/a");
    EXPECT_EQ(serve::mqtt::DocumentPrefix("not json"), "");
}

// A reload that keeps the connection publishes only what it changes.
TEST(MqttTopics, AReloadPublishesWhatDiffersAndRemovesWhatIsGone) {
    const config::Port com1{"COM1", "COM1", 8}, relays{"relays", "relays", 4};
    const std::vector<Message> none;
    struct Row {
        const char* name;
        std::vector<config::Port> before, after;
        std::vector<std::optional<kavril::Word>> wordsBefore, wordsAfter;
        std::vector<std::string> published;  // Lines(), documents shown by topic only
    } rows[] = {
        {"nothing changed", {com1, relays}, {com1, relays}, {0x81, 0x1}, {0x81, 0x1}, {}},
        {"a port added",
         {com1},
         {com1, {"fan", "fan", 2}},
         {0x81},
         {0x81, 0x2},
         {"homeassistant/switch/kavril_workshop/fan_Q1/config",
          "homeassistant/switch/kavril_workshop/fan_Q2/config", "kavril/workshop/fan/Q1 OFF retained",
          "kavril/workshop/fan/Q2 ON retained", "kavril/workshop/fan/word 2 retained",
          "kavril/workshop/fan/status online retained"}},
        {"a port gone",
         {com1, relays},
         {com1},
         {0x81, 0x1},
         {0x81},
         {"homeassistant/switch/kavril_workshop/relays_Q1/config  retained",
          "kavril/workshop/relays/Q1  retained", "kavril/workshop/relays/status  retained",
          "kavril/workshop/relays/word  retained",
          "homeassistant/switch/kavril_workshop/relays_Q2/config  retained",
          "kavril/workshop/relays/Q2  retained",
          "homeassistant/switch/kavril_workshop/relays_Q3/config  retained",
          "kavril/workshop/relays/Q3  retained",
          "homeassistant/switch/kavril_workshop/relays_Q4/config  retained",
          "kavril/workshop/relays/Q4  retained"}},
        {"a port made shorter",
         {com1, relays},
         {com1, {"relays", "relays", 3}},
         {0x81, 0x1},
         {0x81, 0x1},
         {"homeassistant/switch/kavril_workshop/relays_Q1/config",
          "homeassistant/switch/kavril_workshop/relays_Q2/config",
          "homeassistant/switch/kavril_workshop/relays_Q3/config",
          "homeassistant/switch/kavril_workshop/relays_Q4/config  retained",
          "kavril/workshop/relays/Q4  retained"}},
    };
    for (const Row& row : rows) {
        const Topics before(Site("kavril/workshop", row.before));
        const Topics after(Site("kavril/workshop", row.after));
        const std::vector<bool> up(8, true);
        std::vector<std::string> lines =
            Lines(serve::mqtt::Rearranged(before, before.Current(row.wordsBefore, up), after,
                                          after.Current(row.wordsAfter, up)));
        for (std::string& line : lines) {
            if (line.find("/config {") != std::string::npos) line = line.substr(0, line.find(' '));
        }
        EXPECT_EQ(lines, row.published) << row.name;
    }
}

struct UrlRow {
    const char* url;
    bool ok;
    const char* host;
    int port;
    bool tls;
    const char* error;
};

TEST(MqttOptions, BrokerUrls) {
    const UrlRow rows[] = {
        {"mqtt://broker.lan", true, "broker.lan", 1883, false, ""},
        {"mqtt://127.0.0.1:1884/", true, "127.0.0.1", 1884, false, ""},
        {"mqtts://broker.lan", true, "broker.lan", 8883, true, ""},
        {"mqtts://[::1]:9883", true, "::1", 9883, true, ""},
        {"mqtt://[::1]", true, "::1", 1883, false, ""},
        {"http://broker.lan", false, "", 0, false, "expected mqtt://"},
        {"mqtt://user:secret@broker.lan", false, "", 0, false, "--mqtt-password-file"},
        {"mqtt://broker.lan:0", false, "", 0, false, "1 to 65535"},
        {"mqtt://broker.lan:99999", false, "", 0, false, "1 to 65535"},
        {"mqtt://broker.lan:", false, "", 0, false, "1 to 65535"},
        {"mqtt://broker.lan/topic", false, "", 0, false, "no path"},
        {"mqtt://", false, "", 0, false, "no host"},
        {"mqtt://[::1", false, "", 0, false, "']'"},
    };
    for (const UrlRow& row : rows) {
        serve::MqttOptions options;
        std::string error;
        EXPECT_EQ(serve::ParseMqttUrl(row.url, &options, &error), row.ok) << row.url;
        if (row.ok) {
            EXPECT_EQ(options.host, row.host) << row.url;
            EXPECT_EQ(options.port, row.port) << row.url;
            EXPECT_EQ(options.tls, row.tls) << row.url;
        } else {
            EXPECT_NE(error.find(row.error), std::string::npos) << row.url << ": " << error;
        }
    }
}

TEST(MqttOptions, CommandLine) {
    struct Row {
        std::vector<std::string> args;
        bool ok;
        const char* error;
    } rows[] = {
        {{"--mqtt", "mqtts://b", "--mqtt-ca", "ca.pem", "--mqtt-user", "u",
          "--mqtt-password-file", "pw", "--mqtt-prefix", "kavril/lab"}, true, ""},
        {{"--mqtt-password", "secret"}, false, "process list"},
        {{"--mqtt"}, false, "--mqtt needs a value"},
        {{"--mqtt-user", "u"}, false, "need --mqtt URL"},
        {{"--mqtt", "mqtt://b", "--mqtt-ca", "ca.pem"}, false, "plain"},
        {{"--mqtt", "mqtt://b", "--mqtt-password-file", "pw"}, false, "--mqtt-user"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"--port", "COM1"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        serve::ServeParsed parsed = serve::ParseServeArgs(args);
        EXPECT_EQ(parsed.action == serve::ServeAction::kServe, row.ok) << row.args[0];
        if (!row.ok) {
            EXPECT_NE(parsed.error.find(row.error), std::string::npos) << parsed.error;
            continue;
        }
        const serve::MqttOptions& options = parsed.config.mqtt;
        EXPECT_EQ(options.host, "b");
        EXPECT_EQ(options.port, 8883);
        EXPECT_EQ(options.caFile, "ca.pem");
        EXPECT_EQ(options.user, "u");
        EXPECT_EQ(options.passwordFile, "pw");
        EXPECT_EQ(options.prefix, "kavril/lab");
    }
    // Without --mqtt, no broker.
    EXPECT_TRUE(serve::ParseServeArgs({"--port", "COM1"}).config.mqtt.url.empty());
}

TEST(MqttOptions, TheClientIdHoldsTheMachineAndTheListenAddress) {
    EXPECT_EQ(serve::MqttClientId("lab", "127.0.0.1:8094"), "kavril-lab-127.0.0.1:8094");
    EXPECT_NE(serve::MqttClientId("lab", "127.0.0.1:8094"),
              serve::MqttClientId("lab", "127.0.0.1:8095"));
}

}  // namespace
