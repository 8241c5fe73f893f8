// Every call on a port goes through its queue here: each port has a worker thread of its own,
// so ports are driven in parallel while the calls on one port are made one at a time, in
// arrival order, and each request gets the report of its own call. A port that went away is
// tried again every few seconds by its worker, and on its next call.
//
// Each change is planned here against the port's rules (kavril::PlanChange) with the word the
// port holds when its turn comes: a change that would break an interlock sends nothing, and
// one that switches an output of a group on goes out as the group off, the group's delay, then
// its word. No way in gets around it, since every change comes through here.
#pragma once
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "change.h"
#include "port_link.h"
#include "serve_options.h"
#include "word.h"

namespace serve {

using kavril::Word;

using kavril::Change;

using Clock = std::chrono::steady_clock;

// When an output went on: on this machine's steady clock, for its timer, and in UTC (UtcNow's
// form), as the state file and the API give it.
struct OnSince {
    Clock::time_point at;
    std::string utc;
};

struct PortStatus {
    bool known = false;  // a word was sent, now or before a restart
    Word word;           // the last word transmitted
    std::string report;  // the last report, empty before the first
    bool transmitted = false;
    std::string reason;      // why the last call reached no register; empty when it did
    std::string hint;        // what a person can do about it
    std::string time;        // of the last report (UTC, ISO 8601)
    std::string changed;     // of the last transmitted call, empty before any
    uint64_t changes = 0;    // calls on this port since the start
    bool connected = true;   // the port is held open now
    bool uncertain = false;  // the outputs may differ from `word`: the port was lost since
    // The outputs with a longest on-time (max_on) that are on, by bit: since when.
    std::map<int, OnSince> onSince;
    // The outputs of interlock groups, by bit: when each last changed, for the group's delay
    // (none: not since the server started, nor in the state file).
    std::map<int, Clock::time_point> changedAt;
};

struct Outcome {
    bool called = false;  // false: the server was stopping, nothing sent
    // The rule the change would break ("interlock up, down"): nothing was sent, the status
    // is as it was.
    std::string refused;
    std::vector<kavril::Outgoing> plan;  // the words the change became, in order
    size_t sent = 0;                     // how many of them went out
    bool cut = false;  // the server stopped during a wait: the words after it were not sent
    // The word sent last: the change's own, or the one that did not go out (plan[sent]), with
    // that call's result.
    Word word;
    CallResult result;
    PortStatus after;
    uint64_t saved = 0;                // the state file's write that holds it, 0 for none
    std::chrono::nanoseconds took{0};  // the last word's call, which ends with the strobe

    // A word of the plan did not go out: the port may show anything since.
    bool Failed() const { return called && refused.empty() && !cut && sent < plan.size(); }
};

class CallQueue {
public:
    // Runs on the port's worker after every call, before the request is answered.
    using Observer = std::function<void(size_t port, Outcome& outcome, const std::string& client)>;
    // Gets the outcome on the port's worker; it must not block.
    using Done = std::function<void(Outcome outcome)>;
    // Runs on the port's worker when a port's connection changed between calls: one that was
    // not open has been opened again, or an idle one was found gone; `status` shows which.
    using Noticed = std::function<void(size_t port, const PortStatus& status)>;

    static constexpr std::chrono::milliseconds kReopenEvery{3000};
    // How often an idle open port is looked at: an adapter pulled out shows within this.
    static constexpr std::chrono::milliseconds kCheckEvery{250};

    CallQueue(PortLinks& links, std::vector<config::Port> ports, std::vector<PortStatus> initial,
              Observer observer, Noticed noticed = nullptr,
              std::chrono::milliseconds reopenEvery = kReopenEvery);
    ~CallQueue();

    // `done` gets the outcome once the call has been made, or at once if the queue stopped.
    void Submit(size_t port, const Change& change, const std::string& client, Done done);
    // The same, waiting for it.
    Outcome Submit(size_t port, const Change& change, const std::string& client);
    std::vector<PortStatus> Snapshot() const;
    // The calls under way finish; the ones still waiting are refused.
    void Stop();

    size_t Waiting() const;  // requests queued behind the calls under way, on every port
    bool Stopping() const;
    const std::vector<config::Port>& Ports() const { return ports_; }

private:
    struct Job {
        Change change;
        std::string client;
        Done done;
    };
    // One port's requests and the thread that makes its calls.
    struct Lane {
        std::deque<Job> jobs;
        std::condition_variable wake;
        std::chrono::steady_clock::time_point reopenAt;  // while the port is not open
        std::thread worker;
    };
    void Work(size_t port);
    std::chrono::steady_clock::time_point ReopenAt(size_t port);
    Outcome Make(size_t port, Job& job);
    // With mutex_ held: when `word` may go out, its outputs of a group going on waiting out the
    // group's delay after the others' last change.
    Clock::time_point ReadyAt(size_t port, const Word& word) const;
    // With mutex_ held: `word` went out at `at` (`utc` on the wall clock).
    void Transmitted(size_t port, const Word& word, Clock::time_point at, const std::string& utc);

    PortLinks& links_;
    const std::vector<config::Port> ports_;
    std::vector<kavril::PortRules> rules_;   // by port
    std::vector<std::vector<int>> limited_;  // by port: the bits with a longest on-time
    Observer observer_;
    Noticed noticed_;
    const std::chrono::milliseconds reopenEvery_;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::vector<PortStatus> status_;
    bool stopping_ = false;
};

}  // namespace serve
