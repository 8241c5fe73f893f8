// The one queue every setcom call goes through: setcom is not reentrant, so a single thread
// makes the calls, in arrival order, and each request gets the report of its own call.
#pragma once
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serve_options.h"
#include "setcom_link.h"

namespace serve {

// What a request asks of a port: a whole word, or bits to set and clear in the last one.
struct Change {
    bool whole = true;
    uint32_t word = 0;
    uint32_t set = 0;
    uint32_t clear = 0;
};

struct PortStatus {
    bool known = false;  // a word was sent, now or before a restart
    uint32_t word = 0;   // the last word transmitted
    std::string report;  // the last report, empty before the first
    bool transmitted = false;
    std::string reason;    // why the last call reached no register; empty when it did
    std::string hint;      // what a person can do about it
    std::string time;      // of the last report (UTC, ISO 8601)
    std::string changed;   // of the last transmitted call, empty before any
    uint64_t changes = 0;  // calls on this port since the start
};

struct Outcome {
    bool called = false;  // false: the server was stopping, nothing sent
    uint32_t word = 0;    // the word sent
    CallResult result;
    PortStatus after;
    uint64_t saved = 0;  // the state file's write that holds it, 0 for none
};

class CallQueue {
public:
    // Runs on the queue's thread after every call, before the request is answered.
    using Observer = std::function<void(size_t port, Outcome& outcome, const std::string& client)>;
    // Gets the outcome on the queue's thread; it must not block.
    using Done = std::function<void(Outcome outcome)>;

    CallQueue(SetcomLink& link, std::vector<PortConfig> ports, std::vector<PortStatus> initial,
              Observer observer);
    ~CallQueue();

    // `done` gets the outcome once the call has been made, or at once if the queue stopped.
    void Submit(size_t port, const Change& change, const std::string& client, Done done);
    // The same, waiting for it.
    Outcome Submit(size_t port, const Change& change, const std::string& client);
    std::vector<PortStatus> Snapshot() const;
    // The call under way finishes; the ones still waiting are refused.
    void Stop();

    size_t Waiting() const;  // requests queued behind the call under way
    bool Stopping() const;
    uint64_t Calls() const { return calls_; }

private:
    struct Job {
        size_t port;
        Change change;
        std::string client;
        Done done;
    };
    void Work();
    Outcome Make(Job& job);

    SetcomLink& link_;
    const std::vector<PortConfig> ports_;
    Observer observer_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::vector<PortStatus> status_;
    bool stopping_ = false;

    std::atomic<uint64_t> calls_{0};
    std::thread worker_;
};

// Now as the API shows times: 2024-05-01T12:00:00.123Z.
std::string UtcNow();

}  // namespace serve
