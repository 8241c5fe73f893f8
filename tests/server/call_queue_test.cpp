// The single queue: calls one at a time in arrival order, each request with its own outcome,
// and a stop that lets the call under way finish and refuses the ones still waiting.
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "call_queue.h"

namespace {

// A link whose calls wait until the test lets them go, and which remembers what it was sent.
class HeldLink : public serve::SetcomLink {
public:
    bool Prepare(const std::vector<serve::PortConfig>&, std::string*) override { return true; }
    serve::CallResult Call(const serve::PortConfig& port, uint32_t word) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (++inside_ > mostInside_) mostInside_ = inside_;
        sent_.push_back(port.name + "=" + std::to_string(word));
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ > 0; });
        --released_;
        --inside_;
        return {"report " + std::to_string(word), word != 99, "", "", ""};
    }

    void WaitInside(size_t calls) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return sent_.size() >= calls && inside_ > 0; });
    }
    void Release(int calls) {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ += calls;
        changed_.notify_all();
    }
    int MostInside() {
        std::lock_guard<std::mutex> lock(mutex_);
        return mostInside_;
    }
    std::vector<std::string> Sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> sent_;
    int inside_ = 0;
    int mostInside_ = 0;
    int released_ = 0;
};

const std::vector<serve::PortConfig> kPorts = {{"A", "A", 8}, {"B", "/dev/B", 4}};

serve::Change Word(uint32_t word) {
    return serve::Change{true, word, 0, 0};
}
serve::Change Bits(uint32_t set, uint32_t clear) {
    return serve::Change{false, 0, set, clear};
}

TEST(CallQueue, CallsInArrivalOrderEachWithItsOwnOutcome) {
    HeldLink link;
    int observed = 0;
    serve::CallQueue queue(link, kPorts, {},
                           [&](size_t, serve::Outcome&, const std::string&) { ++observed; });
    auto first = std::async(std::launch::async, [&] { return queue.Submit(0, Word(1), "c"); });
    link.WaitInside(1);
    // Comes while the first is under way: waits for it.
    auto second = std::async(std::launch::async, [&] { return queue.Submit(1, Word(2), "c"); });
    while (queue.Waiting() == 0) std::this_thread::yield();
    link.Release(2);
    serve::Outcome a = first.get();
    serve::Outcome b = second.get();
    EXPECT_EQ(a.result.report, "report 1");
    EXPECT_EQ(b.result.report, "report 2");
    EXPECT_EQ(link.Sent(), (std::vector<std::string>{"A=1", "B=2"}));
    EXPECT_EQ(observed, 2);
    EXPECT_EQ(link.MostInside(), 1) << "the queue made two calls at once";
}

TEST(CallQueue, BitsAreSetAndClearedInTheWordLastTransmitted) {
    HeldLink link;
    link.Release(100);
    serve::CallQueue queue(link, kPorts, {}, [](size_t, serve::Outcome&, const std::string&) {});
    EXPECT_EQ(queue.Submit(0, Bits(0x05, 0), "c").word, 0x05u);  // nothing sent before: from 0
    EXPECT_EQ(queue.Submit(0, Bits(0x80, 0x01), "c").word, 0x84u);
    EXPECT_EQ(queue.Submit(0, Word(99), "c").word, 99u);  // not transmitted
    EXPECT_EQ(queue.Submit(0, Bits(0x02, 0), "c").word, 0x86u);
    EXPECT_EQ(queue.Submit(1, Bits(0xF0, 0), "c").word, 0x0u);  // beyond B's 4 bits
    std::vector<serve::PortStatus> status = queue.Snapshot();
    EXPECT_EQ(status[0].word, 0x86u);
    EXPECT_EQ(status[0].changes, 4u);
    EXPECT_TRUE(status[0].transmitted);
}

TEST(CallQueue, StopLetsTheCallUnderWayFinishAndRefusesTheRest) {
    HeldLink link;
    serve::CallQueue queue(link, kPorts, {}, [](size_t, serve::Outcome&, const std::string&) {});
    auto under_way = std::async(std::launch::async, [&] { return queue.Submit(0, Word(7), "c"); });
    link.WaitInside(1);
    std::vector<std::future<serve::Outcome>> waiting;
    for (uint32_t word = 10; word < 13; ++word) {
        waiting.push_back(
            std::async(std::launch::async, [&, word] { return queue.Submit(0, Word(word), "c"); }));
    }
    while (queue.Waiting() < 3) std::this_thread::yield();
    auto stopped = std::async(std::launch::async, [&] { queue.Stop(); });
    while (!queue.Stopping()) std::this_thread::yield();
    // Stop waits for the call under way.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    link.Release(1);
    stopped.get();
    serve::Outcome done = under_way.get();
    EXPECT_TRUE(done.called);
    EXPECT_EQ(done.result.report, "report 7");
    for (auto& outcome : waiting) EXPECT_FALSE(outcome.get().called);
    EXPECT_EQ(link.Sent(), std::vector<std::string>{"A=7"});
    EXPECT_FALSE(queue.Submit(0, Word(1), "c").called);
}

}  // namespace
