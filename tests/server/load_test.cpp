// 16 clients of 500 changes each over loopback, half on an 8-bit port and half on a 16-bit
// one, with the state file on and a stream watching: every change gets the report of its own
// call, the boards end on the last word applied, no two calls on one port overlap while each
// port stays held by its one handle, memory stays flat.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "event_reader.h"
#include "server_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOAD_UNDER_ASAN 1
#endif
#endif

namespace {

using server_test::EventReader;
using server_test::RunningServer;

#if defined(__SANITIZE_ADDRESS__) || defined(LOAD_UNDER_ASAN)
// The sanitizer keeps freed memory in quarantine, which shows as resident: ask its heap.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
size_t MemoryInUse() {
    return __sanitizer_get_current_allocated_bytes();
}
#else
size_t MemoryInUse() {
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    size_t kib = 0;
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0) kib = strtoul(line + 6, nullptr, 10);
    }
    if (status != nullptr) fclose(status);
    return kib * 1024;
}
#endif

// The simulated boards, counting the words sent and the calls under way on each port.
class CountingLink : public serve::PortLinks {
public:
    CountingLink() : sim_(serve::MakeLink()) {}
    bool Prepare(const std::vector<config::Port>& ports, std::string* error) override {
        if (!sim_->Prepare(ports, error)) return false;
        counted_.clear();
        for (size_t i = 0; i < ports.size(); ++i) {
            counted_.push_back(std::make_unique<Counted>(sim_->Port(i), *this));
        }
        return true;
    }
    serve::PortLink& Port(size_t index) override { return *counted_.at(index); }

    int MostOnOnePort() const { return mostOnOne_; }
    int MostOnAll() const { return mostOnAll_; }
    uint64_t Sent() const { return sent_; }

private:
    static void Raise(std::atomic<int>& most, int now) {
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    struct Counted : serve::PortLink {
        Counted(serve::PortLink& sim, CountingLink& link) : sim(sim), link(link) {}
        serve::CallResult Send(const kavril::Word& word, int bits) override {
            Raise(link.mostOnOne_, ++inside);
            Raise(link.mostOnAll_, ++link.inside_);
            serve::CallResult result = sim.Send(word, bits);
            ++link.sent_;
            --link.inside_;
            --inside;
            return result;
        }
        bool Reopen() override { return sim.Reopen(); }
        bool IsOpen() const override { return sim.IsOpen(); }
        bool StillThere() override { return sim.StillThere(); }
        int OpenRefusal() const override { return sim.OpenRefusal(); }
        void Close() override { sim.Close(); }
        serve::PortLink& sim;
        CountingLink& link;
        std::atomic<int> inside{0};
    };
    std::unique_ptr<serve::PortLinks> sim_;
    std::vector<std::unique_ptr<Counted>> counted_;
    std::atomic<int> inside_{0};
    std::atomic<int> mostOnOne_{0};
    std::atomic<int> mostOnAll_{0};
    std::atomic<uint64_t> sent_{0};
};

const int kClients = 16;
const int kChanges = 500;
const char* const kPorts[] = {"COM1", "COM2"};
const uint32_t kMasks[] = {0xFF, 0xFFFF};

struct Answer {
    int status = 0;
    int port = 0;
    uint64_t changes = 0;
    uint32_t word = 0;
    std::string report;
};

// Client `client`'s `count` changes: whole words, and every fourth bits set and cleared.
std::vector<Answer> RunClient(int serverPort, int client, int count) {
    httplib::Client http("127.0.0.1", serverPort);
    http.set_keep_alive(true);
    http.set_tcp_nodelay(true);
    const int port = client % 2;
    const uint32_t mask = kMasks[port];
    std::vector<Answer> answers;
    for (int i = 0; i < count; ++i) {
        std::string body;
        if (i % 4 == 3) {
            int bit = (client + i) % (port == 0 ? 8 : 16);
            body = "{\"set\": [" + std::to_string(bit) + "], \"clear\": [" +
                   std::to_string((bit + 1) % (port == 0 ? 8 : 16)) + "]}";
        } else {
            uint32_t word = (static_cast<uint32_t>(client) * 7919u + i * 104729u) & mask;
            body = "{\"word\": " + std::to_string(word) + "}";
        }
        Answer answer;
        answer.port = port;
        auto result =
            http.Put(("/api/ports/" + std::string(kPorts[port])).c_str(), body, "application/json");
        if (result) {
            answer.status = result->status;
            nlohmann::json json = nlohmann::json::parse(result->body, nullptr, false);
            if (json.is_object() && json.contains("word")) {
                answer.changes = json["changes"];
                answer.word = json["word"];
                answer.report = json["report"];
            }
        }
        answers.push_back(answer);
    }
    return answers;
}

std::vector<Answer> RunClients(int serverPort, int count) {
    std::vector<std::vector<Answer>> each(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] { each[c] = RunClient(serverPort, c, count); });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<Answer> all;
    for (auto& answers : each) all.insert(all.end(), answers.begin(), answers.end());
    return all;
}

std::string Report(uint32_t word) {
    char text[48];
    snprintf(text, sizeof text, "zarn: data transmitted %02X", word);
    return text;
}

TEST(Load, SixteenClientsOfFiveHundredChangesEach) {
    const std::string folder = server_test::NewFolder();
    auto counting = std::make_unique<CountingLink>();
    CountingLink& link = *counting;
    RunningServer server({"--port", "COM1", "--port", "COM2:16", "--state", folder + "/state"},
                         {nullptr, std::move(counting)});
    ASSERT_TRUE(server.Started());
    EventReader watcher(server.Port(), "", false);

    // A first round brings the threads, connections and heap to their working size.
    std::vector<Answer> answers = RunClients(server.Port(), 20);
    const size_t before = MemoryInUse();
    std::vector<Answer> load = RunClients(server.Port(), kChanges);
    const size_t after = MemoryInUse();
    answers.insert(answers.end(), load.begin(), load.end());

    const size_t total = kClients * (20 + kChanges);
    ASSERT_EQ(answers.size(), total);
    std::vector<std::vector<uint64_t>> changes(2);
    std::vector<Answer> last(2);
    for (const Answer& answer : answers) {
        ASSERT_EQ(answer.status, 200);
        // Each request's own word, in its own report.
        EXPECT_EQ(answer.report, Report(answer.word));
        changes[answer.port].push_back(answer.changes);
        if (answer.changes > last[answer.port].changes) last[answer.port] = answer;
    }
    for (int port = 0; port < 2; ++port) {
        // One call each, none lost or answered twice: the change counts are 1..N.
        std::vector<uint64_t>& seen = changes[port];
        std::sort(seen.begin(), seen.end());
        for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i + 1) << kPorts[port];

        nlohmann::json shown = nlohmann::json::parse(
            server.Send("GET", std::string("/api/ports/") + kPorts[port]).body);
        EXPECT_EQ(shown["word"], last[port].word) << kPorts[port];
        EXPECT_EQ(sim::Outputs(kPorts[port]), last[port].word) << kPorts[port];
        nlohmann::json saved = nlohmann::json::parse(server_test::ReadAll(folder + "/state"));
        EXPECT_EQ(saved["ports"][kPorts[port]]["word"], last[port].word);
    }

    EXPECT_EQ(link.Sent(), total) << "a word went to a board twice, or not at all";
    EXPECT_EQ(link.MostOnOnePort(), 1) << "two calls on one port overlapped";
    RecordProperty("most_calls_at_once_on_both_ports", link.MostOnAll());
    // Each port opened once at the start and held through it all.
    EXPECT_EQ(sim::OpenCount(), 2);
    EXPECT_EQ(sim::MostOpenAtOnce(), 2);
    EXPECT_EQ(sim::OpenHandles(), 2);

    // The stream saw it through to the end.
    EXPECT_TRUE(watcher.WaitFor([&](const EventReader::Ports& ports) {
        return ports.count("COM1") && ports.count("COM2") &&
               ports.at("COM1")["changes"] == last[0].changes &&
               ports.at("COM2")["changes"] == last[1].changes;
    }));

    RecordProperty("memory_before", std::to_string(before));
    RecordProperty("memory_after", std::to_string(after));
    // Nothing kept per change: a generous bound over 8,000 of them.
    EXPECT_LT(after, before + 16 * 1024 * 1024) << "before " << before << ", after " << after;
}

}  // namespace
