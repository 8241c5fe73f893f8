// GET /api/events: every client sees each change as it happens, and open streams never hold up
// a stop. The hub behind them keeps a bounded ring.
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "event_reader.h"
#include "events.h"
#include "server_fixture.h"

namespace {

using server_test::EventReader;
using server_test::RunningServer;

// Compares the count in the port's latest event exactly: a wait for 3 no longer holds once a
// fourth change is read, so wait for the count the last change leaves.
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
    // Each PUT is answered before the next is sent, which fixes the order the events must have.
    for (int word : {1, 2, 3}) {
        EXPECT_EQ(server.Put("/api/ports/COM1", "{\"word\": " + std::to_string(word) + "}").status,
                  200);
    }
    // The answers to the PUTs say nothing about how far the reader's thread has got, so wait for
    // the third change before looking at the list.
    ASSERT_TRUE(
        reader.WaitFor([](const EventReader::Ports& ports) { return Has(ports, "COM1", 3); }));
    std::vector<int> words;
    for (const nlohmann::json& event : reader.Events()) {
        // Leaves out COM2 and the opening event of COM1, whose count is 0.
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
    // Order matters: the server has COM9 from its start, so it must let go before the port is set
    // up as held by someone else.
    server.LetGo("COM9");  // another program takes it once it is free
    sim::AddPort("COM9", held);
    EventReader reader(server.Port());
    ASSERT_TRUE(
        reader.WaitFor([](const EventReader::Ports& ports) { return Has(ports, "COM9", 0); }));
    EXPECT_EQ(server.Put("/api/ports/COM9", R"({"word": 5})").status, 503);
    // A failed call counts as a change too: the count goes from 0 to 1 although no word went out.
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
        // The status is -1 until the request has ended, so it can be read only after this wait.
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
    // Creating a reader only starts its thread. Once each has its first event, all the streams are
    // open and the count of 3 below is settled.
    for (auto& reader : readers) {
        ASSERT_TRUE(
            reader->WaitFor([](const EventReader::Ports& ports) { return Has(ports, "COM1", 0); }));
    }
    EXPECT_EQ(server.Server().Events().Streams(), 3);
    server.Server().Stop();
    // The readers are still alive here and have not asked to stop, so it is the server that ends
    // their streams.
    for (auto& reader : readers) EXPECT_TRUE(reader->WaitEnded());
}

// A stream over a raw socket: the status of its answer, once its headers came.
int OpenStream(int port, int* fd, int receiveBuffer = 0) {
    *fd = raw_http::Connect(port, receiveBuffer);
    raw_http::SendAll(
        *fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    std::vector<raw_http::Reply> replies =
        raw_http::ParseReplies(raw_http::ReadUntil(*fd, 1, std::chrono::seconds(10)));
    // 0 stands for no reply in time. The descriptor stays open whatever the status, and the caller
    // has to close it, for a refused stream as well.
    return replies.empty() ? 0 : replies[0].status;
}

TEST(Events, StreamWhoseClientLeftFreesItsSlotWithinASecond) {
    RunningServer server({"--port", "COM1"});
    ASSERT_TRUE(server.Started());
    // 32 streams take every slot, so the next one is answered 503.
    std::vector<int> streams(32);
    for (int& fd : streams) ASSERT_EQ(OpenStream(server.Port(), &fd), 200);
    EXPECT_EQ(server.Server().Events().Streams(), 32);
    int refused = -1;
    EXPECT_EQ(OpenStream(server.Port(), &refused), 503);
    close(refused);

    // Nothing is published: only the client's leaving can free its slot.
    close(streams.back());
    // Taken out of the list so that the loop at the end does not close this descriptor a second
    // time; by then its number may belong to another socket.
    streams.pop_back();
    const auto start = std::chrono::steady_clock::now();
    // Gives up after 5 s, later than the 1 s allowed below, so a slot that is never freed fails
    // the test instead of hanging it.
    while (server.Server().Events().Streams() == 32 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    int again = -1;
    EXPECT_EQ(OpenStream(server.Port(), &again), 200);
    close(again);
    for (int fd : streams) close(fd);
}

// A stream whose client never reads fills its socket, then its bounded queue, and is dropped;
// meanwhile changes are answered at once and a stream that reads sees every one.
TEST(Events, ClientThatNeverReadsIsDroppedAndHoldsUpNoOne) {
    RunningServer server({"--port", "COM1", "--request-timeout", "1"});
    ASSERT_TRUE(server.Started());
    // Keeps only the latest event of each port, as up to 20000 changes may follow.
    EventReader reader(server.Port(), "", false);
    ASSERT_TRUE(
        reader.WaitFor([](const EventReader::Ports& ports) { return Has(ports, "COM1", 0); }));
    int stuck = -1;
    // The small receive buffer makes the unread stream fill up after fewer changes.
    ASSERT_EQ(OpenStream(server.Port(), &stuck, 4096), 200);
    ASSERT_EQ(server.Server().Events().Streams(), 2);

    httplib::Client client("127.0.0.1", server.Port());
    // One connection kept open and sent without delay, so the slowest time measures the server's
    // answer and not connecting or batching.
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    std::chrono::steady_clock::duration slowest{0};
    int changes = 0;
    const auto start = std::chrono::steady_clock::now();
    // Runs until the count falls from 2 to 1, which is the unread stream being dropped; the limits
    // on changes and time end the loop if that never happens.
    while (server.Server().Events().Streams() == 2 && changes < 20000 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        const auto sent = std::chrono::steady_clock::now();
        auto result =
            client.Put("/api/ports/COM1", "{\"word\": " + std::to_string(changes % 256) + "}",
                       "application/json");
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
        ++changes;
    }
    EXPECT_EQ(server.Server().Events().Streams(), 1) << "after " << changes << " changes";
    EXPECT_LT(slowest, std::chrono::milliseconds(500));
    // Each PUT adds one to the count and nothing else changes COM1, so the reader has caught up
    // when its latest count equals the number sent.
    EXPECT_TRUE(reader.WaitFor(
        [&](const EventReader::Ports& ports) { return Has(ports, "COM1", changes); }));
    close(stuck);
}

TEST(EventHub, StreamThatFellBehindTheRingStartsAgainFromASnapshot) {
    serve::EventHub hub(4);
    uint64_t cursor = 0;
    ASSERT_TRUE(hub.Open(&cursor));
    // Ten messages into a ring of four leave m6 to m9; the cursor still points at m0, which is
    // gone.
    for (int i = 0; i < 10; ++i) hub.Publish("m" + std::to_string(i));
    std::string message;
    const std::chrono::milliseconds now(0);
    EXPECT_EQ(hub.Read(&cursor, &message, now), serve::EventHub::Next::kBehind);
    // Reporting kBehind also moved the cursor to the end: m6 to m9 are skipped, since the snapshot
    // the stream then starts from covers them, and m10 is the next one read.
    EXPECT_EQ(hub.Read(&cursor, &message, now), serve::EventHub::Next::kIdle);
    hub.Publish("m10");
    EXPECT_EQ(hub.Read(&cursor, &message, now), serve::EventHub::Next::kMessage);
    EXPECT_EQ(message, "m10");
}

TEST(EventHub, ReadsEveryMessageInOrderFromWhereTheStreamOpened) {
    serve::EventHub hub(4);
    // Published before the stream opens, so it must not turn up: the cursor starts behind it and
    // the first read gives "a".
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
    // Room for four messages and two streams.
    serve::EventHub hub(4, 2);
    uint64_t cursor = 0;
    EXPECT_TRUE(hub.Open(&cursor));
    EXPECT_TRUE(hub.Open(&cursor));
    EXPECT_FALSE(hub.Open(&cursor));
    // Leave takes no cursor; it just gives back one slot, so the count goes from 2 to 1 and the
    // next Open fits again.
    hub.Leave();
    EXPECT_TRUE(hub.Open(&cursor));
    hub.Publish("last");
    hub.Close();
    std::string message;
    const std::chrono::milliseconds now(0);
    ASSERT_EQ(hub.Read(&cursor, &message, now), serve::EventHub::Next::kMessage);
    EXPECT_EQ(message, "last");  // published before the close: still delivered
    EXPECT_EQ(hub.Read(&cursor, &message, now), serve::EventHub::Next::kClosed);
    // Frees a slot first, so that the refusal below comes from the hub being closed and not from
    // its limit of two.
    hub.Leave();
    EXPECT_FALSE(hub.Open(&cursor));
}

}  // namespace
