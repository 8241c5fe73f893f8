// Clients that are slow, or do nothing at all, cost a timer and not a thread: a thousand of
// them leave everyone else served at once and SIGTERM waits for none of them; the deadlines
// close them in the end; past 2,000 connections the oldest still waiting makes room.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "raw_http.h"
#include "server_fixture.h"
#include "server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using server_test::RunningServer;
using server_test::ServerProcess;
using std::chrono::milliseconds;

const char kJson[] = "Content-Type: application/json\r\n";

// A thousand connections on each side of loopback, and more: past the usual soft limit.
void RaiseDescriptorLimit() {
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, 4200u) << "too few descriptors for this test";
}

milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

std::string Host(int port) {
    return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

void CloseAll(std::vector<int>& fds) {
    for (int fd : fds) close(fd);
    fds.clear();
}

TEST(SlowClients, AThousandTricklingOrIdleLeaveOthersServedAtOnceAndSigtermWaitsForNone) {
    RaiseDescriptorLimit();
    const std::string state = server_test::NewFolder() + "/state.json";
    ServerProcess server({"--port", "COM1", "--state", state, "--request-timeout", "60"});
    const int port = server.Port();
    ASSERT_GT(port, 0);

    // 500 say nothing; 500 send their headers a byte at a time and never end them.
    std::vector<int> idle, trickling;
    for (int i = 0; i < 500; ++i) {
        idle.push_back(raw_http::Connect(port));
        trickling.push_back(raw_http::Connect(port));
        ASSERT_GE(idle.back(), 0);
        ASSERT_GE(trickling.back(), 0);
    }
    const std::string slow = "PUT /api/ports/COM1 HTTP/1.1\r\n" + Host(port) + "X-Slow: ";
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (size_t at = 0; !done; ++at) {
            const char byte = at < slow.size() ? slow[at] : 'a';
            for (int fd : trickling) send(fd, &byte, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(milliseconds(50));
        }
    });
    std::this_thread::sleep_for(milliseconds(500));  // all of them under way

    for (int word = 1; word <= 10; ++word) {
        const auto start = Clock::now();
        raw_http::Reply reply = raw_http::Request(port, "PUT", "/api/ports/COM1", kJson,
                                                  "{\"word\": " + std::to_string(word) + "}");
        EXPECT_LT(Since(start), milliseconds(1000)) << "change " << word;
        EXPECT_EQ(reply.status, 200) << reply.body;
    }
    // An event stream starts at once too.
    int stream = raw_http::Connect(port);
    const auto start = Clock::now();
    raw_http::SendAll(stream, "GET /api/events HTTP/1.1\r\n" + Host(port) + "\r\n");
    const std::string events = raw_http::ReadUntil(stream, 1, milliseconds(5000));
    EXPECT_LT(Since(start), milliseconds(1000));
    EXPECT_NE(events.find("event: port"), std::string::npos) << events;
    RecordProperty("peak_kib_with_1000_slow_connections", std::to_string(server.PeakKiB()));

    // With all of them still open and a stream that reads nothing more, SIGTERM: the state is
    // written and the server gone within 2 s.
    milliseconds took{0};
    EXPECT_EQ(server.Stop(SIGTERM, milliseconds(10000), &took), 0) << server.Said();
    EXPECT_LT(took, milliseconds(2000)) << server.Said();
    done = true;
    trickle.join();
    close(stream);
    CloseAll(idle);
    CloseAll(trickling);
    EXPECT_EQ(nlohmann::json::parse(server_test::ReadAll(state))["ports"]["COM1"]["word"], 10);
}

// How long until the server closes `fd`, from `start`; past `wait`, wait itself.
milliseconds ClosedAfter(int fd, Clock::time_point start, milliseconds wait) {
    raw_http::ClosedWithin(fd, wait);
    return Since(start);
}

TEST(Deadlines, AWholeRequestWithinTheRequestTimeoutAnIdleConnectionWithinTheIdleOne) {
    RunningServer server({"--port", "COM1", "--request-timeout", "0.5", "--idle-timeout", "1.2"});
    ASSERT_TRUE(server.Started());
    const int port = server.Port();
    const milliseconds wait(5000);

    // Silent from the start, trickling all along, a body cut short: each closed at 0.5 s.
    const auto start = Clock::now();
    int silent = raw_http::Connect(port);
    int trickling = raw_http::Connect(port);
    int cut = raw_http::Connect(port);
    raw_http::SendAll(cut, "PUT /api/ports/COM1 HTTP/1.1\r\n" + Host(port) + kJson +
                               "Content-Length: 20\r\n\r\n{\"wo");
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string slow = "GET /api/ports HTTP/1.1\r\n" + Host(port) + "X-Slow: ";
        for (size_t at = 0; !done; ++at) {
            const char byte = at < slow.size() ? slow[at] : 'a';
            send(trickling, &byte, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(milliseconds(100));
        }
    });
    auto silentClosed = std::async(std::launch::async, ClosedAfter, silent, start, wait);
    auto trickleClosed = std::async(std::launch::async, ClosedAfter, trickling, start, wait);
    auto cutClosed = std::async(std::launch::async, ClosedAfter, cut, start, wait);
    for (auto* closed : {&silentClosed, &trickleClosed, &cutClosed}) {
        const milliseconds after = closed->get();
        EXPECT_GE(after, milliseconds(400));
        EXPECT_LT(after, milliseconds(2000));
    }
    done = true;
    trickle.join();
    close(silent);
    close(trickling);
    close(cut);
    EXPECT_EQ(server.Changes(), 0u);

    // Kept alive: between requests the idle timeout counts, not the request timeout.
    int kept = raw_http::Connect(port);
    const std::string get = "GET /api/ports HTTP/1.1\r\n" + Host(port) + "\r\n";
    raw_http::SendAll(kept, get);
    EXPECT_EQ(raw_http::ParseReplies(raw_http::ReadUntil(kept, 1, wait)).size(), 1u);
    std::this_thread::sleep_for(milliseconds(800));
    raw_http::SendAll(kept, get);
    std::vector<raw_http::Reply> again = raw_http::ParseReplies(raw_http::ReadUntil(kept, 1, wait));
    ASSERT_EQ(again.size(), 1u) << "closed after the request timeout, not the idle one";
    EXPECT_EQ(again[0].status, 200);
    const milliseconds idle = ClosedAfter(kept, Clock::now(), wait);
    EXPECT_GE(idle, milliseconds(1000));
    EXPECT_LT(idle, milliseconds(3000));
    close(kept);
}

TEST(ConnectionCap, PastTwoThousandTheOldestStillWaitingForARequestMakesRoom) {
    RaiseDescriptorLimit();
    RunningServer server({"--port", "COM1"});
    ASSERT_TRUE(server.Started());
    const int port = server.Port();
    const std::string get = "GET /api/ports HTTP/1.1\r\n" + Host(port) + "\r\n";

    // The oldest of all has had its answer and waits, kept alive.
    int answered = raw_http::Connect(port);
    raw_http::SendAll(answered, get);
    ASSERT_EQ(raw_http::ParseReplies(raw_http::ReadUntil(answered, 1, milliseconds(5000))).size(),
              1u);
    std::vector<int> waiting;
    for (int i = 0; i < 1999; ++i) {
        waiting.push_back(raw_http::Connect(port));
        ASSERT_GE(waiting.back(), 0);
    }
    const auto start = Clock::now();
    while (server.Server().Http().Connections() < 2000 && Since(start) < milliseconds(10000)) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(server.Server().Http().Connections(), 2000u);

    raw_http::Reply reply = raw_http::Request(port, "GET", "/api/ports");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(raw_http::ClosedWithin(waiting[0], milliseconds(2000)));
    EXPECT_FALSE(raw_http::ClosedWithin(waiting[1], milliseconds(100)));
    EXPECT_FALSE(raw_http::ClosedWithin(answered, milliseconds(100)));
    EXPECT_LE(server.Server().Http().Connections(), 2000u);
    close(answered);
    CloseAll(waiting);
}

}  // namespace
