// The port's rules on every way in: interlocks (refused with 409 and the rule, or reordered as
// the group off, the delay, then the word), on the simulated board's own clock over HTTP and
// the Unix socket, also with many clients racing.
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board_trace.h"
#include "config.h"
#include "fake_link.h"
#include "port_link.h"
#include "raw_http.h"
#include "server.h"
#include "server_fixture.h"
#include "sim_board.h"
#include "state_file.h"
#include "unix_http.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using server_test::GroupBroken;
using server_test::Latched;
using server_test::Lit;
using server_test::LitOnBoard;
using server_test::Ms;
using server_test::NewFolder;
using server_test::Within;
using server_test::ReadAll;

const int kDelayMs = 60;

// Q1 and Q2 drive a blind's motor up and down; Q4 a heater with a longest on-time.
std::string Blinds(const std::string& more = "") {
    return R"([port.blinds]
device = "COM1"
bits = 8
outputs = ["up", "down", "lamp", "heater"]
interlock = [["up", "down"]]
interlock_delay = ")" + std::to_string(kDelayMs) + R"(ms"
)" + more;
}

enum class Way { kTcp, kSocket };

// A server in this process over a config's text, on the simulated boards, with its own
// socket and log; it reads a new config as SIGHUP makes it.
class RulesServer {
public:
    explicit RulesServer(const std::string& toml, std::vector<std::string> args = {},
                         std::unique_ptr<serve::PortLinks> link = nullptr)
        : args_(std::move(args)), folder_(NewFolder()) {
        sim::Reset();
        log_ = fopen((folder_ + "/log").c_str(), "a");
        link_ = link ? std::move(link) : serve::MakeLink();
        Serve(toml, nullptr);
    }
    ~RulesServer() {
        server_.reset();
        link_.reset();
        fclose(log_);
    }

    bool Started() const { return server_ != nullptr; }
    serve::Server& Server() { return *server_; }
    std::string Log() const { return ReadAll(folder_ + "/log"); }
    std::string Socket() const { return folder_ + "/kavril.sock"; }

    // As SIGHUP with the config's new text.
    void Reload(const std::string& toml) {
        server_->Stop();
        std::unique_ptr<serve::Server> before = std::move(server_);
        Serve(toml, before.get());
    }

    raw_http::Reply Put(const std::string& port, const std::string& body,
                        Way way = Way::kTcp) const {
        if (way == Way::kSocket) {
            return server_test::OverSocket(Socket(), "PUT", "/api/ports/" + port, "", body);
        }
        return raw_http::Request(server_->Port(), "PUT", "/api/ports/" + port,
                                 "Content-Type: application/json\r\n", body);
    }
    Json Status(const std::string& port) const {
        return Json::parse(raw_http::Request(server_->Port(), "GET", "/api/ports/" + port).body);
    }

private:
    void Serve(const std::string& toml, const serve::Server* before) {
        config::Config file;
        config::Error bad;
        EXPECT_TRUE(config::Parse(toml, "kavril.toml", &file, &bad)) << config::Text(bad);
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--socket", Socket()};
        args.insert(args.end(), args_.begin(), args_.end());
        serve::ServeParsed parsed = serve::ParseServeArgs(args, file);
        EXPECT_EQ(parsed.action, serve::ServeAction::kServe) << parsed.error;
        std::string error;
        server_ = serve::Server::Start(parsed.config, *link_, log_, &error, before);
        EXPECT_NE(server_, nullptr) << error;
    }

    const std::vector<std::string> args_;
    const std::string folder_;
    FILE* log_ = nullptr;
    std::unique_ptr<serve::PortLinks> link_;
    std::unique_ptr<serve::Server> server_;
};

struct Asked {
    const char* name;
    std::vector<const char*> before;  // sent first, each answered 200
    const char* body;
    int status;
    const char* rule;               // of a refusal (409)
    std::vector<uint32_t> latched;  // by the board for `body`, in order
};

void PrintTo(const Asked& row, std::ostream* out) {
    *out << row.name;
}

class Rules : public testing::TestWithParam<std::tuple<Asked, Way>> {};

// Allowed as one word, reordered into the group off and the change's word with the delay
// between them on the board's clock, or refused with the rule and nothing sent; over TCP and
// over the Unix socket alike.
TEST_P(Rules, EachChangeOnEveryWayIn) {
    const Asked& row = std::get<0>(GetParam());
    const Way way = std::get<1>(GetParam());
    RulesServer server(Blinds("max_on = { heater = \"300ms\" }\n"));
    ASSERT_TRUE(server.Started());
    sim::SetLogging(true);
    for (const char* body : row.before) ASSERT_EQ(server.Put("blinds", body, way).status, 200);
    const Json was = server.Status("blinds");
    const size_t mark = sim::Trace("COM1").size();

    const raw_http::Reply reply = server.Put("blinds", row.body, way);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    const Json answer = Json::parse(reply.body, nullptr, false);
    if (row.status == 409) {
        EXPECT_EQ(answer["rule"], row.rule) << reply.body;
        EXPECT_NE(answer["error"].get<std::string>().find(row.rule), std::string::npos);
        const Json now = server.Status("blinds");
        EXPECT_EQ(now["word"], was["word"]) << "the status is as it was";
        EXPECT_EQ(now["changes"], was["changes"]);
        EXPECT_NE(server.Log().find("refused"), std::string::npos) << server.Log();
    }
    EXPECT_EQ(Latched("COM1", mark), row.latched);
    EXPECT_EQ(GroupBroken("COM1", 0, 1, kDelayMs), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    testing::Combine(
        testing::Values(
            Asked{"up_with_the_group_off", {R"({"word": 0})"}, R"({"set": [0]})", 200, "", {1}},
            Asked{"outside_the_group", {R"({"word": 1})"}, R"({"set": [2]})", 200, "", {5}},
            Asked{"a_whole_word_reversing", {R"({"word": 1})"}, R"({"word": 2})", 200, "", {0, 2}},
            Asked{"set_and_clear_reversing", {R"({"word": 5})"}, R"({"set": [1], "clear": [0]})",
                  200, "", {4, 6}},
            Asked{"toggling_both_reverses", {R"({"word": 2})"}, R"({"toggle": [0, 1]})", 200, "",
                  {0, 1}},
            Asked{"all_off_needs_no_break", {R"({"word": 5})"}, R"({"all_off": true})", 200, "",
                  {0}},
            Asked{"the_other_on_too_refused", {R"({"word": 1})"}, R"({"set": [1]})", 409,
                  "interlock up, down", {}},
            Asked{"both_in_one_word_refused", {R"({"word": 0})"}, R"({"word": 3})", 409,
                  "interlock up, down", {}},
            Asked{"a_pulse_that_breaks_the_group_refused", {R"({"word": 1})"},
                  R"({"pulse": {"output": 2, "ms": 100}})", 409, "interlock up, down", {}},
            Asked{"a_pulse_longer_than_the_limit_refused", {R"({"word": 0})"},
                  R"({"pulse": {"output": 4, "ms": 301}})", 409, "max_on heater 300ms", {}}),
        testing::Values(Way::kTcp, Way::kSocket)),
    [](const testing::TestParamInfo<std::tuple<Asked, Way>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Way::kTcp ? "_tcp" : "_socket");
    });

// Clients racing each other up and down as fast as they can, over TCP and the socket: the
// board never has both on, and each on comes the delay after the other's off.
TEST(Rules, RacingClientsNeverBreakTheGroupOnTheBoard) {
    RulesServer server(Blinds());
    ASSERT_TRUE(server.Started());
    sim::SetLogging(true);
    const std::vector<const char*> bodies = {
        R"({"word": 1})", R"({"word": 2})", R"({"set": [0], "clear": [1]})",
        R"({"set": [1], "clear": [0]})", R"({"set": [1]})", R"({"set": [0]})", R"({"word": 0})"};
    std::atomic<int> allowed{0}, refused{0}, reordered{0}, other{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client) {
        clients.emplace_back([&, client] {
            for (int i = 0; i < 20; ++i) {
                const char* body = bodies[(client * 3 + i) % bodies.size()];
                const Way way = client % 2 == 0 ? Way::kTcp : Way::kSocket;
                const raw_http::Reply reply = server.Put("blinds", body, way);
                if (reply.status == 409) {
                    ++refused;
                } else if (reply.status == 200) {
                    ++allowed;
                    if (reply.body.find("plan_hex") != std::string::npos) ++reordered;
                } else {
                    ++other;
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(other, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(reordered, 0);
    RecordProperty("allowed", allowed.load());
    RecordProperty("refused", refused.load());
    RecordProperty("reordered", reordered.load());
    EXPECT_EQ(GroupBroken("COM1", 0, 1, kDelayMs), "");
}

// --- Longest on-times (max_on), here 300 ms for the heater (Q4).

const int kLimitMs = 300;

std::string Heated(const std::string& more = "") {
    return Blinds("max_on = { heater = \"" + std::to_string(kLimitMs) + "ms\" }\n" + more);
}

// The heater's entry in the port's limits.
Json HeaterLimit(const Json& status) {
    for (const Json& limit : status["limits"]) {
        if (limit["output"] == 4) return limit;
    }
    return Json();
}

struct SwitchedOn {
    const char* name;
    const char* startup;  // the port's startup
    std::vector<std::pair<const char*, Way>> bodies;
};

void PrintTo(const SwitchedOn& row, std::ostream* out) {
    *out << row.name;
}

class MaxOn : public testing::TestWithParam<SwitchedOn> {};

// However the heater went on, it goes off by itself once it has been on for its limit, never
// sooner, on the board's clock; the API counts down to it meanwhile.
TEST_P(MaxOn, OffAtTheLimitHoweverItWentOn) {
    const SwitchedOn& row = GetParam();
    const Clock::time_point start = Clock::now();
    RulesServer server(Heated(std::string("startup = \"") + row.startup + "\"\n"));
    ASSERT_TRUE(server.Started());
    sim::SetLogging(true);
    for (const auto& [body, way] : row.bodies) {
        const raw_http::Reply reply = server.Put("blinds", body, way);
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    const Json on = HeaterLimit(server.Status("blinds"));
    ASSERT_TRUE(on["ms_left"].is_number()) << on;
    EXPECT_LE(on["ms_left"].get<int>(), kLimitMs);
    EXPECT_EQ(on["max_on_ms"], kLimitMs);
    EXPECT_TRUE(on["off_at"].is_string()) << on;
    EXPECT_TRUE(on["on_since"].is_string()) << on;

    ASSERT_TRUE(Within(5s, [&] { return server.Status("blinds")["word"] == 0; }));
    const Lit lit = LitOnBoard("COM1", 3);
    ASSERT_TRUE(lit.off);
    // Switched on at the start, before the trace began: the earliest it could have been on.
    const Clock::time_point from = row.bodies.empty() ? start : lit.from;
    EXPECT_GE(Ms(lit.to - from), kLimitMs);
    RecordProperty("on_ms", std::to_string(Ms(lit.to - from)));
    const Json off = HeaterLimit(server.Status("blinds"));
    EXPECT_TRUE(off["ms_left"].is_null()) << off;
    EXPECT_TRUE(off["off_at"].is_null()) << off;
    EXPECT_NE(server.Log().find(" max_on blinds 00 "), std::string::npos) << server.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Table, MaxOn,
    testing::Values(
        SwitchedOn{"a_whole_word", "none", {{R"({"word": 8})", Way::kTcp}}},
        SwitchedOn{"set", "none", {{R"({"set": [3]})", Way::kTcp}}},
        SwitchedOn{"toggle_over_the_socket", "none", {{R"({"toggle": [3]})", Way::kSocket}}},
        SwitchedOn{"a_pulse_made_lasting",
                   "none",
                   {{R"({"pulse": {"output": 4, "ms": 200}})", Way::kTcp},
                    {R"({"set": [3]})", Way::kTcp}}},
        SwitchedOn{"the_startup_word", "0x08", {}}),
    [](const testing::TestParamInfo<SwitchedOn>& info) { return std::string(info.param.name); });

// The on-time is saved: restored after a restart, the heater goes off when its first on-time
// runs out, not a whole limit after the restart.
TEST(MaxOn, ARestartDoesNotStartTheClockAgain) {
    const std::string state = NewFolder() + "/state.json";
    const std::string config = Heated("startup = \"restore\"\n");
    std::string since;
    {
        RulesServer first(config, {"--state", state});
        ASSERT_TRUE(first.Started());
        ASSERT_EQ(first.Put("blinds", R"({"word": 12})").status, 200);
        since = HeaterLimit(first.Status("blinds"))["on_since"];
        EXPECT_EQ(Json::parse(ReadAll(state))["ports"]["blinds"]["on_since"]["4"], since);
    }
    RulesServer second(config, {"--state", state});
    ASSERT_TRUE(second.Started());
    const Json restored = HeaterLimit(second.Status("blinds"));
    if (restored["ms_left"].is_number()) {  // else it ran out already, and is off
        EXPECT_EQ(restored["on_since"], since);
        int64_t on = 0, off = 0;
        ASSERT_TRUE(kavril::ParseUtc(since, &on));
        ASSERT_TRUE(kavril::ParseUtc(restored["off_at"], &off));
        EXPECT_EQ(off - on, kLimitMs);
    }
    ASSERT_TRUE(Within(5s, [&] { return second.Status("blinds")["word"] == 4; }));
    ASSERT_TRUE(Within(5s, [&] {
        return Json::parse(ReadAll(state))["ports"]["blinds"]["word"] == 4;
    })) << ReadAll(state);
    EXPECT_FALSE(Json::parse(ReadAll(state))["ports"]["blinds"]["on_since"].contains("4"));
}

struct Saved {
    const char* name;
    const char* startup;
    const char* since;  // the heater's saved on-time
    const char* logged;
};

void PrintTo(const Saved& row, std::ostream* out) {
    *out << row.name;
}

class MaxOnAtStart : public testing::TestWithParam<Saved> {};

// Saved on for longer than its limit, or since a time still to come: off at the start,
// whatever startup says, and the log says why.
TEST_P(MaxOnAtStart, SwitchedOffWhateverStartupSays) {
    const Saved& row = GetParam();
    const std::string state = NewFolder() + "/state.json";
    server_test::WriteFile(state, std::string(R"({"ports": {"blinds": {"word": 12, "report": "",
        "time": "2024-05-01T12:00:00.000Z", "on_since": {"4": ")") + row.since + R"("}}}})");
    auto fake = std::make_unique<server_test::FakeLink>();
    server_test::FakeLink& link = *fake;
    RulesServer server(Heated(std::string("startup = \"") + row.startup + "\"\n"),
                       {"--state", state}, std::move(fake));
    ASSERT_TRUE(server.Started());
    ASSERT_TRUE(Within(5s, [&] { return server.Status("blinds")["word"] == 4; }));
    for (const std::string& sent : link.Sent()) {
        EXPECT_EQ(std::stoi(sent.substr(sent.find('=') + 1)) & 0x08, 0) << "sent " << sent;
    }
    EXPECT_FALSE(link.Sent().empty());
    EXPECT_NE(server.Log().find(row.logged), std::string::npos) << server.Log();
    ASSERT_TRUE(Within(5s, [&] {
        return Json::parse(ReadAll(state))["ports"]["blinds"]["word"] == 4;
    })) << ReadAll(state);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MaxOnAtStart,
    testing::Values(
        Saved{"ran_out_restore", "restore", "2024-05-01T12:00:00.000Z", "longer than its max_on"},
        Saved{"ran_out_none", "none", "2024-05-01T12:00:00.000Z", "longer than its max_on"},
        Saved{"ran_out_a_word", "0x0C", "2024-05-01T12:00:00.000Z", "longer than its max_on"},
        Saved{"in_the_future", "restore", "2999-01-01T00:00:00.000Z", "a time still to come"}),
    [](const testing::TestParamInfo<Saved>& info) { return std::string(info.param.name); });

// A limit lowered by a reload holds at once: an output on for longer already goes off.
TEST(MaxOn, ALimitLoweredByAReloadHoldsAtOnce) {
    RulesServer server(Blinds("max_on = { heater = \"1h\" }\n"));
    ASSERT_TRUE(server.Started());
    sim::SetLogging(true);
    ASSERT_EQ(server.Put("blinds", R"({"set": [3]})").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(kLimitMs + 50));
    ASSERT_EQ(sim::Outputs("COM1"), 8u) << "an hour's limit";
    server.Reload(Heated());
    ASSERT_TRUE(Within(5s, [&] { return sim::Outputs("COM1") == 0; }));
    EXPECT_NE(server.Log().find("longer than its max_on of 300ms"), std::string::npos)
        << server.Log();
}

// --- The orderly stop (SIGTERM): the pulses end, the outputs with a max_on go off, then the
// port's on_stop word, each saved; a stop that is no shutdown (a reload) leaves them.

struct Stopping {
    const char* name;
    const char* onStop;
    bool orderly;
    std::vector<uint32_t> latched;  // from the stop on
    uint32_t saved;
};

void PrintTo(const Stopping& row, std::ostream* out) {
    *out << row.name;
}

class Stop : public testing::TestWithParam<Stopping> {};

TEST_P(Stop, InItsOrder) {
    const Stopping& row = GetParam();
    const std::string state = NewFolder() + "/state.json";
    RulesServer server(Blinds(std::string("max_on = { heater = \"1h\" }\non_stop = \"") +
                              row.onStop + "\"\n"),
                       {"--state", state});
    ASSERT_TRUE(server.Started());
    sim::SetLogging(true);
    ASSERT_EQ(server.Put("blinds", R"({"word": 9})").status, 200);
    ASSERT_EQ(server.Put("blinds", R"({"pulse": {"output": 5, "ms": 60000}})").status, 200);
    const size_t mark = sim::Trace("COM1").size();
    if (row.orderly) {
        server.Server().Shutdown();
    } else {
        server.Server().Stop();
    }
    EXPECT_EQ(Latched("COM1", mark), row.latched);
    EXPECT_EQ(Json::parse(ReadAll(state))["ports"]["blinds"]["word"], row.saved);
    if (row.orderly && std::string(row.onStop) != "none") {
        EXPECT_NE(server.Log().find("on_stop: sent"), std::string::npos) << server.Log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Stop,
    testing::Values(Stopping{"none", "none", true, {0x09, 0x01}, 0x01},
                    Stopping{"off", "off", true, {0x09, 0x01, 0x00}, 0x00},
                    Stopping{"a_word", "0x04", true, {0x09, 0x01, 0x04}, 0x04},
                    Stopping{"a_reload_leaves_them", "0x04", false, {0x09}, 0x09}),
    [](const testing::TestParamInfo<Stopping>& info) { return std::string(info.param.name); });

// --- A word that breaks a group already is mended at once: the group off, sent and logged.

struct Broken {
    const char* name;
    const char* startup;
    uint32_t mended;  // on the board and in the status
};

void PrintTo(const Broken& row, std::ostream* out) {
    *out << row.name;
}

class Mend : public testing::TestWithParam<Broken> {};

// A state file another program wrote with up and down on.
TEST_P(Mend, AWordSavedWithTheGroupBroken) {
    const Broken& row = GetParam();
    const std::string state = NewFolder() + "/state.json";
    server_test::WriteFile(state, R"({"ports": {"blinds": {"word": 7, "report": "",
        "time": "2024-05-01T12:00:00.000Z"}}})");
    RulesServer server(Blinds(std::string("startup = \"") + row.startup + "\"\n"),
                       {"--state", state});
    ASSERT_TRUE(server.Started());
    EXPECT_EQ(sim::Outputs("COM1"), row.mended);
    EXPECT_EQ(server.Status("blinds")["word"], row.mended);
    EXPECT_NE(server.Log().find("breaks the interlock up, down"), std::string::npos)
        << server.Log();
    EXPECT_NE(server.Log().find(" mend blinds 04 "), std::string::npos) << server.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Mend,
    testing::Values(Broken{"kept_as_it_is", "none", 0x04},
                    Broken{"restored", "restore", 0x04},
                    Broken{"then_a_word_of_its_own", "0x02", 0x02}),
    [](const testing::TestParamInfo<Broken>& info) { return std::string(info.param.name); });

// A reload that makes a group of two outputs that are on.
TEST(Mend, AReloadThatAddsTheGroup) {
    RulesServer server("[port.blinds]\ndevice = \"COM1\"\noutputs = [\"up\", \"down\"]\n");
    ASSERT_TRUE(server.Started());
    ASSERT_EQ(server.Put("blinds", R"({"word": 7})").status, 200);
    server.Reload(Blinds());
    ASSERT_TRUE(Within(5s, [&] { return sim::Outputs("COM1") == 4; }));
    EXPECT_EQ(server.Status("blinds")["word"], 4);
    EXPECT_EQ(server.Put("blinds", R"({"set": [1]})").status, 200) << "the group holds again";
}

// --- A port back after it was gone gets the server's current word, through the rules: the
// group off, the delay, then the word, on the board's clock.
TEST(Reconnect, TheCurrentWordThroughTheGroupOff) {
    RulesServer server(Blinds());
    ASSERT_TRUE(server.Started());
    sim::SetLogging(true);
    ASSERT_EQ(server.Put("blinds", R"({"word": 5})").status, 200);
    sim::Unplug("COM1");
    ASSERT_TRUE(Within(5s, [&] { return server.Status("blinds")["connected"] == false; }));
    const size_t mark = sim::Trace("COM1").size();
    sim::Plug("COM1");
    ASSERT_TRUE(Within(10s, [&] {
        const Json status = server.Status("blinds");
        return status["uncertain"] == false && status["word"] == 5 && status["changes"] == 2;
    }));
    EXPECT_EQ(Latched("COM1", mark), (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(GroupBroken("COM1", 0, 1, kDelayMs), "");
    EXPECT_NE(server.Log().find("blinds is open again; sending it the current word"),
              std::string::npos)
        << server.Log();
}

// What had to go off while it was gone, and could not, is off in that word (the heater past
// its max_on, the lamp's pulse over); a change that failed meanwhile is not sent after.
TEST(Reconnect, WhatRanOutMeanwhileIsOffAndAFailedChangeStaysUnsent) {
    auto fake = std::make_unique<server_test::FakeLink>();
    server_test::FakeLink& link = *fake;
    RulesServer server(Heated(), {}, std::move(fake));
    ASSERT_TRUE(server.Started());
    ASSERT_EQ(server.Put("blinds", R"({"word": 9})").status, 200);
    ASSERT_EQ(server.Put("blinds", R"({"pulse": {"output": 3, "ms": 100}})").status, 200);
    link.Pull(0);
    EXPECT_EQ(server.Put("blinds", R"({"set": [1], "clear": [0]})").status, 503);
    std::this_thread::sleep_for(std::chrono::milliseconds(kLimitMs + 100));
    EXPECT_EQ(server.Status("blinds")["word"], 13) << "the offs did not go out";
    link.PlugIn(0);
    ASSERT_TRUE(Within(10s, [&] {
        const Json status = server.Status("blinds");
        return status["uncertain"] == false && status["word"] == 1;
    }));
    // The group off with what ran out already off (the heater never lingers on for the
    // group's delay), then the word.
    EXPECT_EQ(link.Sent(), (std::vector<std::string>{"blinds=8", "blinds=9", "blinds=13",
                                                     "blinds=0", "blinds=1"}));
    EXPECT_NE(server.Log().find(" reconnect blinds 01 "), std::string::npos) << server.Log();
}

}  // namespace
