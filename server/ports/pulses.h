// Outputs switched on for a while, held by the server: on now, off when the time is up, even
// when the page that asked has gone. Every change a request asks for goes through here to the
// queue, so that a change naming a pulsing output ends its pulse (the latest request wins), in
// the order the queue makes the calls.
#pragma once
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "call_queue.h"

namespace serve {

class Pulses {
public:
    // `log` hears of a pulse refused before it reached the queue.
    explicit Pulses(CallQueue& queue, std::function<void(const std::string&)> log = nullptr);
    ~Pulses();  // ends every pulse, as EndAll

    // A change a request asks for: the pulses of the outputs it names end without a call of
    // their own (a whole word names them all).
    void Change(size_t port, const serve::Change& change, const std::string& client,
                CallQueue::Done done);
    // The same, returning once the call is made.
    Outcome Change(size_t port, const serve::Change& change, const std::string& client);
    // Switches bit `bit` of the port on and, `ms` after that call's strobe, off. Asked again
    // while it runs, the time counts from the new call. `done` gets the switching on.
    void Start(size_t port, int bit, int ms, const std::string& client, CallQueue::Done done);
    // The bits of the port that are on only for a pulse: the word at rest has them off.
    Word Pulsing(size_t port) const;
    // The bits whose pulse ended but whose off did not go out (the port was gone): off still,
    // until a change names them.
    Word Owed(size_t port) const;
    // Switches every pulsing output off now, one call per port, waits for those calls, and
    // takes no pulse after. For a stop: nothing stays on that should have gone off.
    void EndAll(const std::string& client);

private:
    struct Pulse {
        uint64_t asked = 0;  // the latest request for it
        uint64_t timed = 0;  // the request whose call set `ends`; 0 while none went out
        std::chrono::steady_clock::time_point ends;
        // It ends at `ends` unless a later request's call is still to come.
        bool Due() const { return timed != 0 && timed == asked; }
    };
    using Key = std::pair<size_t, int>;  // port, bit

    void Forget(size_t port, const Word& bits, bool all);  // with mutex_ held
    void On(Key key, uint64_t asked, int ms, const Outcome& outcome);
    void Watch();

    CallQueue& queue_;
    const std::function<void(const std::string&)> log_;
    // Recursive: a stopped queue answers a Submit at once, inside our own lock.
    mutable std::recursive_mutex mutex_;
    std::condition_variable_any changed_;
    std::map<Key, Pulse> pulses_;
    std::map<size_t, Word> owed_;  // by port
    uint64_t asked_ = 0;
    bool ended_ = false;
    std::thread watcher_;
};

}  // namespace serve
