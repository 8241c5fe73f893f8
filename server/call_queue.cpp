/*
 * Runs port changes one at a time on a worker thread. Submit puts a job in a deque, Work takes the
 * oldest, Make merges it with the port's last word and calls the link, and then the observer and
 * the job's callback get the outcome. One mutex guards the deque, the port states and the stop
 * flag, and it is released around the link call and both callbacks. After Stop, waiting and new
 * jobs get an outcome whose `called` is false.
 */
#include "call_queue.h"

#include <time.h>

namespace serve {

std::string UtcNow() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char text[32];
    size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Nanoseconds are cut, not rounded: 987654321 gives .987. The 19 characters before and these 5
    // fit in the buffer.
    snprintf(text + length, sizeof text - length, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

CallQueue::CallQueue(SetcomLink& link, std::vector<PortConfig> ports,
                     std::vector<PortStatus> initial, Observer observer)
    : link_(link),
      ports_(std::move(ports)),
      observer_(std::move(observer)),
      status_(std::move(initial)) {
    // Make indexes the states by port number, so there must be one per port before the thread
    // starts; ports beyond `initial` begin as unknown.
    status_.resize(ports_.size());
    worker_ = std::thread(&CallQueue::Work, this);
}

CallQueue::~CallQueue() {
    Stop();
}

void CallQueue::Submit(size_t port, const Change& change, const std::string& client, Done done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            jobs_.push_back(Job{port, change, client, std::move(done)});
            // A moved-from std::function has no specified state; null marks it as handed over, so
            // the test below fires only for a refused request.
            done = nullptr;
        }
    }
    if (done) {
        done(Outcome{});
        return;
    }
    wake_.notify_one();
}

// Must not be called on the queue's own thread, from an observer for instance: it would wait for
// itself.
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
    return jobs_.size();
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
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
}

void CallQueue::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) break;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        Outcome outcome = Make(job);
        observer_(job.port, outcome, job.client);
        job.done(std::move(outcome));
        lock.lock();
    }
    std::deque<Job> refused;
    refused.swap(jobs_);
    // Callbacks run unlocked, as they may call back into the queue and the mutex is not recursive.
    lock.unlock();
    for (Job& job : refused) job.done(Outcome{});
}

Outcome CallQueue::Make(Job& job) {
    const PortConfig& port = ports_[job.port];
    // Shifting a 32-bit 1 by 32 is undefined, hence the separate case. 8 bits give 0xFF.
    const uint32_t mask = port.bits == 32 ? UINT32_MAX : (1u << port.bits) - 1;
    Outcome outcome;
    outcome.called = true;
    {
        // Bits are set and cleared in the word last sent when this call's turn comes, so
        // concurrent requests never undo each other.
        std::lock_guard<std::mutex> lock(mutex_);
        const PortStatus& last = status_[job.port];
        // Last word 0x0C with set 0x01 and clear 0x04 gives 0x09. A bit in both set and clear ends
        // up cleared.
        outcome.word = job.change.whole
                           ? job.change.word
                           : ((last.known ? last.word : 0) | job.change.set) & ~job.change.clear;
        outcome.word &= mask;
    }

    // The one place where what the user means becomes what the wire carries.
    outcome.result = link_.Call(port, outcome.word ^ (port.activeLow & mask));
    ++calls_;

    std::lock_guard<std::mutex> lock(mutex_);
    PortStatus& status = status_[job.port];
    status.report = outcome.result.report;
    status.transmitted = outcome.result.transmitted;
    status.reason = outcome.result.transmitted ? "" : outcome.result.reason;
    status.hint = outcome.result.transmitted ? "" : outcome.result.hint;
    status.time = UtcNow();
    ++status.changes;
    // After a failed call the old word stays, so the next bit change builds on what was really
    // transmitted.
    if (outcome.result.transmitted) {
        status.known = true;
        status.word = outcome.word;
        status.changed = status.time;
    }
    outcome.after = status;
    return outcome;
}

}  // namespace serve
