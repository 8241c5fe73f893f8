#include "pulses.h"

#include <future>
#include <memory>

#include "max_on.h"
#include "state_file.h"

namespace serve {

using Clock = std::chrono::steady_clock;

Pulses::Pulses(CallQueue& queue, std::function<void(const std::string&)> log)
    : queue_(queue), log_(std::move(log)) {
    watcher_ = std::thread(&Pulses::Watch, this);
}

Pulses::~Pulses() {
    EndAll("stop");
}

void Pulses::Forget(size_t port, const Word& bits, bool all) {
    auto owed = owed_.find(port);
    if (owed != owed_.end()) owed->second = all ? Word() : owed->second.Without(bits);
    for (auto each = pulses_.begin(); each != pulses_.end();) {
        const bool named = each->first.first == port && (all || bits.Test(each->first.second));
        each = named ? pulses_.erase(each) : std::next(each);
    }
}

void Pulses::Change(size_t port, const serve::Change& change, const std::string& client,
                    CallQueue::Done done) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Forget(port, change.set | change.clear | change.flip, change.whole);
    // Submitted under the lock, so a pulse that ends now is switched off before or after
    // this change, never across it.
    queue_.Submit(port, change, client, std::move(done));
}

Outcome Pulses::Change(size_t port, const serve::Change& change, const std::string& client) {
    auto made = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> outcome = made->get_future();
    Change(port, change, client, [made](Outcome each) { made->set_value(std::move(each)); });
    return outcome.get();
}

void Pulses::Start(size_t port, int bit, int ms, const std::string& client, CallQueue::Done done) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (ended_) {
        done(Outcome{});
        return;
    }
    // Longer than the output may be on: refused whole, rather than cut short by max_on.
    const std::vector<int>& limits = queue_.Ports()[port].maxOnMs;
    if (bit < static_cast<int>(limits.size()) && limits[bit] > 0 && ms > limits[bit]) {
        Outcome refused;
        refused.called = true;
        refused.refused = "max_on " + OutputName(queue_.Ports()[port], bit) + " " +
                          LimitText(limits[bit]);
        refused.result.reason = "refused: " + refused.refused;
        refused.after = queue_.Snapshot()[port];
        if (log_) {
            log_(kavril::UtcNow() + " " + client + " " + queue_.Ports()[port].name +
                 " pulse of " + std::to_string(ms) + " ms refused: longer than the " +
                 refused.refused + " rule allows; nothing sent");
        }
        done(std::move(refused));
        return;
    }
    const Key key{port, bit};
    const uint64_t asked = ++asked_;
    pulses_[key].asked = asked;
    serve::Change on;
    on.whole = false;
    on.set = Word::Bit(bit);
    queue_.Submit(port, on, client, [this, key, asked, ms, done](Outcome outcome) {
        On(key, asked, ms, outcome);
        done(std::move(outcome));
    });
}

// On the queue's thread, just after the call's strobe.
void Pulses::On(Key key, uint64_t asked, int ms, const Outcome& outcome) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto pulse = pulses_.find(key);
    if (pulse == pulses_.end() || pulse->second.asked != asked) return;  // ended, or asked again
    if (!outcome.called || !outcome.result.transmitted) {
        // Nothing went on: a pulse running from before ends when it would have.
        if (pulse->second.timed == 0) {
            pulses_.erase(pulse);
        } else {
            pulse->second.timed = asked;
            changed_.notify_all();
        }
        return;
    }
    // The off-call takes about as long as this one did before its strobe: starting it that
    // much early puts its strobe `ms` after this one's.
    pulse->second.timed = asked;
    pulse->second.ends = Clock::now() + std::chrono::milliseconds(ms) - outcome.took;
    changed_.notify_all();
}

Word Pulses::Pulsing(size_t port) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Word bits;
    for (const auto& [key, pulse] : pulses_) {
        if (key.first == port) bits |= Word::Bit(key.second);
    }
    return bits;
}

Word Pulses::Owed(size_t port) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto owed = owed_.find(port);
    return owed == owed_.end() ? Word() : owed->second;
}

void Pulses::Watch() {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    while (!ended_) {
        Clock::time_point next = Clock::time_point::max();
        for (const auto& [key, pulse] : pulses_) {
            if (pulse.Due() && pulse.ends < next) next = pulse.ends;
        }
        if (next == Clock::time_point::max()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, next);
        }
        if (ended_) break;
        // The pulses of one port that are over go off in one call.
        std::map<size_t, Word> over;
        const Clock::time_point now = Clock::now();
        for (auto each = pulses_.begin(); each != pulses_.end();) {
            if (each->second.Due() && each->second.ends <= now) {
                over[each->first.first] |= Word::Bit(each->first.second);
                each = pulses_.erase(each);
            } else {
                ++each;
            }
        }
        for (const auto& [port, bits] : over) {
            serve::Change off;
            off.whole = false;
            off.clear = bits;
            queue_.Submit(port, off, "pulse", [this, port = port, bits = bits](Outcome outcome) {
                if (outcome.sent == outcome.plan.size() && outcome.refused.empty()) return;
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                owed_[port] |= bits;
            });
        }
    }
}

void Pulses::EndAll(const std::string& client) {
    std::vector<std::future<Outcome>> calls;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (ended_) return;
        ended_ = true;
        std::map<size_t, Word> on;
        for (const auto& [key, pulse] : pulses_) on[key.first] |= Word::Bit(key.second);
        pulses_.clear();
        for (const auto& [port, bits] : on) {
            serve::Change off;
            off.whole = false;
            off.clear = bits;
            auto made = std::make_shared<std::promise<Outcome>>();
            calls.push_back(made->get_future());
            queue_.Submit(port, off, client,
                          [made](Outcome outcome) { made->set_value(std::move(outcome)); });
        }
    }
    changed_.notify_all();
    for (std::future<Outcome>& call : calls) call.wait();
    if (watcher_.joinable()) watcher_.join();
}

}  // namespace serve
