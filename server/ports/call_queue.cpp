#include "call_queue.h"

#include <algorithm>

#include "kavril_failure.h"
#include "state_file.h"

namespace serve {

namespace {

std::vector<int> LimitedBits(const config::Port& port) {
    std::vector<int> bits;
    for (int bit = 0; bit < port.bits && bit < static_cast<int>(port.maxOnMs.size()); ++bit) {
        if (port.maxOnMs[bit] > 0) bits.push_back(bit);
    }
    return bits;
}

}  // namespace

CallQueue::CallQueue(PortLinks& links, std::vector<config::Port> ports,
                     std::vector<PortStatus> initial, Observer observer, Noticed noticed,
                     std::chrono::milliseconds reopenEvery)
    : links_(links),
      ports_(std::move(ports)),
      observer_(std::move(observer)),
      noticed_(std::move(noticed)),
      reopenEvery_(reopenEvery),
      status_(std::move(initial)) {
    status_.resize(ports_.size());
    const Clock::time_point now = Clock::now();
    for (size_t port = 0; port < ports_.size(); ++port) {
        rules_.push_back(config::RulesOf(ports_[port], ports_[port].bits));
        limited_.push_back(LimitedBits(ports_[port]));
        PortStatus& status = status_[port];
        // Times kept only where they count. An output with a limit on without a known time
        // counts from now; an output of a group whose last change is not known may have gone
        // off just before, so the first of its group to go on waits out the delay from now.
        std::map<int, OnSince> on;
        for (int bit : limited_[port]) {
            if (!status.known || !status.word.Test(bit)) continue;
            auto known = status.onSince.find(bit);
            on[bit] = known != status.onSince.end() ? known->second : OnSince{now, kavril::UtcNow()};
        }
        status.onSince = on;
        std::map<int, Clock::time_point> changed;
        for (const kavril::Interlock& group : rules_[port].interlocks) {
            for (int bit = 0; bit < ports_[port].bits; ++bit) {
                if (!group.members.Test(bit)) continue;
                auto known = status.changedAt.find(bit);
                changed[bit] = known != status.changedAt.end() ? known->second : now;
            }
        }
        status.changedAt = changed;
        status.connected = links_.Port(port).IsOpen();
        // A word known from before that this server could not send again may not be showing.
        if (!status.connected && status.known) status.uncertain = true;
        lanes_.push_back(std::make_unique<Lane>());
        lanes_.back()->reopenAt = ReopenAt(port);
        // Why it could not be opened shows from the start, not at the first change.
        const int refusal = links_.Port(port).OpenRefusal();
        if (!status.connected && refusal != KAVRIL_FAILURE_NONE && status.reason.empty()) {
            status.reason = kavril_reason_text(refusal);
            status.hint = kavril_reason_hint(refusal);
        }
    }
    for (size_t port = 0; port < ports_.size(); ++port) {
        lanes_[port]->worker = std::thread(&CallQueue::Work, this, port);
    }
}

// The kernel's console is never opened, so it is never tried again either.
Clock::time_point CallQueue::ReopenAt(size_t port) {
    if (links_.Port(port).OpenRefusal() == KAVRIL_FAILURE_CONSOLE) return Clock::time_point::max();
    return Clock::now() + reopenEvery_;
}

CallQueue::~CallQueue() {
    Stop();
}

void CallQueue::Submit(size_t port, const Change& change, const std::string& client, Done done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            lanes_[port]->jobs.push_back(Job{change, client, std::move(done)});
            done = nullptr;
        }
    }
    if (done) {
        done(Outcome{});
        return;
    }
    lanes_[port]->wake.notify_one();
}

Outcome CallQueue::Submit(size_t port, const Change& change, const std::string& client) {
    auto result = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> outcome = result->get_future();
    Submit(port, change, client, [result](Outcome made) { result->set_value(std::move(made)); });
    return outcome.get();
}

std::vector<PortStatus> CallQueue::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

size_t CallQueue::Waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t waiting = 0;
    for (const auto& lane : lanes_) waiting += lane->jobs.size();
    return waiting;
}

bool CallQueue::Stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void CallQueue::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    for (auto& lane : lanes_) lane->wake.notify_all();
    for (auto& lane : lanes_) {
        if (lane->worker.joinable()) lane->worker.join();
    }
}

void CallQueue::Work(size_t port) {
    Lane& lane = *lanes_[port];
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        auto ready = [&] { return stopping_ || !lane.jobs.empty(); };
        if (status_[port].connected) {
            lane.wake.wait_for(lock, kCheckEvery, ready);
        } else {
            lane.wake.wait_until(lock, lane.reopenAt, ready);
        }
        if (stopping_) break;
        if (lane.jobs.empty() && status_[port].connected) {
            // Idle: an adapter pulled out hangs its port up at once, so it shows now, not at
            // the next change.
            lock.unlock();
            const bool there = links_.Port(port).StillThere();
            lock.lock();
            if (there) continue;
            PortStatus& status = status_[port];
            status.connected = false;
            status.uncertain = status.known;
            status.reason = "went away while idle";
            status.hint = "Plug the adapter in again; it is opened again by itself.";
            lane.reopenAt = ReopenAt(port);
            const PortStatus now = status;
            lock.unlock();
            if (noticed_) noticed_(port, now);
            lock.lock();
            continue;
        }
        if (lane.jobs.empty()) {
            // No call came in time: look for the port again (plugged back in, or let go by
            // whoever held it), sending nothing.
            lock.unlock();
            const bool open = links_.Port(port).Reopen();
            lock.lock();
            lane.reopenAt = ReopenAt(port);
            if (!open) continue;
            status_[port].connected = true;
            const PortStatus status = status_[port];
            lock.unlock();
            if (noticed_) noticed_(port, status);
            lock.lock();
            continue;
        }
        Job job = std::move(lane.jobs.front());
        lane.jobs.pop_front();
        lock.unlock();
        Outcome outcome = Make(port, job);
        observer_(port, outcome, job.client);
        job.done(std::move(outcome));
        lock.lock();
    }
    std::deque<Job> refused;
    refused.swap(lane.jobs);
    lock.unlock();
    for (Job& job : refused) job.done(Outcome{});
}

Clock::time_point CallQueue::ReadyAt(size_t index, const Word& word) const {
    const kavril::PortRules& rules = rules_[index];
    const PortStatus& status = status_[index];
    Clock::time_point ready;
    if (rules.interlockDelayMs <= 0) return ready;
    const Word before = status.known && !status.uncertain ? status.word : Word();
    const auto delay = std::chrono::milliseconds(rules.interlockDelayMs);
    for (const kavril::Interlock& group : rules.interlocks) {
        if ((word & group.members).Without(before).IsZero()) continue;
        const Word others = group.members.Without(word);
        for (const auto& [bit, at] : status.changedAt) {
            if (others.Test(bit)) ready = std::max(ready, at + delay);
        }
    }
    return ready;
}

void CallQueue::Transmitted(size_t index, const Word& word, Clock::time_point at,
                            const std::string& utc) {
    PortStatus& status = status_[index];
    const bool sure = status.known && !status.uncertain;
    for (auto& [bit, changed] : status.changedAt) {
        if (!sure || status.word.Test(bit) != word.Test(bit)) changed = at;
    }
    // An output seen on before keeps its time, even where the port was lost since: its limit
    // never starts again while it may have been on all along.
    for (int bit : limited_[index]) {
        if (word.Test(bit)) {
            status.onSince.emplace(bit, OnSince{at, utc});
        } else {
            status.onSince.erase(bit);
        }
    }
    status.known = true;
    status.word = word;
    status.uncertain = false;
}

Outcome CallQueue::Make(size_t index, Job& job) {
    const config::Port& port = ports_[index];
    Lane& lane = *lanes_[index];
    Outcome outcome;
    outcome.called = true;
    std::unique_lock<std::mutex> lock(mutex_);
    PortStatus& status = status_[index];
    // Bits are set and cleared in the word last sent when this call's turn comes, so
    // concurrent requests never undo each other, and the rules judge the word it makes.
    const kavril::Plan plan = kavril::PlanChange(
        job.change, kavril::LastWord{status.known, !status.uncertain, status.word}, rules_[index]);
    if (!plan.refused.empty()) {
        outcome.refused = plan.refused;
        outcome.word = kavril::WordAfter(job.change, status.known ? &status.word : nullptr,
                                         port.bits);
        outcome.result.reason = "refused: " + plan.refused;
        outcome.after = status;
        return outcome;
    }
    outcome.plan = plan.words;

    // In order, each after its wait; a word that does not go out ends the change there.
    Clock::time_point last = Clock::now();
    std::string sentAt;
    for (const kavril::Outgoing& each : plan.words) {
        const Clock::time_point at =
            std::max(last + std::chrono::milliseconds(each.waitMs), ReadyAt(index, each.meant));
        if (at > Clock::now() && lane.wake.wait_until(lock, at, [&] { return stopping_; })) {
            outcome.cut = true;
            break;
        }
        lock.unlock();
        const Clock::time_point began = Clock::now();
        outcome.word = each.meant;
        outcome.result = links_.Port(index).Send(each.wire, port.bits);
        last = Clock::now();
        outcome.took = last - began;
        lock.lock();
        if (!outcome.result.transmitted) break;
        // The time the state file is given too, so that both say the same.
        sentAt = kavril::UtcNow();
        Transmitted(index, each.meant, last, sentAt);
        ++outcome.sent;
    }

    status.report = outcome.result.report;
    status.transmitted = outcome.result.transmitted;
    status.reason = outcome.result.transmitted ? "" : outcome.result.reason;
    status.hint = outcome.result.transmitted ? "" : outcome.result.hint;
    status.time = outcome.result.transmitted ? sentAt : kavril::UtcNow();
    ++status.changes;
    if (!outcome.result.connected) lane.reopenAt = ReopenAt(index);
    status.connected = outcome.result.connected;
    if (outcome.sent > 0) status.changed = status.time;
    // Lost halfway or never reached: the outputs show what they show.
    if (outcome.Failed() && status.known) status.uncertain = true;
    outcome.after = status;
    return outcome;
}

}  // namespace serve
