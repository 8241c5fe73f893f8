// Held ports through HTTP: a chain wider than 32 bits takes its word in hexadecimal (and as a
// number up to 53 bits) and the board gets every bit; a port that went away, or was not there
// at the start, is shown disconnected with a word that may differ, and is taken again when it
// comes back, on its own or at the next change.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "event_reader.h"
#include "fake_link.h"
#include "kavril_failure.h"
#include "kavril_port.h"
#include "server_fixture.h"

namespace {

using nlohmann::json;
using server_test::EventReader;
using server_test::FakeLink;
using server_test::RunningServer;

// COM1 of 8 bits and COM2 of `bits`.
RunningServer WithWidePort(int bits) {
    return RunningServer({"--port", "COM1", "--port", "COM2:" + std::to_string(bits)});
}

TEST(WidePort, SixtyFourBitsGoOutWholeInHexadecimal) {
    RunningServer server = WithWidePort(64);
    ASSERT_TRUE(server.Started());
    raw_http::Reply reply = server.Put("/api/ports/COM2", R"({"hex": "8000000000000A51"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    json answer = json::parse(reply.body);
    EXPECT_EQ(answer["report"], "zarn: data transmitted 8000000000000A51");
    EXPECT_EQ(answer["hex"], "8000000000000A51");
    EXPECT_EQ(answer["sent_hex"], "8000000000000A51");
    EXPECT_FALSE(answer.contains("word")) << "past 53 bits a number would be rounded";
    EXPECT_FALSE(answer.contains("sent"));
    // The last register of the chain holds the top byte.
    EXPECT_EQ(sim::OutputsOf("COM2", 7), 0x80);
    EXPECT_EQ(sim::OutputsOf("COM2", 1), 0x0A);
    EXPECT_EQ(sim::OutputsOf("COM2", 0), 0x51);

    // Bits of the top register are set and cleared as any others.
    reply = server.Put("/api/ports/COM2", R"({"set": [62], "clear": [63, 0]})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["hex"], "4000000000000A50");
    EXPECT_EQ(sim::OutputsOf("COM2", 7), 0x40);
    // A number within 53 bits is taken too, and the leading zeros are shown.
    reply = server.Put("/api/ports/COM2", R"({"word": 9007199254740991})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["hex"], "001FFFFFFFFFFFFF");
    EXPECT_NE(server.Log().find("COM2 001FFFFFFFFFFFFF \"zarn: data transmitted 1FFFFFFFFFFFFF\" "
                                "board 001FFFFFFFFFFFFF"),
              std::string::npos)
        << server.Log();
    const json listed = json::parse(server.Send("GET", "/api/ports").body)["ports"];
    EXPECT_EQ(listed[0]["hex"], nullptr);
    EXPECT_EQ(listed[0]["word"], nullptr);
    EXPECT_EQ(listed[1]["bits"], 64);
    EXPECT_EQ(listed[1]["hex"], "001FFFFFFFFFFFFF");
}

TEST(WidePort, WordsTheyCannotHoldAreRefusedAndNothingIsSent) {
    struct Row {
        int bits;
        const char* body;
        const char* says;
    } rows[] = {
        {64, R"({"word": 9007199254740992})",
         "word: want a whole number from 0 to "
         "9007199254740991 (this port has 64 bits), or all "
         "of it as"},
        {64, R"({"hex": "10000000000000000"})", "hex: want a string of hexadecimal digits"},
        {40, R"({"word": 1099511627776})", "from 0 to 1099511627775 (this port has 40 bits)"},
        {40, R"({"hex": "x1"})", "hex: want"},
        {40, R"({"hex": ""})", "hex: want"},
        {40, R"({"hex": 5})", "hex: want"},
        {40, R"({"hex": "5", "word": 5})", "give either a word"},
        {40, R"({"set": [40]})", "set: want a list of bit numbers 0 to 39"},
    };
    for (const Row& row : rows) {
        RunningServer server = WithWidePort(row.bits);
        ASSERT_TRUE(server.Started());
        raw_http::Reply reply = server.Put("/api/ports/COM2", row.body);
        EXPECT_EQ(reply.status, 400) << row.body << ": " << reply.body;
        EXPECT_NE(reply.body.find(row.says), std::string::npos) << row.body << ": " << reply.body;
        EXPECT_EQ(server.Changes(), 0u) << row.body;
    }
}

TEST(WidePort, HexOnANarrowPortAndLeadingZeros) {
    RunningServer server({"--port", "COM1"});
    ASSERT_TRUE(server.Started());
    raw_http::Reply reply = server.Put("/api/ports/COM1", R"({"hex": "0x00a5"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["word"], 0xA5);
    EXPECT_EQ(json::parse(reply.body)["hex"], "A5");
    EXPECT_EQ(sim::Outputs("COM1"), 0xA5u);
    EXPECT_EQ(server.Put("/api/ports/COM1", R"({"hex": "1A5"})").status, 400);
}

// A port whose adapter is pulled out: disconnected and "may differ" in the answer, the list
// and the stream; plugged back in, the server opens it by itself within a few seconds and
// sends it the word it has now (the last that went out, not the one that failed), which
// clears that.
TEST(LostPort, IsShownDisconnectedAndTakenAgainWhenItComesBack) {
    auto fake = std::make_unique<FakeLink>();
    FakeLink& link = *fake;
    RunningServer server({"--port", "COM1", "--port", "COM2"}, {nullptr, std::move(fake)});
    ASSERT_TRUE(server.Started());
    EventReader reader(server.Port());
    ASSERT_EQ(server.Put("/api/ports/COM2", R"({"word": 3})").status, 200);

    link.Pull(1);
    raw_http::Reply reply = server.Put("/api/ports/COM2", R"({"word": 12})");
    EXPECT_EQ(reply.status, 503) << reply.body;
    json answer = json::parse(reply.body);
    EXPECT_EQ(answer["connected"], false);
    EXPECT_EQ(answer["uncertain"], true);
    EXPECT_EQ(answer["word"], 3);
    EXPECT_EQ(answer["reason"], "went away during the call");
    EXPECT_NE(server.Log().find("COM2 0C \"zarn: data transmitted 0C\" (went away during the "
                                "call: the word may not have reached the register); not open, "
                                "tried again every few seconds"),
              std::string::npos)
        << server.Log();
    ASSERT_TRUE(reader.WaitFor([](const EventReader::Ports& ports) {
        return ports.count("COM2") && ports.at("COM2")["connected"] == false;
    }));
    const json listed = json::parse(server.Send("GET", "/api/ports").body)["ports"];
    EXPECT_EQ(listed[0]["connected"], true);
    EXPECT_EQ(listed[1]["connected"], false);
    EXPECT_EQ(listed[1]["uncertain"], true);

    link.PlugIn(1);
    const auto plugged = std::chrono::steady_clock::now();
    ASSERT_TRUE(reader.WaitFor(
        [](const EventReader::Ports& ports) { return ports.at("COM2")["connected"] == true; }));
    EXPECT_LT(std::chrono::steady_clock::now() - plugged, std::chrono::seconds(5));
    ASSERT_TRUE(reader.WaitFor(
        [](const EventReader::Ports& ports) { return ports.at("COM2")["uncertain"] == false; }));
    const json back = json::parse(server.Send("GET", "/api/ports/COM2").body);
    EXPECT_EQ(back["connected"], true);
    EXPECT_EQ(back["word"], 3);
    EXPECT_EQ(back["changes"], 3) << "the word sent again is a call";
    EXPECT_EQ(link.Sent().back(), "COM2=3");
    EXPECT_NE(server.Log().find("kavril serve: COM2 is open again; sending it the current word"),
              std::string::npos)
        << server.Log();
    EXPECT_NE(server.Log().find("reconnect COM2 03"), std::string::npos) << server.Log();

    reply = server.Put("/api/ports/COM2", R"({"word": 12})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["uncertain"], false);
    EXPECT_EQ(link.Sent().back(), "COM2=12");
}

// Pulled out while idle: the held port hangs up, and the server shows it gone at once, with
// no change tried; plugged back in, it is opened again by itself.
TEST(LostPort, PulledOutWhileIdleShowsAtOnceAndComesBack) {
    RunningServer server({"--port", "COM1", "--port", "COM2"});
    ASSERT_TRUE(server.Started());
    EventReader reader(server.Port());
    ASSERT_EQ(server.Put("/api/ports/COM2", R"({"word": 3})").status, 200);

    sim::Unplug("COM2");
    ASSERT_TRUE(reader.WaitFor([](const EventReader::Ports& ports) {
        return ports.count("COM2") && ports.at("COM2")["connected"] == false;
    }));
    const json gone = json::parse(server.Send("GET", "/api/ports/COM2").body);
    EXPECT_EQ(gone["connected"], false);
    EXPECT_EQ(gone["uncertain"], true);
    EXPECT_EQ(gone["reason"], "went away while idle");
    EXPECT_EQ(gone["changes"], 1) << "nothing was sent to find it gone";
    EXPECT_EQ(json::parse(server.Send("GET", "/api/ports/COM1").body)["connected"], true);
    EXPECT_NE(server.Log().find("COM2 went away while idle"), std::string::npos) << server.Log();

    sim::Plug("COM2");
    ASSERT_TRUE(reader.WaitFor(
        [](const EventReader::Ports& ports) { return ports.at("COM2")["connected"] == true; }));
    const raw_http::Reply reply = server.Put("/api/ports/COM2", R"({"word": 12})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["uncertain"], false);
    EXPECT_EQ(sim::Outputs("COM2"), 12u);
}

// Not plugged in when the server starts: it serves all the same, with the port disconnected,
// and the first change after it is plugged in opens it.
TEST(LostPort, AbsentAtStartDoesNotStopTheServer) {
    auto fake = std::make_unique<FakeLink>();
    FakeLink& link = *fake;
    link.AbsentAtStart(0);
    RunningServer server({"--port", "COM1"}, {nullptr, std::move(fake)});
    ASSERT_TRUE(server.Started());
    json status = json::parse(server.Send("GET", "/api/ports/COM1").body);
    EXPECT_EQ(status["connected"], false);
    EXPECT_EQ(status["uncertain"], false) << "no word known: nothing to differ from";
    raw_http::Reply reply = server.Put("/api/ports/COM1", R"({"word": 1})");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(json::parse(reply.body)["report"], "zarn: COM1 not available.");

    link.PlugIn(0);
    reply = server.Put("/api/ports/COM1", R"({"word": 2})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["connected"], true);
}

// A port on the kernel's console is never opened: the reason shows from the start, and it is
// not tried again every few seconds as a port that is only absent is.
TEST(LostPort, TheConsoleShowsWhyFromTheStartAndIsNeverTriedAgain) {
    auto fake = std::make_unique<FakeLink>();
    FakeLink& link = *fake;
    link.RefusedAtStart(0, KAVRIL_FAILURE_CONSOLE);
    link.AbsentAtStart(1);
    RunningServer server({"--port", "COM1", "--port", "COM2"}, {nullptr, std::move(fake)});
    ASSERT_TRUE(server.Started());
    const json status = json::parse(server.Send("GET", "/api/ports/COM1").body);
    EXPECT_EQ(status["connected"], false);
    EXPECT_EQ(status["reason"], "is the system console");
    EXPECT_NE(status["hint"], "");
    EXPECT_EQ(status["changes"], 0) << "nothing was tried to find that out";

    // Two rounds of looking for the absent port again: the console was never looked for.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (link.Reopens(1) < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(link.Reopens(1), 2);
    EXPECT_EQ(link.Reopens(0), 0);
}

// The simulated build holds each port from the start: a second opener is refused, and once
// the server is gone the port is free.
TEST(HeldPort, TheSimulatedBoardIsHeldFromTheStartUntilTheServerEnds) {
    auto server = std::make_unique<RunningServer>(std::vector<std::string>{"--port", "COM1"});
    ASSERT_TRUE(server->Started());
    EXPECT_EQ(sim::OpenHandles(), 1);
    kavril_port* second = kavril_open("COM1", nullptr, nullptr);
    EXPECT_EQ(second, nullptr) << "another program took the port from under the server";
    kavril_close(second);
    server.reset();
    EXPECT_EQ(sim::OpenHandles(), 0);
    second = kavril_open("COM1", nullptr, nullptr);
    EXPECT_NE(second, nullptr);
    kavril_close(second);
}

// A reload (SIGHUP) serves a new config over the same link: a port it keeps stays open
// throughout, with no moment for another program to take it, and one it drops is let go.
TEST(HeldPort, AReloadKeepsTheSamePortsOpenAndLetsTheOthersGo) {
    sim::Reset();
    auto config = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"--listen", "127.0.0.1:0", "--no-socket"});
        serve::ServeParsed parsed = serve::ParseServeArgs(args);
        EXPECT_EQ(parsed.action, serve::ServeAction::kServe) << parsed.error;
        return parsed.config;
    };
    std::unique_ptr<serve::PortLinks> link = serve::MakeLink();
    std::string error;
    auto first = serve::Server::Start(config({"--port", "COM1", "--port", "COM2"}), *link,
                                      nullptr, &error);
    ASSERT_NE(first, nullptr) << error;
    ASSERT_EQ(raw_http::Request(first->Port(), "PUT", "/api/ports/COM1",
                                "Content-Type: application/json\r\n", R"({"word": 7})")
                  .status,
              200);
    first->Stop();
    auto second = serve::Server::Start(config({"--port", "COM1", "--port", "COM3"}), *link,
                                       nullptr, &error, first.get());
    ASSERT_NE(second, nullptr) << error;
    EXPECT_EQ(sim::OpenCount(), 3) << "COM1 was opened again";
    EXPECT_EQ(sim::CloseCount(), 1) << "only COM2 goes";
    EXPECT_EQ(sim::Outputs("COM1"), 7u);
    const json com1 =
        json::parse(raw_http::Request(second->Port(), "GET", "/api/ports/COM1").body);
    EXPECT_EQ(com1["word"], 7);
    EXPECT_EQ(com1["connected"], true);
    kavril_port* other = kavril_open("COM2", nullptr, nullptr);
    EXPECT_NE(other, nullptr) << "COM2 is still held";
    kavril_close(other);
    second.reset();
    link.reset();
    EXPECT_EQ(sim::OpenHandles(), 0);
}

}  // namespace
