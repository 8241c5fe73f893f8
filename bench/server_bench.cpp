// The halves of the server's figures, each printing its numbers on one line:
//   server_bench direct CALLS                      setcom calls per second in this process
//   server_bench put HOST PORT NAME CLIENTS EACH   changes per second through PUT on a server,
//                                                  and their median latency in microseconds
//   server_bench hold HOST PORT COUNT              COUNT connections, each idle after one GET,
//                                                  held open until standard input closes
//   server_bench ports MS PORTS EACH               kavril serve in this process over PORTS
//                                                  simulated 8-bit ports whose line changes take
//                                                  MS ms each: changes per second through PUT,
//                                                  PORTS clients of EACH on one port, then one
//                                                  client on each port
//   server_bench rules EACH                        kavril serve in this process over a port
//                                                  whose Q1 and Q2 are a group and whose Q4
//                                                  has a max_on of 100 ms: the median latency
//                                                  in microseconds of EACH plain changes, of
//                                                  EACH reversals of the group (two words,
//                                                  no delay), of EACH with a delay of 20 ms
//                                                  and of EACH refused ones; then how late
//                                                  the max_on off came on the board's clock
//                                                  over 20 ons, median and latest, in ms
// The calls send count 8 words to a simulated board with its log off.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <httplib.h>
#include <string>
#include <thread>
#include <vector>

#include "KAVRIL.h"
#include "port_link.h"
#include "server.h"
#include "sim_board.h"

static double Seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

static int Direct(int calls) {
    sim::AddPort("COM1");
    sim::SetLogging(false);
    uint32_t word = 0;
    setcom("COM1", &word, 8);
    double start = Seconds();
    for (int i = 0; i < calls; ++i) {
        word = static_cast<uint32_t>(i) & 0xFF;
        setcom("COM1", &word, 8);
    }
    printf("%.0f\n", calls / (Seconds() - start));
    return 0;
}

static int Put(const char* host, int port, const std::string& name, int clients, int each) {
    std::atomic<int> failed{0};
    std::vector<std::vector<double>> latencies(clients);
    std::vector<std::thread> threads;
    double start = Seconds();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client client(host, port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            latencies[c].reserve(each);
            for (int i = 0; i < each; ++i) {
                std::string body = "{\"word\": " + std::to_string((c * each + i) & 0xFF) + "}";
                const double sent = Seconds();
                auto result = client.Put(("/api/ports/" + name).c_str(), body, "application/json");
                latencies[c].push_back(Seconds() - sent);
                if (!result || result->status != 200) ++failed;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    double elapsed = Seconds() - start;
    if (failed != 0) {
        fprintf(stderr, "server_bench: %d changes failed\n", failed.load());
        return 1;
    }
    std::vector<double> all;
    for (const auto& each_client : latencies)
        all.insert(all.end(), each_client.begin(), each_client.end());
    std::nth_element(all.begin(), all.begin() + all.size() / 2, all.end());
    printf("%.0f %.0f\n", clients * each / elapsed, all[all.size() / 2] * 1e6);
    return 0;
}

// A connection that asked for the port list once and now waits, kept alive, as an open page's
// would between changes. -1 when it could not.
static int IdleConnection(const char* host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || inet_pton(AF_INET, host, &address.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    const std::string get = "GET /api/ports HTTP/1.1\r\nHost: " + std::string(host) + ":" +
                            std::to_string(port) + "\r\n\r\n";
    if (send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
        close(fd);
        return -1;
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        size_t end = answer.find("\r\n\r\n");
        size_t length = answer.find("Content-Length: ");
        if (end != std::string::npos && length != std::string::npos &&
            answer.size() >= end + 4 + strtoul(answer.c_str() + length + 16, nullptr, 10)) {
            return fd;
        }
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
}

static int Hold(const char* host, int port, int count) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<int> open;
    for (int i = 0; i < count; ++i) {
        int fd = IdleConnection(host, port);
        if (fd < 0) {
            fprintf(stderr, "server_bench: connection %d failed: %s\n", i, strerror(errno));
            return 1;
        }
        open.push_back(fd);
    }
    printf("open\n");
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    for (int fd : open) close(fd);
    return 0;
}

// The simulated boards behind ports whose every line change costs `ms`, as a USB adapter's
// control transfer does: a word waits out its changes (two a bit, two for the strobe) before
// it goes to the board. Each port waits on its own.
class SlowLines : public serve::PortLinks {
public:
    explicit SlowLines(double ms) : ms_(ms), sim_(serve::MakeLink()) {}
    bool Prepare(const std::vector<config::Port>& ports, std::string* error) override {
        if (!sim_->Prepare(ports, error)) return false;
        slow_.clear();
        for (size_t i = 0; i < ports.size(); ++i) {
            slow_.push_back(std::make_unique<Slow>(sim_->Port(i), ms_));
        }
        return true;
    }
    serve::PortLink& Port(size_t index) override { return *slow_.at(index); }

private:
    struct Slow : serve::PortLink {
        Slow(serve::PortLink& sim, double ms) : sim(sim), ms(ms) {}
        serve::CallResult Send(const kavril::Word& word, int bits) override {
            const double until = Seconds() + ms * 1e-3 * (2 * bits + 2);
            while (Seconds() < until) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            return sim.Send(word, bits);
        }
        bool Reopen() override { return sim.Reopen(); }
        bool IsOpen() const override { return sim.IsOpen(); }
        bool StillThere() override { return sim.StillThere(); }
        int OpenRefusal() const override { return sim.OpenRefusal(); }
        void Close() override { sim.Close(); }
        serve::PortLink& sim;
        const double ms;
    };
    const double ms_;
    std::unique_ptr<serve::PortLinks> sim_;
    std::vector<std::unique_ptr<Slow>> slow_;
};

// Changes per second with PORTS clients of EACH changes: all on port 1, then one on each.
static int Ports(double ms, int ports, int each) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--no-socket"};
    for (int i = 1; i <= ports; ++i) args.insert(args.end(), {"--port", "COM" + std::to_string(i)});
    serve::ServeParsed parsed = serve::ParseServeArgs(args);
    if (parsed.action != serve::ServeAction::kServe) {
        fprintf(stderr, "server_bench: %s\n", parsed.error.c_str());
        return 1;
    }
    SlowLines link(ms);
    FILE* quiet = fopen("/dev/null", "w");
    std::string error;
    std::unique_ptr<serve::Server> server = serve::Server::Start(parsed.config, link, quiet, &error);
    if (!server) {
        fprintf(stderr, "server_bench: %s\n", error.c_str());
        return 1;
    }
    auto rate = [&](bool spread) {
        std::atomic<int> failed{0};
        std::vector<std::thread> clients;
        const double start = Seconds();
        for (int c = 0; c < ports; ++c) {
            clients.emplace_back([&, c] {
                httplib::Client client("127.0.0.1", server->Port());
                client.set_keep_alive(true);
                client.set_tcp_nodelay(true);
                const std::string path = "/api/ports/COM" + std::to_string(spread ? c + 1 : 1);
                for (int i = 0; i < each; ++i) {
                    const std::string body = "{\"word\": " + std::to_string((c + i) & 0xFF) + "}";
                    auto result = client.Put(path.c_str(), body, "application/json");
                    if (!result || result->status != 200) ++failed;
                }
            });
        }
        for (std::thread& client : clients) client.join();
        if (failed != 0) fprintf(stderr, "server_bench: %d changes failed\n", failed.load());
        return failed != 0 ? 0.0 : ports * each / (Seconds() - start);
    };
    const double one = rate(false);
    const double spread = rate(true);
    server.reset();
    fclose(quiet);
    if (one == 0 || spread == 0) return 1;
    printf("%.1f %.1f\n", one, spread);
    return 0;
}

// A server over one simulated port, COM1: Q1 and Q2 a group with `delayMs` between them,
// Q4 on for `limitMs` at most.
static std::unique_ptr<serve::Server> RulesServer(serve::PortLinks& link, FILE* log, int delayMs,
                                                  int limitMs) {
    serve::ServeParsed parsed =
        serve::ParseServeArgs({"--listen", "127.0.0.1:0", "--no-socket", "--port", "COM1"});
    config::Port& port = parsed.config.ports.at(0);
    port.outputs = {"up", "down", "lamp", "heater"};
    port.interlocks = {{kavril::Word(0x03), "up, down"}};
    port.interlockDelayMs = delayMs;
    port.maxOnMs.assign(8, 0);
    port.maxOnMs[3] = limitMs;
    std::string error;
    std::unique_ptr<serve::Server> server = serve::Server::Start(parsed.config, link, log, &error);
    if (!server) fprintf(stderr, "server_bench: %s\n", error.c_str());
    return server;
}

// The median latency in microseconds of `each` PUTs of `bodies` in turn, each answered `want`.
static double MedianPut(int port, const std::vector<std::string>& bodies, int each, int want) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    std::vector<double> took;
    for (int i = 0; i < each; ++i) {
        const double sent = Seconds();
        auto result = client.Put("/api/ports/COM1", bodies[i % bodies.size()], "application/json");
        took.push_back(Seconds() - sent);
        if (!result || result->status != want) {
            fprintf(stderr, "server_bench: %s answered %d\n", bodies[i % bodies.size()].c_str(),
                    result ? result->status : 0);
            return -1;
        }
    }
    std::nth_element(took.begin(), took.begin() + took.size() / 2, took.end());
    return took[took.size() / 2] * 1e6;
}

static int Rules(int each) {
    const int limitMs = 100, ons = 20;
    FILE* quiet = fopen("/dev/null", "w");
    std::unique_ptr<serve::PortLinks> link = serve::MakeLink();
    std::unique_ptr<serve::Server> server = RulesServer(*link, quiet, 0, limitMs);
    if (!server) return 1;
    const double plain = MedianPut(server->Port(), {"{\"word\": 4}", "{\"word\": 0}"}, each, 200);
    const double reversal = MedianPut(server->Port(), {"{\"word\": 1}", "{\"word\": 2}"}, each, 200);
    const double refused = MedianPut(server->Port(), {"{\"set\": [0, 1]}"}, each, 409);

    // How late the off comes after the limit, on the board's own clock.
    sim::SetLogging(true);
    for (int i = 0; i < ons; ++i) {
        if (MedianPut(server->Port(), {"{\"word\": 8}"}, 1, 200) < 0) return 1;
        while (sim::Outputs("COM1") & 0x08u) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::vector<double> late;
    uint32_t before = 0;
    std::chrono::steady_clock::time_point on;
    for (const sim::LineEvent& event : sim::Trace("COM1")) {
        const bool was = before & 0x08u, is = event.outputs & 0x08u;
        if (!was && is) on = event.at;
        if (was && !is) {
            late.push_back(std::chrono::duration<double, std::milli>(event.at - on).count() -
                           limitMs);
        }
        before = event.outputs;
    }
    sim::SetLogging(false);
    server.reset();

    server = RulesServer(*link, quiet, 20, limitMs);
    if (!server) return 1;
    const double delayed =
        MedianPut(server->Port(), {"{\"word\": 1}", "{\"word\": 2}"}, std::min(each, 50), 200);
    server.reset();
    fclose(quiet);
    if (plain < 0 || reversal < 0 || refused < 0 || delayed < 0 || late.size() != ons) return 1;
    std::sort(late.begin(), late.end());
    printf("%.0f %.0f %.0f %.0f %.2f %.2f\n", plain, reversal, delayed, refused,
           late[late.size() / 2], late.back());
    return 0;
}

// How long a port pulled out while idle takes to show disconnected on the API: ROUNDS times,
// the median and the slowest in milliseconds.
static int Unplug(int rounds) {
    serve::ServeParsed parsed =
        serve::ParseServeArgs({"--listen", "127.0.0.1:0", "--no-socket", "--port", "COM1"});
    std::unique_ptr<serve::PortLinks> link = serve::MakeLink();
    FILE* quiet = fopen("/dev/null", "w");
    std::string error;
    std::unique_ptr<serve::Server> server = serve::Server::Start(parsed.config, *link, quiet, &error);
    if (!server) {
        fprintf(stderr, "server_bench: %s\n", error.c_str());
        return 1;
    }
    httplib::Client client("127.0.0.1", server->Port());
    auto connected = [&] {
        auto got = client.Get("/api/ports/COM1");
        return got && got->body.find("\"connected\":true") != std::string::npos;
    };
    auto await = [&](bool wanted) {
        const double until = Seconds() + 30;
        while (connected() != wanted && Seconds() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return connected() == wanted;
    };
    std::vector<double> took;
    for (int i = 0; i < rounds; ++i) {
        const double start = Seconds();
        sim::Unplug("COM1");
        if (!await(false)) return 1;
        took.push_back((Seconds() - start) * 1000);
        sim::Plug("COM1");
        if (!await(true)) return 1;
    }
    server.reset();
    fclose(quiet);
    std::sort(took.begin(), took.end());
    printf("%.0f %.0f\n", took[took.size() / 2], took.back());
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "direct") == 0) return Direct(atoi(argv[2]));
    if (argc == 7 && strcmp(argv[1], "put") == 0) {
        return Put(argv[2], atoi(argv[3]), argv[4], atoi(argv[5]), atoi(argv[6]));
    }
    if (argc == 5 && strcmp(argv[1], "hold") == 0) {
        return Hold(argv[2], atoi(argv[3]), atoi(argv[4]));
    }
    if (argc == 3 && strcmp(argv[1], "unplug") == 0) return Unplug(atoi(argv[2]));
    if (argc == 5 && strcmp(argv[1], "ports") == 0) {
        return Ports(atof(argv[2]), atoi(argv[3]), atoi(argv[4]));
    }
    if (argc == 3 && strcmp(argv[1], "rules") == 0) return Rules(atoi(argv[2]));
    fprintf(stderr,
            "usage: server_bench direct CALLS | put HOST PORT NAME CLIENTS EACH |"
            " hold HOST PORT COUNT | ports MS PORTS EACH | unplug ROUNDS | rules EACH\n");
    return 2;
}
