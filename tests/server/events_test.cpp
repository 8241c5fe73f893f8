// GET /api/events: every client sees each change as it happens, and open streams never hold up
// a stop. The hub behind them keeps a bounded ring.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event_reader.h"
#include "events.h"
#include "server_fixture.h"

namespace {

using server_test::EventReader;
using server_test::RunningServer;

bool Has(const EventReader::Ports& ports, const char* name, int changes) {
    auto port = ports.find(name);
    return port != ports.end() && port->second["changes"] == changes;
}

TEST(Events, AnotherClientSeesEveryChangeInOrder) {
    RunningServer server({"--port", "COM1", "--port", "COM2"});
    ASSERT_TRUE(server.Started());
    EventReader reader(server.Port());
    // A new stream starts with every port as it is.
    ASSERT_TRUE(reader.WaitFor([](const EventReader::Ports& ports) {
        return Has(ports, "COM1", 0) && Has(ports, "COM2", 0);
    }));
    for (int word : {1, 2, 3}) {
        EXPECT_EQ(server.Put("/api/ports/COM1", "{\"word\": " + std::to_string(word) + "}").status,
                  200);
    }
    ASSERT_TRUE(
        reader.WaitFor([](const EventReader::Ports& ports) { return Has(ports, "COM1", 3); }));
    std::vector<int> words;
    for (const nlohmann::json& event : reader.Events()) {
        if (event["name"] == "COM1" && event["changes"] > 0) words.push_back(event["word"]);
    }
    EXPECT_EQ(words, (std::vector<int>{1, 2, 3}));
    nlohmann::json last = reader.Events().back();
    EXPECT_EQ(last["report"], "zarn: data transmitted 03");
    EXPECT_EQ(last["transmitted"], true);
}

TEST(Events, CallThatFailedIsSeenWithItsReport) {
    RunningServer server({"--port", "COM1", "--port", "COM9"});
    ASSERT_TRUE(server.Started());
    sim::PortSetup held;
    held.heldElsewhere = true;
    sim::AddPort("COM9", held);
    EventReader reader(server.Port());
    ASSERT_TRUE(
        reader.WaitFor([](const EventReader::Ports& ports) { return Has(ports, "COM9", 0); }));
    EXPECT_EQ(server.Put("/api/ports/COM9", R"({"word": 5})").status, 503);
    ASSERT_TRUE(
        reader.WaitFor([](const EventReader::Ports& ports) { return Has(ports, "COM9", 1); }));
    nlohmann::json last = reader.Events().back();
    EXPECT_EQ(last["report"], "zarn: COM9 not available.");
    EXPECT_EQ(last["transmitted"], false);
    EXPECT_TRUE(last["word"].is_null());  // nothing ever went out there
}

TEST(Events, StreamNeedsTheTokenToo) {
    const std::string token = "Zt4q-8Vw_mR2xK9pL0aB7cD3";
    const std::string file = server_test::NewFolder() + "/token";
    server_test::WriteFile(file, token);
    RunningServer server({"--port", "COM1", "--token-file", file});
    ASSERT_TRUE(server.Started());
    {
        EventReader refused(server.Port());
        ASSERT_TRUE(refused.WaitEnded());
        EXPECT_EQ(refused.Status(), 401);
    }
    EventReader reader(server.Port(), token);
    EXPECT_TRUE(
        reader.WaitFor([](const EventReader::Ports& ports) { return Has(ports, "COM1", 0); }));
}

TEST(Events, OpenStreamsEndWhenTheServerStops) {
    RunningServer server({"--port", "COM1"});
    ASSERT_TRUE(server.Started());
    std::vector<std::unique_ptr<EventReader>> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(std::make_unique<EventReader>(server.Port()));
    for (auto& reader : readers) {
        ASSERT_TRUE(
            reader->WaitFor([](const EventReader::Ports& ports) { return Has(ports, "COM1", 0); }));
    }
    EXPECT_EQ(server.Server().Events().Streams(), 3);
    server.Server().Stop();
    for (auto& reader : readers) EXPECT_TRUE(reader->WaitEnded());
}

TEST(EventHub, StreamThatFellBehindTheRingStartsAgainFromASnapshot) {
    serve::EventHub hub(4);
    uint64_t cursor = 0;
    ASSERT_TRUE(hub.Open(&cursor));
    for (int i = 0; i < 10; ++i) hub.Publish("m" + std::to_string(i));
    std::string message;
    const std::chrono::milliseconds now(0);
    EXPECT_EQ(hub.Read(&cursor, &message, now), serve::EventHub::Next::kBehind);
    EXPECT_EQ(hub.Read(&cursor, &message, now), serve::EventHub::Next::kIdle);
    hub.Publish("m10");
    EXPECT_EQ(hub.Read(&cursor, &message, now), serve::EventHub::Next::kMessage);
    EXPECT_EQ(message, "m10");
}

TEST(EventHub, ReadsEveryMessageInOrderFromWhereTheStreamOpened) {
    serve::EventHub hub(4);
    hub.Publish("before");
    uint64_t cursor = 0;
    ASSERT_TRUE(hub.Open(&cursor));
    hub.Publish("a");
    hub.Publish("b");
    std::string message;
    const std::chrono::milliseconds now(0);
    ASSERT_EQ(hub.Read(&cursor, &message, now), serve::EventHub::Next::kMessage);
    EXPECT_EQ(message, "a");
    ASSERT_EQ(hub.Read(&cursor, &message, now), serve::EventHub::Next::kMessage);
    EXPECT_EQ(message, "b");
}

TEST(EventHub, RefusesStreamsOverItsLimitAndEndsThemAfterClosing) {
    serve::EventHub hub(4, 2);
    uint64_t cursor = 0;
    EXPECT_TRUE(hub.Open(&cursor));
    EXPECT_TRUE(hub.Open(&cursor));
    EXPECT_FALSE(hub.Open(&cursor));
    hub.Leave();
    EXPECT_TRUE(hub.Open(&cursor));
    hub.Publish("last");
    hub.Close();
    std::string message;
    const std::chrono::milliseconds now(0);
    ASSERT_EQ(hub.Read(&cursor, &message, now), serve::EventHub::Next::kMessage);
    EXPECT_EQ(message, "last");  // published before the close: still delivered
    EXPECT_EQ(hub.Read(&cursor, &message, now), serve::EventHub::Next::kClosed);
    hub.Leave();
    EXPECT_FALSE(hub.Open(&cursor));
}

}  // namespace
