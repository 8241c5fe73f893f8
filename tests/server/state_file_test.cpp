// The state file: what is written comes back, what is not ours is refused and left alone, and a
// server killed mid-run leaves a whole file holding the old word or the new one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "state_file.h"

extern char** environ;

namespace {

using server_test::NewFolder;
using server_test::ReadAll;
using server_test::RunningServer;
using server_test::WriteFile;

TEST(StateFile, RoundTrip) {
    const std::string file = NewFolder() + "/state.json";
    serve::StateFile written(file);
    std::string error;
    ASSERT_TRUE(written.Save(
        "COM1", {0xA5, "zarn: data transmitted A5", "2024-05-01T12:00:00.000Z"}, &error))
        << error;
    ASSERT_TRUE(written.Save("/dev/serial/by-id/usb-x", {0xFFFFFFFF, "r", "t"}, &error)) << error;

    serve::StateFile read(file);
    ASSERT_TRUE(read.Load(&error)) << error;
    const std::map<std::string, serve::SavedPort> ports = read.Ports();
    ASSERT_EQ(ports.size(), 2u);
    const serve::SavedPort& com1 = ports.at("COM1");
    EXPECT_EQ(com1.word, 0xA5u);
    EXPECT_EQ(com1.report, "zarn: data transmitted A5");
    EXPECT_EQ(com1.time, "2024-05-01T12:00:00.000Z");
    EXPECT_EQ(ports.at("/dev/serial/by-id/usb-x").word, 0xFFFFFFFFu);
}

TEST(StateFile, MissingFileIsAnEmptyState) {
    serve::StateFile state(NewFolder() + "/none.json");
    std::string error;
    EXPECT_TRUE(state.Load(&error)) << error;
    EXPECT_TRUE(state.Ports().empty());
}

TEST(StateFile, SaveLeavesNoTemporaryFileBehind) {
    const std::string folder = NewFolder();
    serve::StateFile state(folder + "/state.json");
    std::string error;
    for (uint32_t word = 0; word < 3; ++word)
        ASSERT_TRUE(state.Save("COM1", {word, "", ""}, &error));
    EXPECT_EQ(system(("test \"$(ls " + folder + ")\" = state.json").c_str()), 0);
}

TEST(StateFile, PortsNotServedNowStayInTheFile) {
    const std::string file = NewFolder() + "/state.json";
    WriteFile(file, R"({"ports": {"COM4": {"word": 7, "report": "x", "time": "y"}}})");
    serve::StateFile state(file);
    std::string error;
    ASSERT_TRUE(state.Load(&error)) << error;
    ASSERT_TRUE(state.Save("COM1", {1, "", ""}, &error)) << error;
    nlohmann::json json = nlohmann::json::parse(ReadAll(file));
    EXPECT_EQ(json["ports"]["COM4"]["word"], 7);
    EXPECT_EQ(json["ports"]["COM1"]["word"], 1);
}

struct Unfit {
    const char* what;
    const char* text;
    const char* says;
};

const Unfit kUnfit[] = {
    {"not_json", "{\"ports\": {", "is not JSON; move it away"},
    {"empty", "", "is not JSON"},
    {"no_ports", R"({"words": {}})", "has no \"ports\" object"},
    {"ports_not_an_object", R"({"ports": [1]})", "has no \"ports\" object"},
    {"word_missing", R"({"ports": {"COM1": {"report": "x"}}})",
     "has no 32-bit \"word\" for 'COM1'"},
    {"word_negative", R"({"ports": {"COM1": {"word": -1}}})", "has no 32-bit \"word\""},
    {"word_over_32_bits", R"({"ports": {"COM1": {"word": 4294967296}}})", "has no 32-bit \"word\""},
    {"word_as_text", R"({"ports": {"COM1": {"word": "5"}}})", "has no 32-bit \"word\""},
};

class UnfitStateFile : public testing::TestWithParam<Unfit> {};

TEST_P(UnfitStateFile, IsRefusedAndLeftAsItWas) {
    const std::string file = NewFolder() + "/state.json";
    WriteFile(file, GetParam().text);
    serve::StateFile state(file);
    std::string error;
    EXPECT_FALSE(state.Load(&error));
    EXPECT_NE(error.find("state file '" + file + "' "), std::string::npos) << error;
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
    EXPECT_EQ(ReadAll(file), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, UnfitStateFile, testing::ValuesIn(kUnfit),
                         [](const testing::TestParamInfo<Unfit>& info) {
                             return std::string(info.param.what);
                         });

TEST(StateFile, ServerShowsTheSavedWordsAndSendsNothingAtStart) {
    const std::string file = NewFolder() + "/state.json";
    WriteFile(file, R"({"ports": {"COM1": {"word": 165, "report": "zarn: data transmitted A5",
                                           "time": "2024-05-01T12:00:00.000Z"},
                                  "COM2": {"word": 511}}})");
    RunningServer server({"--port", "COM1", "--port", "COM2", "--port", "COM3", "--state", file});
    ASSERT_TRUE(server.Started());
    raw_http::Reply reply = server.Send("GET", "/api/ports");
    const std::string run = server.Server().Run();
    EXPECT_NE(reply.body.find(R"({"bits":8,"changed":"2024-05-01T12:00:00.000Z","changes":0,)"
                              R"("hint":null,"name":"COM1","reason":null,"report":"zarn: data )"
                              R"(transmitted A5","run":")" +
                              run +
                              R"(","time":"2024-05-01T12:00:00.000Z","transmitted":true,)"
                              R"("word":165})"),
              std::string::npos)
        << reply.body;
    // 511 does not fit COM2's 8 bits: it was saved for a wider port, so nothing is known.
    EXPECT_NE(reply.body.find(R"("name":"COM2","reason":null,"report":null,"run":")" + run +
                              R"(","time":null,"transmitted":false,"word":null)"),
              std::string::npos)
        << reply.body;
    EXPECT_EQ(server.Server().Queue().Calls(), 0u);
    EXPECT_EQ(sim::OpenCount(), 0);

    // Bits set now are set in the saved word.
    reply = server.Put("/api/ports/COM1", R"({"set": [1]})");
    EXPECT_NE(reply.body.find("zarn: data transmitted A7"), std::string::npos) << reply.body;
}

TEST(StateFile, TransmittedChangeIsInTheFileBeforeItIsAnswered) {
    const std::string file = NewFolder() + "/state.json";
    RunningServer server({"--port", "COM1", "--port", "COM9", "--state", file});
    ASSERT_TRUE(server.Started());
    sim::PortSetup held;
    held.heldElsewhere = true;
    sim::AddPort("COM9", held);
    ASSERT_EQ(server.Put("/api/ports/COM1", R"({"word": 66})").status, 200);
    ASSERT_EQ(server.Put("/api/ports/COM9", R"({"word": 3})").status, 503);
    nlohmann::json json = nlohmann::json::parse(ReadAll(file));
    EXPECT_EQ(json["ports"]["COM1"]["word"], 66);
    EXPECT_EQ(json["ports"]["COM1"]["report"], "zarn: data transmitted 42");
    EXPECT_FALSE(json["ports"].contains("COM9"));  // nothing went out there
}

// kavril-sim serve as a process of its own, killed with SIGKILL.
class ServerProcess {
public:
    explicit ServerProcess(const std::string& state) {
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        const char* argv[] = {KAVRIL_SIM, "serve",   "--listen",    "127.0.0.1:0", "--port",
                              "COM1",     "--state", state.c_str(), nullptr};
        EXPECT_EQ(
            posix_spawn(&pid_, KAVRIL_SIM, &actions, nullptr, const_cast<char**>(argv), environ),
            0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        // "kavril serve: listening on http://127.0.0.1:PORT/ ..."
        std::string said;
        char c;
        while (said.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) said += c;
        close(out[0]);
        size_t at = said.find("127.0.0.1:");
        port_ = at == std::string::npos ? 0 : atoi(said.c_str() + at + 10);
        EXPECT_GT(port_, 0) << said;
    }
    ~ServerProcess() { Kill(); }

    int Port() const { return port_; }
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

uint32_t SavedWord(const std::string& file) {
    nlohmann::json json = nlohmann::json::parse(ReadAll(file), nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << ReadAll(file);
    if (json.is_discarded()) return UINT32_MAX;
    return json["ports"]["COM1"]["word"].get<uint32_t>();
}

// Each round kills the server while a change is on its way (before or after its answer) and
// starts the next one on what it left.
TEST(StateFile, ServerKilledMidRunLeavesTheOldWordOrTheNewOne) {
    const std::string file = NewFolder() + "/state.json";
    uint32_t old = 0;
    {
        ServerProcess first(file);
        ASSERT_EQ(raw_http::Request(first.Port(), "PUT", "/api/ports/COM1",
                                    "Content-Type: application/json\r\n", R"({"word": 0})")
                      .status,
                  200);
    }
    for (uint32_t round = 1; round <= 24; ++round) {
        ServerProcess server(file);
        const std::string shown = raw_http::Request(server.Port(), "GET", "/api/ports/COM1").body;
        EXPECT_NE(shown.find("\"word\":" + std::to_string(old) + "}"), std::string::npos) << shown;

        const uint32_t word = round * 10 % 256;
        const std::string body = "{\"word\": " + std::to_string(word) + "}";
        const std::string head =
            "PUT /api/ports/COM1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
        const bool answered = round % 3 == 0;
        if (answered) {
            ASSERT_EQ(raw_http::Send(server.Port(), head + "Connection: close\r\n", body).status,
                      200);
        } else {
            // Killed as soon as the request is out, or a few changes later.
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(server.Port()));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            const std::string request = head + "\r\n" + body;
            for (uint32_t i = 0; i < round % 3; ++i) {
                ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(request.size()));
            }
            server.Kill();
            close(fd);
        }
        server.Kill();
        uint32_t saved = SavedWord(file);
        if (answered) {
            EXPECT_EQ(saved, word) << "round " << round;
        } else {
            EXPECT_TRUE(saved == old || saved == word) << "round " << round << ": " << saved;
        }
        old = saved;
    }
}

}  // namespace
