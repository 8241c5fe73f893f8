/*
 * Turns the on-times reported in each port's status into deadlines and sends a clearing change
 * when one passes. Seen replaces a port's deadlines and wakes the watcher thread, which sleeps
 * until the earliest one and hands due bits to Pulses. The answer comes back through a callback
 * that decides whether the port may be asked again. One mutex guards the deadlines and flags on
 * all these threads, and it must be free whenever a change is handed over.
 */
#include "max_on.h"

#include <future>
#include <memory>

namespace serve {

// The largest unit that divides evenly wins, so nothing is rounded: 90000 gives "90s", since it is
// not whole minutes, and 5400000 gives "90m", not "1.5h".
std::string LimitText(int ms) {
    if (ms % 3600000 == 0) return std::to_string(ms / 3600000) + "h";
    if (ms % 60000 == 0) return std::to_string(ms / 60000) + "m";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

// Bits count from 0 but the fallback names from 1: bit 0 without a name is Q1. A list shorter than
// the port's bits is fine.
std::string OutputName(const config::Port& port, int bit) {
    if (bit < static_cast<int>(port.outputs.size()) && !port.outputs[bit].empty()) {
        return port.outputs[bit];
    }
    return "Q" + std::to_string(bit + 1);
}

MaxOn::MaxOn(std::vector<config::Port> ports, Log log)
    : ports_(std::move(ports)), log_(std::move(log)), watched_(ports_.size()) {}

MaxOn::~MaxOn() {
    Stop();
}

void MaxOn::Note(size_t port, const PortStatus& status) {
    const std::vector<int>& limits = ports_[port].maxOnMs;
    Watched& watched = watched_[port];
    // Rebuilt from nothing, so an output that went off loses its deadline. The asked and held
    // flags are left to the callers.
    watched.ends.clear();
    for (const auto& [bit, since] : status.onSince) {
        if (bit < static_cast<int>(limits.size()) && limits[bit] > 0) {
            watched.ends[bit] = since.at + std::chrono::milliseconds(limits[bit]);
        }
    }
}

void MaxOn::Start(Pulses& pulses, const std::vector<PortStatus>& now) {
    std::lock_guard<std::mutex> lock(mutex_);
    pulses_ = &pulses;
    const Clock::time_point at = Clock::now();
    for (size_t port = 0; port < ports_.size() && port < now.size(); ++port) {
        Note(port, now[port]);
        for (const auto& [bit, ends] : watched_[port].ends) {
            // Outputs already past their limit are only logged here; the watcher's first pass
            // sends the change.
            if (ends > at) continue;
            log_("kavril serve: " + ports_[port].name + ": " + OutputName(ports_[port], bit) +
                 " has been on since " + now[port].onSince.at(bit).utc +
                 ", longer than its max_on of " + LimitText(ports_[port].maxOnMs[bit]) +
                 " (the server was stopped meanwhile, or the limit lowered): switched off now");
        }
    }
    watcher_ = std::thread(&MaxOn::Watch, this);
}

void MaxOn::Seen(size_t port, const PortStatus& status) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (port >= watched_.size()) return;
        Note(port, status);
        // News of the port lifts the hold, so an off that failed earlier is tried again on the
        // watcher's next pass.
        watched_[port].held = false;
    }
    changed_.notify_all();
}

Word MaxOn::Overdue(size_t port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Word due;
    const Clock::time_point now = Clock::now();
    for (const auto& [bit, ends] : watched_.at(port).ends) {
        if (ends <= now) due |= Word::Bit(bit);
    }
    return due;
}

void MaxOn::Off(size_t port, const Word& bits, const std::string& client) {
    Change off;
    off.whole = false;
    // Only these bits are cleared; the port's other outputs keep their state.
    off.clear = bits;
    pulses_->Change(port, off, client, [this, port](Outcome outcome) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            watched_[port].asked = false;
            // Not out (the port is gone, or the server stops): tried again once the port is
            // heard of, not over and over meanwhile.
            watched_[port].held = !outcome.called || !outcome.refused.empty() ||
                                  outcome.Failed() || outcome.cut;
        }
        changed_.notify_all();
    });
}

void MaxOn::Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ended_) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        std::vector<std::pair<size_t, Word>> due;
        for (size_t port = 0; port < watched_.size(); ++port) {
            Watched& watched = watched_[port];
            // Such a port adds no wake-up time either: its passed deadline would otherwise make
            // the loop spin.
            if (watched.asked || watched.held) continue;
            Word bits;
            for (const auto& [bit, ends] : watched.ends) {
                if (ends <= now) {
                    bits |= Word::Bit(bit);
                } else if (ends < next) {
                    next = ends;
                }
            }
            if (bits.IsZero()) continue;
            // Set before the lock is released, so no later pass sends a second off while this one
            // is unanswered.
            watched.asked = true;
            due.emplace_back(port, bits);
        }
        if (!due.empty()) {
            // Not under our lock: a stopped queue answers at once, on this thread.
            lock.unlock();
            for (const auto& [port, bits] : due) Off(port, bits, "max_on");
            lock.lock();
            // Time has passed and answers may have come in, so the deadlines are read afresh
            // before sleeping.
            continue;
        }
        if (next == Clock::time_point::max()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, next);
        }
    }
}

void MaxOn::EndAll(const std::string& client) {
    std::vector<std::pair<size_t, Word>> on;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_ || pulses_ == nullptr) return;
        ended_ = true;
        for (size_t port = 0; port < watched_.size(); ++port) {
            Word bits;
            // Deadlines still ahead count too, whatever the asked and held flags say.
            for (const auto& [bit, ends] : watched_[port].ends) bits |= Word::Bit(bit);
            if (!bits.IsZero()) on.emplace_back(port, bits);
        }
    }
    changed_.notify_all();
    // Joined before the calls below, so the watcher cannot send an off after them.
    if (watcher_.joinable()) watcher_.join();
    std::vector<std::future<Outcome>> calls;
    for (const auto& [port, bits] : on) {
        Change off;
        off.whole = false;
        off.clear = bits;
        // Shared because a promise cannot be copied, while a callback kept in a std::function must
        // be copyable.
        auto made = std::make_shared<std::promise<Outcome>>();
        calls.push_back(made->get_future());
        pulses_->Change(port, off, client,
                        [made](Outcome outcome) { made->set_value(std::move(outcome)); });
    }
    for (std::future<Outcome>& call : calls) call.wait();
}

void MaxOn::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
    // A second Stop, as from the destructor, finds nothing left to join.
    if (watcher_.joinable()) watcher_.join();
}

}  // namespace serve
