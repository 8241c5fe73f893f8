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

#include "config.h"
#include "port_link.h"
#include "raw_http.h"
#include "server.h"
#include "server_fixture.h"
#include "sim_board.h"
#include "unix_http.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using server_test::NewFolder;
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
    explicit RulesServer(const std::string& toml, std::vector<std::string> args = {})
        : args_(std::move(args)), folder_(NewFolder()) {
        sim::Reset();
        log_ = fopen((folder_ + "/log").c_str(), "a");
        link_ = serve::MakeLink();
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

// The words the board latched from its trace's event `from` on, in order.
std::vector<uint32_t> Latched(const std::string& board, size_t from) {
    const std::vector<sim::LineEvent>& trace = sim::Trace(board);
    std::vector<uint32_t> words;
    uint32_t before = from > 0 && from <= trace.size() ? trace[from - 1].outputs : 0;
    for (size_t i = from; i < trace.size(); ++i) {
        if (trace[i].outputs != before) words.push_back(trace[i].outputs);
        before = trace[i].outputs;
    }
    return words;
}

long Ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Where the board broke the group of Q(a+1) and Q(b+1), on its own clock: both on in one
// latched word, or one on sooner than `delayMs` after the other went off. "" when never.
std::string GroupBroken(const std::string& board, int a, int b, int delayMs) {
    const std::vector<sim::LineEvent>& trace = sim::Trace(board);
    const int bits[2] = {a, b};
    std::optional<Clock::time_point> off[2];
    uint32_t before = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
        const uint32_t now = trace[i].outputs;
        if (((now >> a) & 1u) && ((now >> b) & 1u)) {
            return "event " + std::to_string(i) + ": both on (" + std::to_string(now) + ")";
        }
        for (int k = 0; k < 2; ++k) {
            const bool was = (before >> bits[k]) & 1u, is = (now >> bits[k]) & 1u;
            if (was && !is) off[k] = trace[i].at;
            const std::optional<Clock::time_point>& other = off[1 - k];
            if (!was && is && other && trace[i].at - *other < std::chrono::milliseconds(delayMs)) {
                return "event " + std::to_string(i) + ": Q" + std::to_string(bits[k] + 1) +
                       " on " + std::to_string(Ms(trace[i].at - *other)) + " ms after Q" +
                       std::to_string(bits[1 - k] + 1) + " went off";
            }
        }
        before = now;
    }
    return "";
}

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
                  R"({"pulse": {"output": 2, "ms": 100}})", 409, "interlock up, down", {}}),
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

}  // namespace
