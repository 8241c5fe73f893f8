// A server in this process over the simulated boards, started from a `kavril serve` command
// line, with its log kept in a file the test can read.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "port_link.h"
#include "raw_http.h"
#include "server.h"
#include "sim_board.h"

namespace server_test {

// A fresh folder for state and token files.
inline std::string NewFolder() {
    std::string pattern = testing::TempDir() + "kavril-serve.XXXXXX";
    EXPECT_NE(mkdtemp(&pattern[0]), nullptr);
    return pattern;
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// What a test changes about a server before it starts.
struct Setup {
    std::function<void(serve::ServeConfig&)> adjust;  // the config, as parsed
    std::unique_ptr<serve::PortLinks> link;           // instead of the simulated boards
};

class RunningServer {
public:
    // `args` as after `kavril serve`; --listen 127.0.0.1:0 comes first unless given.
    explicit RunningServer(std::vector<std::string> args, Setup setup = {}) {
        sim::Reset();
        args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
        serve::ServeParsed parsed = serve::ParseServeArgs(args);
        EXPECT_EQ(parsed.action, serve::ServeAction::kServe) << parsed.error;
        if (setup.adjust) setup.adjust(parsed.config);
        link_ = setup.link ? std::move(setup.link) : serve::MakeLink();
        logPath_ = NewFolder() + "/log";
        log_ = fopen(logPath_.c_str(), "a");
        std::string error;
        server_ = serve::Server::Start(parsed.config, *link_, log_, &error);
        EXPECT_NE(server_, nullptr) << error;
    }
    ~RunningServer() {
        server_.reset();
        fclose(log_);
    }

    bool Started() const { return server_ != nullptr; }
    int Port() const { return server_->Port(); }
    serve::Server& Server() { return *server_; }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(Port()); }

    std::string Log() const { return ReadAll(logPath_); }  // the server flushes every line

    // The server lets the port go, as when its adapter is pulled: another program may take it
    // before the server's next call on it opens it again.
    void LetGo(const std::string& name) {
        const std::vector<config::Port>& ports = server_->Config().ports;
        for (size_t i = 0; i < ports.size(); ++i) {
            if (ports[i].name == name) link_->Port(i).Close();
        }
    }

    raw_http::Reply Send(const std::string& method, const std::string& path,
                         const std::string& extra = "", const std::string& body = "") const {
        return raw_http::Request(Port(), method, path, extra, body);
    }
    raw_http::Reply Put(const std::string& path, const std::string& body,
                        const std::string& extra = "") const {
        return Send("PUT", path, "Content-Type: application/json\r\n" + extra, body);
    }

    // The calls made on all ports since the start, as the API counts them (each port's
    // `changes`); `extra` passes the gate where it asks for more than the Host.
    uint64_t Changes(const std::string& extra = "") const {
        const raw_http::Reply reply = Send("GET", "/api/ports", extra);
        const nlohmann::json list = nlohmann::json::parse(reply.body, nullptr, false);
        if (reply.status != 200 || !list.is_object()) {
            ADD_FAILURE() << "GET /api/ports: " << reply.status << " " << reply.body;
            return UINT64_MAX;
        }
        uint64_t changes = 0;
        for (const nlohmann::json& port : list["ports"]) changes += port["changes"].get<uint64_t>();
        return changes;
    }

private:
    std::unique_ptr<serve::PortLinks> link_;
    std::unique_ptr<serve::Server> server_;
    std::string logPath_;
    FILE* log_ = nullptr;
};

}  // namespace server_test
