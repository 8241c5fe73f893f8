// Everyday switching on the server: pulses held by it and timed on the simulated board's own
// clock, toggles and all off, what is saved while a pulse runs, the start-up word, and the
// Unix socket the tool comes through.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "board_trace.h"
#include "config.h"
#include "server_fixture.h"
#include "server_process.h"
#include "unix_http.h"

namespace {

using server_test::LitOnBoard;
using server_test::Lit;
using server_test::Ms;
using server_test::NewFolder;
using server_test::Within;
using server_test::OverSocket;
using server_test::ReadAll;
using server_test::WriteFile;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// A server in this process with a config file's ports, as `kavril serve --config` reads it.
class ConfiguredServer {
public:
    // A gtest ASSERT cannot be used in a constructor, so a bad config, bad arguments or a failed
    // start are only recorded here and the test body runs on. That is why the tests assert
    // Started() before anything else.
    ConfiguredServer(const std::string& toml, std::vector<std::string> args) {
        // The simulated boards are reached through free functions, not through this object, so
        // they are reset before a new link and server use them.
        sim::Reset();
        config::Config file;
        config::Error bad;
        EXPECT_TRUE(config::Parse(toml, "test.toml", &file, &bad)) << config::Text(bad);
        // Put in front of the test's own arguments. Port 0 lets the system pick a free port, and
        // the requests below ask the server which one it got.
        args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
        serve::ServeParsed parsed = serve::ParseServeArgs(args, file);
        EXPECT_EQ(parsed.action, serve::ServeAction::kServe) << parsed.error;
        link_ = serve::MakeLink();
        std::string error;
        server_ = serve::Server::Start(parsed.config, *link_, nullptr, &error);
        EXPECT_NE(server_, nullptr) << error;
    }
    // Must hold before any other member is called: they use server_ without looking whether it is
    // null.
    bool Started() const { return server_ != nullptr; }
    serve::Server& Server() { return *server_; }
    // Goes over TCP like a client's request, without a token, so a server given a token file would
    // not accept it.
    raw_http::Reply Put(const std::string& path, const std::string& body) const {
        return raw_http::Request(server_->Port(), "PUT", path, "Content-Type: application/json\r\n",
                                 body);
    }
    // Takes the port's name from the config, not its device. The body has to be JSON: anything
    // else makes parse throw.
    Json Status(const std::string& port) const {
        return Json::parse(raw_http::Request(server_->Port(), "GET", "/api/ports/" + port).body);
    }
    void Stop() { server_->Stop(); }

private:
    // Declared before server_ so that it is destroyed after it: the server is started with a
    // reference to this link.
    std::unique_ptr<serve::PortLinks> link_;
    std::unique_ptr<serve::Server> server_;
};

// Two names for one port: "relays" in request paths and the state file, "COM1" for the simulated
// board. Three outputs are named but the port has 8. The text ends in a newline inside the
// [port.relays] table, so a line added after it is still a setting of this port.
const char kRelays[] = R"([port.relays]
device = "COM1"
outputs = ["pump", "lamp", "gate"]
)";

TEST(Pulse, TwoHundredMillisecondsOnTheBoardsClockWithinTwentyAndOffByItself) {
    ConfiguredServer server(kRelays, {});
    ASSERT_TRUE(server.Started());
    ASSERT_EQ(server.Put("/api/ports/relays", R"({"word": 1})").status, 200);
    sim::SetLogging(true);  // the board's trace, with the time of each line change
    const raw_http::Reply reply =
        server.Put("/api/ports/relays", R"({"pulse": {"output": 3, "ms": 200}})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // A pulse counts outputs from 1 while words count bits from 0: output 3 is bit 2, so word 1
    // becomes 1 | 4 = 5.
    EXPECT_EQ(Json::parse(reply.body)["word"], 5) << "answered once the output is on";
    // The trace is read only once the word is back at 1, so that it already holds the off.
    ASSERT_TRUE(
        Within(std::chrono::seconds(2), [&] { return server.Status("relays")["word"] == 1; }));
    const Lit lit = LitOnBoard("COM1", 2);
    ASSERT_TRUE(lit.on && lit.off);
    // Measured between two trace events, so neither the 5 ms polling nor the time of the HTTP
    // requests counts against the 20 ms allowed.
    EXPECT_NEAR(Ms(lit.to - lit.from), 200, 20);
    RecordProperty("on_ms", std::to_string(Ms(lit.to - lit.from)));
    EXPECT_EQ(sim::Outputs("COM1"), 1u) << "the other outputs stay as they were";
}

// The second request comes about 200 ms into the first pulse and runs 300 ms from there, so the
// output is on for about 500 ms in one piece.
TEST(Pulse, AskedAgainWhileItRunsLastsFromTheSecondRequest) {
    ConfiguredServer server(kRelays, {});
    ASSERT_TRUE(server.Started());
    ASSERT_EQ(server.Put("/api/ports/relays", R"({"word": 0})").status, 200);
    sim::SetLogging(true);
    const char* pulse = R"({"pulse": {"output": 1, "ms": 300}})";
    ASSERT_EQ(server.Put("/api/ports/relays", pulse).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(server.Put("/api/ports/relays", pulse).status, 200);
    ASSERT_TRUE(Within(std::chrono::seconds(2), [&] { return sim::Outputs("COM1") == 0; }));
    // Takes the first on and the first off after it: had the first pulse's end still switched the
    // output off, this would measure about 300 ms and fail.
    const Lit lit = LitOnBoard("COM1", 0);
    ASSERT_TRUE(lit.on && lit.off);
    // The allowance is wider than for a single pulse, as the sleep and the second request's own
    // time are part of the span.
    EXPECT_NEAR(Ms(lit.to - lit.from), 500, 40);
}

struct Ending {
    const char* what;
    const char* body;  // sent while a pulse of Q2 runs
    uint32_t after;    // the board long after
};

// gtest finds this by the argument's type and prints the row's name in a failure instead of its
// raw bytes.
void PrintTo(const Ending& row, std::ostream* out) {
    *out << row.what;
}

class PulseEndedBy : public testing::TestWithParam<Ending> {};

// The latest request wins: a change naming the pulsing output decides it, and no off comes
// later to undo that.
TEST_P(PulseEndedBy, AChangeNamingItsOutput) {
    ConfiguredServer server(kRelays, {});
    ASSERT_TRUE(server.Started());
    ASSERT_EQ(server.Put("/api/ports/relays", R"({"word": 1})").status, 200);
    // Output 2 is bit 1, so the board goes from 1 to 3 and each row's body arrives while it shows
    // 3.
    ASSERT_EQ(server.Put("/api/ports/relays", R"({"pulse": {"output": 2, "ms": 150}})").status,
              200);
    ASSERT_EQ(server.Put("/api/ports/relays", GetParam().body).status, 200);
    // Twice the pulse's length, so an off that was still due would have come by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sim::Outputs("COM1"), GetParam().after);
    EXPECT_EQ(server.Status("relays")["word"], GetParam().after);
}

// "set" counts bits from 0, so [1] is the pulsing Q2 itself and the word stays 3. A whole word
// names every bit, so 7 stays 7. Setting bit 2 does not name Q2: the board goes 3, then 7, and the
// pulse's own end takes bit 1 away, leaving 5.
INSTANTIATE_TEST_SUITE_P(
    Table, PulseEndedBy,
    testing::Values(Ending{"set_keeps_it_on", R"({"set": [1]})", 3},
                    Ending{"a_whole_word_keeps_its_bits", R"({"word": 7})", 7},
                    Ending{"all_off", R"({"all_off": true})", 0},
                    Ending{"a_change_of_another_output_does_not", R"({"set": [2]})", 5}),
    [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.what); });

TEST(Pulse, OutputInAPulseIsSavedOffSoARestartNeverLeavesItOn) {
    const std::string file = NewFolder() + "/state.json";
    ConfiguredServer server(kRelays, {"--state", file});
    ASSERT_TRUE(server.Started());
    ASSERT_EQ(server.Put("/api/ports/relays", R"({"word": 1})").status, 200);
    ASSERT_EQ(server.Put("/api/ports/relays", R"({"pulse": {"output": 3, "ms": 5000}})").status,
              200);
    // Five seconds leave the pulse running while both are compared: the board shows 5, the file
    // the same word without the pulsing bit, 5 - 4 = 1.
    EXPECT_EQ(sim::Outputs("COM1"), 5u);
    EXPECT_EQ(Json::parse(ReadAll(file))["ports"]["relays"]["word"], 1);
}

TEST(Pulse, StoppingServerSwitchesARunningPulseOffFirst) {
    const std::string file = NewFolder() + "/state.json";
    ConfiguredServer server(kRelays, {"--state", file});
    ASSERT_TRUE(server.Started());
    ASSERT_EQ(server.Put("/api/ports/relays", R"({"word": 1})").status, 200);
    // A minute long, so a stop that waited for the pulse to end by itself would miss the two
    // seconds allowed below.
    ASSERT_EQ(server.Put("/api/ports/relays", R"({"pulse": {"output": 2, "ms": 60000}})").status,
              200);
    ASSERT_EQ(sim::Outputs("COM1"), 3u);
    const auto start = Clock::now();
    server.Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // Checked as soon as Stop returns: by then the off has to be on the board, 3 without bit 1
    // being 1, and not still on its way.
    EXPECT_EQ(sim::Outputs("COM1"), 1u);
    EXPECT_EQ(Json::parse(ReadAll(file))["ports"]["relays"]["word"], 1);
}

// As a process: SIGTERM with a pulse running ends it off, before the exit.
TEST(Pulse, SigtermCutsAPulseShortWithItsOutputOff) {
    const std::string file = NewFolder() + "/state.json";
    // Given by --port and not by a config file, the port goes by its device name, so COM1 is also
    // its name in the path and in the state file.
    server_test::ServerProcess server(
        {"--simulate", "--port", "COM1", "--state", file, "--no-socket"});
    auto put = [&](const std::string& body) {
        return raw_http::Request(server.Port(), "PUT", "/api/ports/COM1",
                                 "Content-Type: application/json\r\n", body);
    };
    ASSERT_EQ(put(R"({"word": 8})").status, 200);
    // Output 1 is bit 0: 8 becomes 9, and the pulse's end brings it back to 8, logged as 08.
    ASSERT_EQ(put(R"({"pulse": {"output": 1, "ms": 60000}})").status, 200);
    std::chrono::milliseconds took{0};
    EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(5), &took), 0);
    EXPECT_LT(took, std::chrono::seconds(2));
    // The log's last change is the pulse's end, by the server as it stopped.
    const std::string said = server.Said();
    const size_t last = said.rfind(" COM1 ");
    ASSERT_NE(last, std::string::npos) << said;
    // 12 is the length of the text compared: the port, the word in two hex digits and the start of
    // the quoted report. The last entry for COM1 must show 08, not the 09 of the pulse.
    EXPECT_EQ(said.compare(last, 12, " COM1 08 \"za"), 0) << said;
    EXPECT_NE(said.find(" stop COM1 08 "), std::string::npos) << said;
    EXPECT_EQ(Json::parse(ReadAll(file))["ports"]["COM1"]["word"], 8);
}

struct Refused {
    const char* what;
    const char* body;
    // A part of the error message, looked for anywhere in the reply's body.
    const char* says;
};

void PrintTo(const Refused& row, std::ostream* out) {
    *out << row.what;
}

class PulseRefused : public testing::TestWithParam<Refused> {};

TEST_P(PulseRefused, BeforeAnythingIsSent) {
    ConfiguredServer server(kRelays, {});
    ASSERT_TRUE(server.Started());
    const raw_http::Reply reply = server.Put("/api/ports/relays", GetParam().body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find(GetParam().says), std::string::npos) << reply.body;
    // The port has no startup word, so its count starts at 0 and would show any call the request
    // had made.
    EXPECT_EQ(server.Status("relays")["changes"], 0);
}

// The limits are tried from just outside: output 0 as they count from 1, and 86400001 ms as a day
// is 24 * 60 * 60 * 1000 = 86400000. Toggle and set of one bit contradict each other: a bit that
// is on would go off by one and stay on by the other.
INSTANTIATE_TEST_SUITE_P(
    Table, PulseRefused,
    testing::Values(Refused{"output_0", R"({"pulse": {"output": 0, "ms": 5}})", "not output 0"},
                    Refused{"output_past_the_port", R"({"pulse": {"output": 9, "ms": 5}})",
                            "(this port has 8 outputs), not output 9"},
                    Refused{"no_time", R"({"pulse": {"output": 1}})", "1 to 86400000}"},
                    Refused{"over_a_day", R"({"pulse": {"output": 1, "ms": 86400001}})",
                            "not ms 86400001"},
                    Refused{"with_a_word", R"({"pulse": {"output": 1, "ms": 5}, "word": 1})",
                            "pulse: give it alone"},
                    Refused{"all_off_false", R"({"all_off": false})", "all_off: want true"},
                    Refused{"toggle_and_set_of_one_bit", R"({"toggle": [1], "set": [1]})",
                            "toggle: names a bit that set or clear names too"}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.what); });

TEST(Toggle, FlipsTheNamedBitsInTheLastWordSent) {
    ConfiguredServer server(kRelays, {});
    ASSERT_TRUE(server.Started());
    ASSERT_EQ(server.Put("/api/ports/relays", R"({"word": 5})").status, 200);
    // Toggle counts bits from 0, unlike a pulse's output: bits 0 and 1 are the mask 3, and 5 ^ 3 =
    // 6.
    const raw_http::Reply reply = server.Put("/api/ports/relays", R"({"toggle": [0, 1]})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Json::parse(reply.body)["word"], 6);
    EXPECT_EQ(sim::Outputs("COM1"), 6u);
}

struct Startup {
    const char* what;
    const char* startup;  // the port's startup line, or none
    const char* saved;    // the state file before, or none
    int calls;            // made at start
    int word;             // shown at start, -1 for not known
};

void PrintTo(const Startup& row, std::ostream* out) {
    *out << row.what;
}

class StartupWord : public testing::TestWithParam<Startup> {};

TEST_P(StartupWord, IsSentAsThePortsConfigSays) {
    const Startup& row = GetParam();
    const std::string file = NewFolder() + "/state.json";
    // With nothing saved the file is not written at all, so the server starts with a missing state
    // file, not an empty one.
    if (*row.saved) WriteFile(file, row.saved);
    const std::string toml = std::string(kRelays) + row.startup + "\n";
    ConfiguredServer server(toml, {"--state", file});
    ASSERT_TRUE(server.Started());
    const Json status = server.Status("relays");
    EXPECT_EQ(status["changes"], row.calls) << status;
    // A word that is not known is shown as null, not as 0, which would claim that all outputs are
    // off.
    if (row.word < 0) {
        EXPECT_TRUE(status["word"].is_null()) << status;
    } else {
        EXPECT_EQ(status["word"], row.word) << status;
        // Without a call the shown word comes from the state file alone and the board has not been
        // sent it, so there is nothing to compare.
        if (row.calls > 0) {
            EXPECT_EQ(sim::Outputs("COM1"), static_cast<uint32_t>(row.word));
        }
    }
}

// The first two rows both show 6 but differ in calls: without a startup line the saved word is
// only shown, with "restore" it is also sent. The last row has 6 saved and still sends and shows
// 1.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupWord,
    testing::Values(
        Startup{"none_sends_nothing", "", R"({"ports": {"relays": {"word": 6}}})", 0, 6},
        Startup{"restore_sends_the_saved_word", "startup = \"restore\"",
                R"({"ports": {"relays": {"word": 6}}})", 1, 6},
        Startup{"restore_with_nothing_saved_sends_nothing", "startup = \"restore\"", "", 0, -1},
        Startup{"a_safe_word_is_sent_whatever_was_saved", "startup = \"0x01\"",
                R"({"ports": {"relays": {"word": 6}}})", 1, 1}),
    [](const testing::TestParamInfo<Startup>& info) { return std::string(info.param.what); });

// --- The Unix socket.

std::string TokenFile(const std::string& folder) {
    const std::string file = folder + "/token";
    WriteFile(file, "abcdefghijklmnopqrstuvwx\n");
    // Readable and writable by the owner alone, whatever mode the file was created with.
    chmod(file.c_str(), 0600);
    return file;
}

TEST(UnixSocket, AsksNoTokenAndShowsEachPortsDeviceWhileTcpStillWantsTheToken) {
    const std::string folder = NewFolder();
    const std::string path = folder + "/kavril.sock";
    ConfiguredServer server(kRelays, {"--socket", path, "--token-file", TokenFile(folder)});
    ASSERT_TRUE(server.Started());
    EXPECT_EQ(server.Server().Socket(), path);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type bits. Owner and group may connect and others may not, which
    // matters as no token is asked here.
    EXPECT_EQ(info.st_mode & 0777, 0660u);

    raw_http::Reply list = OverSocket(path, "GET", "/api/ports");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(Json::parse(list.body)["ports"][0]["device"], "COM1");
    raw_http::Reply put = OverSocket(path, "PUT", "/api/ports/relays", "", R"({"set": [1]})");
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(sim::Outputs("COM1"), 2u);

    raw_http::Reply tcp = raw_http::Request(server.Server().Port(), "GET", "/api/ports");
    EXPECT_EQ(tcp.status, 401);
    // The refusal must not give away the device name that the socket's list shows.
    EXPECT_EQ(tcp.body.find("device"), std::string::npos);
}

TEST(UnixSocket, RequestWithAnOriginIsRefused) {
    const std::string path = NewFolder() + "/kavril.sock";
    ConfiguredServer server(kRelays, {"--socket", path});
    ASSERT_TRUE(server.Started());
    raw_http::Reply reply = OverSocket(path, "PUT", "/api/ports/relays",
                                       "Origin: http://evil.example\r\n", R"({"word": 1})");
    // Browsers add an Origin to requests a page makes to another site. This one is refused
    // although the socket asks for no token, and the count below shows that nothing was sent.
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(server.Status("relays")["changes"], 0);
}

TEST(UnixSocket, SocketAStoppedServerLeftIsTakenOverAndGoneAtTheEnd) {
    const std::string path = NewFolder() + "/kavril.sock";
    // What a killed server leaves: a socket file nobody listens on.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed, so the bytes after the path are 0. snprintf keeps the path within sun_path and ends
    // it with a null.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // bind creates the socket file and close does not remove it. Without a listen in between, a
    // connection to it is refused, which tells it from a live server's socket.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
    {
        // In a block of its own so that the server is destroyed before the path is looked at
        // below.
        ConfiguredServer server(kRelays, {"--socket", path});
        ASSERT_TRUE(server.Started());
        EXPECT_EQ(OverSocket(path, "GET", "/api/ports").status, 200);
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the server removes its socket as it stops";
}

TEST(UnixSocket, PathAnotherServerListensOnRefusesToStartWhenGivenAndOnlyWarnsByDefault) {
    const std::string folder = NewFolder();
    const std::string path = folder + "/kavril.sock";
    ConfiguredServer first(kRelays, {"--socket", path});
    ASSERT_TRUE(first.Started());
    {
        config::Config file;
        // Started by hand, as ConfiguredServer expects every start to succeed and would reset the
        // boards under the first server. The arguments parse well: the refusal comes from Start.
        serve::ServeParsed parsed = serve::ParseServeArgs(
            {"--listen", "127.0.0.1:0", "--port", "COM2", "--socket", path}, file);
        ASSERT_EQ(parsed.action, serve::ServeAction::kServe) << parsed.error;
        auto link = serve::MakeLink();
        std::string error;
        EXPECT_EQ(serve::Server::Start(parsed.config, *link, nullptr, &error), nullptr);
        EXPECT_NE(error.find("another kavril serve listens on unix:" + path), std::string::npos)
            << error;
    }
    // The same path as the default one: the second serves over TCP only, and says so.
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    // Copied, because the pointer from getenv may no longer hold the old value after setenv.
    const std::string saved = runtime ? runtime : "";
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    // Taken out so that the default socket's folder can come only from the variable just set.
    unsetenv("RUNTIME_DIRECTORY");
    server_test::RunningServer second({"--port", "COM2"});
    // Put back only after the second server has started, since it works out its default path as it
    // starts.
    if (runtime) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(second.Server().Socket(), "");
    EXPECT_NE(second.Log().find("warning: another kavril serve listens on unix:" + path),
              std::string::npos)
        << second.Log();
    // The second server has only COM2, so a 200 for "relays" can come from the first alone: its
    // socket was neither taken over nor removed.
    EXPECT_EQ(OverSocket(path, "GET", "/api/ports/relays").status, 200) << "still the first's";
}

}  // namespace
