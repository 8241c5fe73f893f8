// The MQTT bridge's figures, as rows figure<TAB>value<TAB>goal: a command on MQTT to the word
// latched in the simulated register (median and slowest of 100) against the same change
// through HTTP PUT on a keep-alive connection, and the commands per second the bridge takes to
// the register when they come as fast as the broker hands them over.
//
// One process: a mosquitto of its own on a free loopback port (set_tcp_nodelay on: with
// Nagle's algorithm on its sockets the slowest command waits out a delayed ACK, ~40 ms),
// kavril serve in-process over the simulated boards behind a link that notes when each call
// has latched its word.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "port_link.h"
#include "server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Must stay even, since the medians in main average the two middle samples, and no more than 254,
// past which the words in a run start to repeat. One row's label also spells out the 100.
const int kSamples = 100;
// Below the bridge's backlog of 1024 waiting commands, past which it drops them.
const int kBurst = 1000;
const char kPrefix[] = "kavril/bench";

// The simulated boards, noting when each call returned: the word is in the register then.
class LatchClock : public serve::PortLinks {
public:
    LatchClock() : sim_(serve::MakeLink()) {}
    bool Prepare(const std::vector<config::Port>& ports, std::string* error) override {
        if (!sim_->Prepare(ports, error)) return false;
        // Reached only once the simulated boards have accepted the ports, so a refused Prepare
        // leaves the earlier wrappers as they were. Each wrapper refers to the simulated port of
        // the same index, which is why all of them are rebuilt here.
        ports_.clear();
        for (size_t i = 0; i < ports.size(); ++i) {
            ports_.push_back(std::make_unique<Held>(*this, sim_->Port(i)));
        }
        return true;
    }
    // Valid only after a successful Prepare; an index past the prepared ports throws
    // std::out_of_range.
    serve::PortLink& Port(size_t index) override { return *ports_.at(index); }
    // When `word` latched, waiting for it; false after 5 s.
    bool AwaitWord(uint32_t word, Clock::time_point* at) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Looks only at the latest word, so a caller must ask for one that differs from the word
        // before it: if 7 were latched already, waiting for another 7 would return at once with
        // the old time. The predicate also covers a word that latched before the wait began.
        bool done = changed_.wait_for(lock, std::chrono::seconds(5), [&] { return last_ == word; });
        *at = at_;
        return done;
    }
    // Waits until `calls` calls in total, counted from construction, have returned, or gives up
    // after 30 s and returns false. Counting suits the burst, where words repeat and the last one
    // seen says nothing about how many came before it. `at` gets the time of the latest call, in
    // either case.
    bool AwaitCalls(uint64_t calls, Clock::time_point* at) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool done = changed_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_ >= calls; });
        *at = at_;
        return done;
    }
    uint64_t Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    // Forwards everything to the simulated port and adds only the note after Send. It holds
    // references, so both the clock and the simulated port must outlive it.
    struct Held : serve::PortLink {
        Held(LatchClock& clock, serve::PortLink& sim) : clock(clock), sim(sim) {}
        serve::CallResult Send(const kavril::Word& word, int bits) override {
            serve::CallResult result = sim.Send(word, bits);
            // Comes after sim.Send has returned, so the noted time includes the whole transfer.
            // The result is not looked at: the count is of calls that returned.
            clock.Latched(word.Low32());
            return result;
        }
        bool Reopen() override { return sim.Reopen(); }
        bool IsOpen() const override { return sim.IsOpen(); }
        bool StillThere() override { return sim.StillThere(); }
        int OpenRefusal() const override { return sim.OpenRefusal(); }
        void Close() override { sim.Close(); }
        LatchClock& clock;
        serve::PortLink& sim;
    };
    // Runs on whichever thread called Send, while main waits in AwaitWord or AwaitCalls. Count,
    // word and time change under one lock, so a waiter sees them as one set.
    void Latched(uint32_t word) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++calls_;
        last_ = word;
        at_ = Clock::now();
        changed_.notify_all();
    }

    // Declared before ports_ and so destroyed after it: the wrappers refer to ports that this
    // object hands out.
    std::unique_ptr<serve::PortLinks> sim_;
    std::vector<std::unique_ptr<Held>> ports_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t calls_ = 0;
    // No command here sends this value, as they all lie in 0 to 255, so AwaitWord cannot succeed
    // before the first call.
    uint32_t last_ = UINT32_MAX;
    Clock::time_point at_;
};

// Binding with port 0 lets the kernel choose a number, which getsockname reads back. The socket is
// then closed so that the broker can listen on that number itself.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Returns a connected loopback socket that the caller must close, or -1. It serves both as the
// probe for a listening broker and as the connection for the PUTs.
int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    // Small requests leave at once instead of waiting for earlier data to be acknowledged, which
    // would distort the HTTP latency.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// mosquitto on loopback with a folder of its own, for this run only.
class Broker {
public:
    Broker() {
        char pattern[] = "/tmp/kavril-mqtt-bench.XXXXXX";
        folder_ = mkdtemp(pattern);
        port_ = FreePort();
        // The zeros lift mosquitto's limits on queued and in-flight messages, so that the burst is
        // neither dropped nor throttled at the broker. Started as root, mosquitto would switch to
        // another user, who could not enter the folder, since mkdtemp opens it to its owner alone;
        // hence the user line.
        std::ofstream(folder_ + "/mosquitto.conf")
            << "user " << (getuid() == 0 ? "root" : "nobody") << "\nallow_anonymous true\n"
            << "persistence false\nmax_queued_messages 0\nmax_inflight_messages 0\nset_tcp_nodelay true\n"
            << "listener " << port_ << " 127.0.0.1\n";
        pid_ = fork();
        if (pid_ == 0) {
            freopen("/dev/null", "w", stdout);
            freopen((folder_ + "/broker.log").c_str(), "w", stderr);
            execl("/usr/sbin/mosquitto", "mosquitto", "-c", (folder_ + "/mosquitto.conf").c_str(),
                  static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit ends the child without running the parent's exit
            // handlers or flushing its copied stdio buffers.
            _exit(127);
        }
        // The broker counts as ready when it accepts a connection. After 500 tries 10 ms apart,
        // about 5 s, the constructor returns anyway, and main notices when no command comes
        // through.
        for (int i = 0; i < 500; ++i) {
            int fd = Connect(port_);
            if (fd >= 0) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Broker() {
        // The broker is stopped and reaped before its folder goes, so it is no longer using the
        // configuration or the log when they are removed.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        system(("rm -rf '" + folder_ + "'").c_str());
    }
    int Port() const { return port_; }

private:
    std::string folder_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// The hub's side: one connection that publishes at QoS 1.
class Hub {
public:
    explicit Hub(int port) {
        client_ = mosquitto_new("bench-hub", true, nullptr);
        // Zero means no limit on unacknowledged QoS 1 messages; otherwise the client would hold
        // back part of the burst until acknowledgements arrived.
        mosquitto_max_inflight_messages_set(client_, 0);
        mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect(client_, "127.0.0.1", port, 30);
        // A thread of the library does the network work, so Publish only hands its message over
        // and does not wait for the broker's acknowledgement.
        mosquitto_loop_start(client_);
    }
    ~Hub() {
        // The disconnect has to come first: without force, mosquitto_loop_stop waits for the
        // network thread, which ends once the client has disconnected.
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    void Publish(const std::string& topic, const std::string& payload) {
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, false);
    }

private:
    mosquitto* client_;
};

// A PUT on a kept-alive connection; the answer is read whole before the next.
bool Put(int fd, int port, uint32_t word) {
    const std::string body = "{\"word\": " + std::to_string(word) + "}";
    const std::string request = "PUT /api/ports/COM1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send rather than a
    // SIGPIPE that would end the process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        size_t end = answer.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t length = 0;
            size_t at = answer.find("Content-Length: ");
            if (at == std::string::npos) at = answer.find("content-length: ");
            // The 16 skips "Content-Length: " in either spelling. Without such a header the body
            // counts as empty.
            if (at != std::string::npos) length = strtoul(answer.c_str() + at + 16, nullptr, 10);
            // With the blank line found at 120 and a length of 30, the answer is complete at 120 +
            // 4 + 30 = 154 bytes. The status follows the nine characters of "HTTP/1.1 ", hence
            // offset 9.
            if (answer.size() >= end + 4 + length) return answer.compare(9, 3, "200") == 0;
        }
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        answer.append(buffer, got);
    }
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void Row(const char* figure, const std::string& value, const char* goal) {
    printf("%s\t%s\t%s\n", figure, value.c_str(), goal);
    // Each row is flushed as it is printed, so it shows at once even when the output goes to a
    // pipe.
    fflush(stdout);
}

std::string Fixed(double value, int digits) {
    char text[32];
    snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

}  // namespace

// The order of the locals matters: on an early return the hub goes first, then the server, then
// the link it sends through, and the broker last.
int main() {
    mosquitto_lib_init();
    Broker broker;
    serve::ServeParsed parsed = serve::ParseServeArgs(
        {"--listen", "127.0.0.1:0", "--simulate", "--port", "COM1", "--mqtt",
         "mqtt://127.0.0.1:" + std::to_string(broker.Port()), "--mqtt-prefix", kPrefix});
    if (parsed.action != serve::ServeAction::kServe) {
        fprintf(stderr, "mqtt_bench: %s\n", parsed.error.c_str());
        return 1;
    }
    LatchClock link;
    std::string error;
    FILE* quiet = fopen("/dev/null", "w");
    std::unique_ptr<serve::Server> server = serve::Server::Start(parsed.config, link, quiet, &error);
    if (!server) {
        fprintf(stderr, "mqtt_bench: %s\n", error.c_str());
        return 1;
    }
    Hub hub(broker.Port());
    const std::string set = std::string(kPrefix) + "/COM1/word/set";
    Clock::time_point at;
    // Connected once a command comes through.
    for (int i = 0; i < 100 && !link.Calls(); ++i) {
        hub.Publish(set, "0");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!link.Calls()) {
        fprintf(stderr, "mqtt_bench: the bridge never took a command from the broker\n");
        return 1;
    }
    // Several zeros may have been published before the first one latched. The pause lets the rest
    // drain, as a late one could replace the word a sample waits for or add to the calls counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::vector<double> mqtt, http;
    for (int i = 0; i < kSamples; ++i) {
        // Gives 1, 2, up to 100, so each word differs from the one before it and the first differs
        // from the zeros above, as AwaitWord needs.
        const uint32_t word = 1 + i % 254;
        const Clock::time_point start = Clock::now();
        hub.Publish(set, std::to_string(word));
        if (!link.AwaitWord(word, &at)) {
            fprintf(stderr, "mqtt_bench: command %d never latched\n", i);
            return 1;
        }
        mqtt.push_back(Ms(at - start));
    }
    int fd = Connect(server->Port());
    for (int i = 0; i < kSamples; ++i) {
        // Counts down from 255 to 156, so the first PUT also differs from the last MQTT word, 100.
        const uint32_t word = 255 - i % 254;
        const Clock::time_point start = Clock::now();
        // Put returns after the whole answer is read, but the figure uses the time noted at the
        // latch, so the answer's way back is not counted.
        if (!Put(fd, server->Port(), word) || !link.AwaitWord(word, &at)) {
            fprintf(stderr, "mqtt_bench: PUT %d failed\n", i);
            return 1;
        }
        http.push_back(Ms(at - start));
    }
    close(fd);
    std::sort(mqtt.begin(), mqtt.end());
    std::sort(http.begin(), http.end());
    // With 100 sorted samples this is the mean of those at indexes 49 and 50.
    const double mqttMedian = (mqtt[kSamples / 2 - 1] + mqtt[kSamples / 2]) / 2;
    const double httpMedian = (http[kSamples / 2 - 1] + http[kSamples / 2]) / 2;

    // Every sample has been waited for by now, so the difference from this count belongs to the
    // burst.
    const uint64_t before = link.Calls();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBurst; ++i) hub.Publish(set, std::to_string(i & 0xFF));
    if (!link.AwaitCalls(before + kBurst, &at)) {
        fprintf(stderr, "mqtt_bench: %llu of %d commands reached the register\n",
                static_cast<unsigned long long>(link.Calls() - before), kBurst);
        return 1;
    }
    // The span runs from just before the first publish to the latest latch, so publishing time is
    // included.
    const double perSecond = kBurst / std::chrono::duration<double>(at - start).count();

    Row("MQTT command to register latched, median (ms)", Fixed(mqttMedian, 2), "< 1000");
    Row("MQTT command to register latched, slowest of 100 (ms)", Fixed(mqtt.back(), 2), "< 1000");
    Row("HTTP PUT to register latched, median (ms)", Fixed(httpMedian, 2), "-");
    Row("ratio MQTT / HTTP PUT, median", Fixed(mqttMedian / httpMedian, 2), "-");
    Row("MQTT commands per second the bridge takes", Fixed(perSecond, 0), ">= 800");
    // The server goes before the stream it was given is closed.
    server.reset();
    fclose(quiet);
    return 0;
}
