// kavril serve over the ports of a kavril.toml: the API and the state file know them by the
// config's names, a status names the outputs, and an active-low output is inverted on the wire
// only, so the board gets the inverted bits while everything else shows what the user meant.
#include <stdio.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

#include "config.h"
#include "server_fixture.h"
#include "sim_board.h"

namespace {

using nlohmann::json;
using server_test::NewFolder;
using server_test::ReadAll;

// A server in this process over the config's text, with `args` after `kavril serve`.
class ConfigServer {
public:
    ConfigServer(const std::string& text, std::vector<std::string> args) {
        config::Config file;
        config::Error bad;
        EXPECT_TRUE(config::Parse(text, "kavril.toml", &file, &bad)) << config::Text(bad);
        args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
        serve::ServeParsed parsed = serve::ParseServeArgs(args, file);
        EXPECT_EQ(parsed.action, serve::ServeAction::kServe) << parsed.error;
        link_ = serve::MakeLink();
        std::string error;
        server_ = serve::Server::Start(parsed.config, *link_, nullptr, &error);
        EXPECT_NE(server_, nullptr) << error;
    }

    bool Started() const { return server_ != nullptr; }
    raw_http::Reply Get(const std::string& path) const {
        return raw_http::Request(server_->Port(), "GET", path);
    }
    raw_http::Reply Put(const std::string& path, const std::string& body) const {
        return raw_http::Request(server_->Port(), "PUT", path,
                                 "Content-Type: application/json\r\n", body);
    }
    // As the process ends: the server, then the link that held its ports.
    void Stop() {
        server_.reset();
        link_.reset();
    }

private:
    std::unique_ptr<serve::PortLinks> link_;
    std::unique_ptr<serve::Server> server_;
};

std::string TwoPorts(const std::string& state) {
    return R"(
[port.relays]
device = "COM5"
bits = 8
outputs = ["pump", "lamp", "fan"]
active_low = ["pump", 3]

[port.panel]
device = "COM6"
bits = 4
active_low = true

[serve]
state = ")" + state + "\"\n";
}

TEST(ServeConfig, TheApiAndTheStateFileUseTheConfigsNamesAndTheBoardGetsTheInvertedBits) {
    sim::Reset();
    const std::string state = NewFolder() + "/state.json";
    ConfigServer server(TwoPorts(state), {});
    ASSERT_TRUE(server.Started());

    raw_http::Reply listed = server.Get("/api/ports");
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json ports = json::parse(listed.body)["ports"];
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0]["name"], "panel");
    EXPECT_EQ(ports[0]["bits"], 4);
    EXPECT_FALSE(ports[0].contains("outputs"));  // none named
    EXPECT_EQ(ports[1]["name"], "relays");
    EXPECT_EQ(ports[1]["outputs"], json({"pump", "lamp", "fan"}));

    struct Row {
        const char* port;
        const char* body;
        uint32_t word;   // as the API shows it: 1 is on
        uint32_t board;  // what the register latched in the port's bits
        const char* device;
        uint32_t mask;  // the port's bits among the board register's 8
    } rows[] = {
        {"relays", R"({"word": 1})", 0x01, 0x04, "COM5", 0xFF},   // pump on: Q1 low, Q3 high
        {"relays", R"({"set": [2]})", 0x05, 0x00, "COM5", 0xFF},  // fan on too
        {"relays", R"({"set": [1], "clear": [0]})", 0x06, 0x03, "COM5", 0xFF},
        {"panel", R"({"word": 3})", 0x03, 0x0C, "COM6", 0x0F},    // every output active low
        {"panel", R"({"word": 0})", 0x00, 0x0F, "COM6", 0x0F},
    };
    for (const Row& row : rows) {
        raw_http::Reply changed = server.Put(std::string("/api/ports/") + row.port, row.body);
        ASSERT_EQ(changed.status, 200) << row.body << ": " << changed.body;
        const json answer = json::parse(changed.body);
        EXPECT_EQ(answer["word"], row.word) << row.body;
        EXPECT_EQ(answer["sent"], row.word) << row.body;
        EXPECT_EQ(sim::Outputs(row.device) & row.mask, row.board) << row.port << " " << row.body;
        const json saved = json::parse(ReadAll(state))["ports"];
        EXPECT_EQ(saved[row.port]["word"], row.word) << row.body;
    }
    EXPECT_EQ(json::parse(ReadAll(state))["ports"].size(), 2u);  // by name, not by device

    // A new server takes the words back by the names, and shows them as meant.
    server.Stop();
    ConfigServer again(TwoPorts(state), {"--port", "relays"});
    ASSERT_TRUE(again.Started());
    const json relays = json::parse(again.Get("/api/ports/relays").body);
    EXPECT_EQ(relays["word"], 0x06);
    EXPECT_EQ(relays["outputs"], json({"pump", "lamp", "fan"}));
    EXPECT_EQ(again.Get("/api/ports/panel").status, 404);  // not asked for
}

TEST(ServeConfig, APortGivenByItsDeviceKeepsItsOldNameAndNothingInverted) {
    sim::Reset();
    ConfigServer server(TwoPorts(NewFolder() + "/state.json"), {"--port", "COM7:8"});
    ASSERT_TRUE(server.Started());
    raw_http::Reply changed = server.Put("/api/ports/COM7", R"({"word": 165})");
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(sim::Outputs("COM7"), 165u);
    EXPECT_FALSE(json::parse(changed.body).contains("outputs"));
}

}  // namespace
