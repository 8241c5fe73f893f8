// Longest on-times (a port's max_on): the server switches an output off once it has been on
// for its limit, however it went on. One watcher thread serves every port; its off is a
// change through Pulses (client "max_on") like any other, so it goes through the rules too.
// The times are the queue's (PortStatus::onSince), kept across restarts in the state file.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_queue.h"
#include "pulses.h"

namespace serve {

class MaxOn {
public:
    using Log = std::function<void(const std::string&)>;

    MaxOn(std::vector<config::Port> ports, Log log);
    ~MaxOn();  // as Stop

    // Watches from `now` (each port's status) on; an output past its limit goes off at once.
    void Start(Pulses& pulses, const std::vector<PortStatus>& now);
    // After each call on a port and each change of its connection, on the port's worker.
    void Seen(size_t port, const PortStatus& status);
    // The port's outputs that have been on for their limit or longer.
    Word Overdue(size_t port) const;
    // For an orderly stop: every output with a limit that is on goes off now, one call per
    // port, waited for; nothing is watched after.
    void EndAll(const std::string& client);
    // Nothing is watched after; the outputs stay as they are.
    void Stop();

private:
    struct Watched {
        std::map<int, Clock::time_point> ends;  // by bit: the outputs on, when each goes off
        bool asked = false;  // an off is on its way
        bool held = false;   // the last off did not go out: wait for news of the port
    };
    void Note(size_t port, const PortStatus& status);  // with mutex_ held
    void Watch();
    void Off(size_t port, const Word& bits, const std::string& client);

    const std::vector<config::Port> ports_;
    const Log log_;
    Pulses* pulses_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Watched> watched_;
    bool ended_ = false;
    std::thread watcher_;
};

// A limit as the config writes it: 300ms, 90s, 30m, 2h.
std::string LimitText(int ms);
// The output as the config knows it: its name, or Q1, Q2, ...
std::string OutputName(const config::Port& port, int bit);

}  // namespace serve
