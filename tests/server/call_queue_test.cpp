// The queues: on each port one call at a time in arrival order, each request with its own
// outcome, ports in parallel; a stop that lets the calls under way finish and refuses the ones
// still waiting; a port that went away shown disconnected, opened again by its worker, and
// its word marked as one the outputs may not show until a change goes out.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "call_queue.h"
#include "config.h"
#include "fake_link.h"

namespace {

using server_test::FakeLink;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<config::Port> kPorts = {{"A", "A", 8}, {"B", "/dev/B", 4}};

serve::Change Word(uint32_t word) {
    serve::Change change;
    change.word = word;
    return change;
}
serve::Change Bits(uint32_t set, uint32_t clear) {
    serve::Change change;
    change.whole = false;
    change.set = set;
    change.clear = clear;
    return change;
}

void Nothing(size_t, serve::Outcome&, const std::string&) {}

// Waits (up to 5 s) until the queue's snapshot of `port` satisfies `holds`.
template <typename Holds>
bool StatusComes(const serve::CallQueue& queue, size_t port, Holds holds) {
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
        if (holds(queue.Snapshot()[port])) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

TEST(CallQueue, CallsOnAPortInArrivalOrderEachWithItsOwnOutcome) {
    FakeLink link(FakeLink::Mode::kHeld);
    ASSERT_TRUE(link.Prepare(kPorts, nullptr));
    int observed = 0;
    serve::CallQueue queue(link, kPorts, {},
                           [&](size_t, serve::Outcome&, const std::string&) { ++observed; });
    auto first = std::async(std::launch::async, [&] { return queue.Submit(0, Word(1), "c"); });
    ASSERT_TRUE(link.WaitInside(1));
    // Come while the first is under way, one after another: they wait for it, in turn.
    std::vector<std::future<serve::Outcome>> later;
    for (uint32_t word = 2; word <= 6; ++word) {
        later.push_back(
            std::async(std::launch::async, [&, word] { return queue.Submit(0, Word(word), "c"); }));
        while (queue.Waiting() < word - 1) std::this_thread::yield();
    }
    link.Release(6);
    EXPECT_EQ(first.get().result.report, "report 1");
    for (uint32_t word = 2; word <= 6; ++word) {
        EXPECT_EQ(later[word - 2].get().result.report, "report " + std::to_string(word));
    }
    EXPECT_EQ(link.Sent(), (std::vector<std::string>{"A=1", "A=2", "A=3", "A=4", "A=5", "A=6"}));
    EXPECT_EQ(observed, 6);
    EXPECT_EQ(link.MostInsideOnePort(), 1) << "the queue made two calls at once on one port";
}

TEST(CallQueue, ACallOnOnePortDoesNotWaitForAnother) {
    FakeLink link(FakeLink::Mode::kHeld);
    ASSERT_TRUE(link.Prepare(kPorts, nullptr));
    serve::CallQueue queue(link, kPorts, {}, Nothing);
    auto onA = std::async(std::launch::async, [&] { return queue.Submit(0, Word(1), "c"); });
    ASSERT_TRUE(link.WaitInside(1));
    // A's call is held: B's gets under way beside it.
    auto onB = std::async(std::launch::async, [&] { return queue.Submit(1, Word(2), "c"); });
    const bool beside = link.WaitInside(2);
    const size_t waiting = queue.Waiting();
    link.Release(2);
    EXPECT_TRUE(beside) << "B's call waited for A's";
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(link.MostInside(), 2);
    EXPECT_EQ(onA.get().result.report, "report 1");
    EXPECT_EQ(onB.get().result.report, "report 2");
}

// Four ports whose calls take 40 ms each: a call on each at once takes about as long as one.
// Counted, not timed: each call sleeps long enough that four on four ports are inside the link
// together even on a loaded machine, while one port's never overlap however fast they come.
TEST(CallQueue, FourPortsAreDrivenAtOnceAndOnePortsCallsInTurn) {
    std::vector<config::Port> ports;
    for (const char* name : {"P1", "P2", "P3", "P4"}) ports.push_back({name, name, 8});
    FakeLink link(FakeLink::Mode::kSlow, 150ms);
    ASSERT_TRUE(link.Prepare(ports, nullptr));
    serve::CallQueue queue(link, ports, {}, Nothing);
    auto submitted = [&](const std::vector<size_t>& onPorts) {
        std::vector<std::future<serve::Outcome>> calls;
        for (size_t port : onPorts) {
            calls.push_back(std::async(std::launch::async,
                                       [&, port] { return queue.Submit(port, Word(1), "c"); }));
        }
        for (auto& call : calls) EXPECT_TRUE(call.get().result.transmitted);
    };
    submitted({0, 0, 0, 0});
    EXPECT_EQ(link.MostInside(), 1) << "one port's calls overlapped";
    submitted({0, 1, 2, 3});
    EXPECT_EQ(link.MostInside(), 4) << "the four ports were not driven at once";
    EXPECT_EQ(link.MostInsideOnePort(), 1);
}

TEST(CallQueue, BitsAreSetAndClearedInTheWordLastTransmitted) {
    FakeLink link;
    ASSERT_TRUE(link.Prepare(kPorts, nullptr));
    serve::CallQueue queue(link, kPorts, {}, Nothing);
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

// A 64-bit port and a 4096-bit one: set and clear reach the top bits, and the wire word is the
// whole width.
TEST(CallQueue, WidePortsCarryEveryBit) {
    const std::vector<config::Port> ports = {{"W", "W", 64}, {"L", "L", 4096}};
    FakeLink link;
    ASSERT_TRUE(link.Prepare(ports, nullptr));
    serve::CallQueue queue(link, ports, {}, Nothing);
    serve::Change top = Bits(0, 0);
    top.set = kavril::Word::Bit(63) | kavril::Word(1);
    EXPECT_EQ(queue.Submit(0, top, "c").word, kavril::Word(0x8000000000000001u));
    serve::Change clear = Bits(0, 0);
    clear.clear = kavril::Word(1);
    EXPECT_EQ(queue.Submit(0, clear, "c").word, kavril::Word(0x8000000000000000u));
    serve::Change last = Bits(0, 0);
    last.set = kavril::Word::Bit(4095);
    last.clear = kavril::Word::Bit(4096);  // beyond the port: nothing
    serve::Outcome outcome = queue.Submit(1, last, "c");
    EXPECT_TRUE(outcome.word.Test(4095));
    EXPECT_EQ(outcome.word.Width(), 4096);
    EXPECT_EQ(link.Sent().back(), "L=8" + std::string(1023, '0'));
}

TEST(CallQueue, StopLetsTheCallUnderWayFinishAndRefusesTheRest) {
    FakeLink link(FakeLink::Mode::kHeld);
    ASSERT_TRUE(link.Prepare(kPorts, nullptr));
    serve::CallQueue queue(link, kPorts, {}, Nothing);
    auto under_way = std::async(std::launch::async, [&] { return queue.Submit(0, Word(7), "c"); });
    ASSERT_TRUE(link.WaitInside(1));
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

// Pulled out after a word went out: the next call finds it gone, the port shows disconnected
// and its word may differ; plugged back in, the worker opens it again on its own (the word
// still may differ), and the next change clears that.
TEST(CallQueue, AGonePortIsOpenedAgainAndItsWordMayDifferUntilAChange) {
    FakeLink link;
    ASSERT_TRUE(link.Prepare(kPorts, nullptr));
    std::mutex noticedMutex;
    std::vector<serve::PortStatus> noticed;
    serve::CallQueue queue(
        link, kPorts, {}, Nothing,
        [&](size_t port, const serve::PortStatus& status) {
            EXPECT_EQ(port, 0u);
            std::lock_guard<std::mutex> lock(noticedMutex);
            noticed.push_back(status);
        },
        20ms);
    ASSERT_TRUE(queue.Submit(0, Word(0x5A), "c").result.transmitted);
    EXPECT_TRUE(queue.Snapshot()[0].connected);
    EXPECT_FALSE(queue.Snapshot()[0].uncertain);

    link.Pull(0);
    serve::Outcome gone = queue.Submit(0, Word(0x0F), "c");
    EXPECT_FALSE(gone.result.transmitted);
    EXPECT_FALSE(gone.after.connected);
    EXPECT_TRUE(gone.after.uncertain);
    EXPECT_EQ(gone.after.word, 0x5Au);  // the last word that went out
    // Tried again while it is out, in vain.
    const int before = link.Reopens();
    std::this_thread::sleep_for(100ms);
    EXPECT_GE(link.Reopens(), before + 2);
    EXPECT_FALSE(queue.Snapshot()[0].connected);
    EXPECT_TRUE(queue.Snapshot()[1].connected) << "the other port is not touched";

    link.PlugIn(0);
    ASSERT_TRUE(StatusComes(queue, 0, [](const serve::PortStatus& s) { return s.connected; }));
    serve::PortStatus back = queue.Snapshot()[0];
    EXPECT_TRUE(back.uncertain);
    EXPECT_EQ(back.changes, 2u) << "opening it again is no change";
    {
        std::lock_guard<std::mutex> lock(noticedMutex);
        ASSERT_EQ(noticed.size(), 1u);
        EXPECT_TRUE(noticed[0].connected);
        EXPECT_TRUE(noticed[0].uncertain);
    }
    serve::Outcome again = queue.Submit(0, Bits(0x80, 0), "c");
    EXPECT_TRUE(again.result.transmitted);
    EXPECT_EQ(again.word, 0xDAu);
    EXPECT_FALSE(again.after.uncertain);
    EXPECT_TRUE(again.after.connected);
}

// Absent when the server starts: disconnected from the first status, with a word known from
// before marked as one the outputs may not show; a change while it is out is refused, and once
// it is plugged in the next change opens it at once.
TEST(CallQueue, APortAbsentAtStartStartsDisconnectedAndIsTakenWhenItComes) {
    FakeLink link;
    link.AbsentAtStart(1);
    ASSERT_TRUE(link.Prepare(kPorts, nullptr));
    std::vector<serve::PortStatus> initial(2);
    initial[1].known = true;
    initial[1].word = 0x3;
    // Long between tries: only a change opens it here.
    serve::CallQueue queue(link, kPorts, initial, Nothing, nullptr, std::chrono::hours(1));
    std::vector<serve::PortStatus> status = queue.Snapshot();
    EXPECT_TRUE(status[0].connected);
    EXPECT_FALSE(status[0].uncertain);
    EXPECT_FALSE(status[1].connected);
    EXPECT_TRUE(status[1].uncertain);

    serve::Outcome refused = queue.Submit(1, Word(0x5), "c");
    EXPECT_FALSE(refused.result.transmitted);
    EXPECT_EQ(refused.result.report, "zarn: B not available.");
    EXPECT_FALSE(refused.after.connected);

    link.PlugIn(1);
    serve::Outcome sent = queue.Submit(1, Word(0x5), "c");
    EXPECT_TRUE(sent.result.transmitted);
    EXPECT_TRUE(sent.after.connected);
    EXPECT_FALSE(sent.after.uncertain);
    EXPECT_EQ(link.Sent(), std::vector<std::string>{"B=5"});
}

TEST(Word, HexBigEndianAndWidths) {
    kavril::Word word;
    ASSERT_TRUE(kavril::Word::FromHex("0001fFfF0000000000000000A5", &word));
    EXPECT_EQ(word.Width(), 89);
    EXPECT_EQ(word.Hex(100), "001FFFF" + std::string(16, '0') + "A5");
    EXPECT_EQ(word.Hex(8), "1FFFF" + std::string(16, '0') + "A5") << "never cut short";
    EXPECT_EQ(word.Low32(), 0xA5u);
    EXPECT_TRUE(word.Test(88));
    EXPECT_FALSE(word.Test(89));
    const std::vector<uint8_t> bytes = word.BigEndian(89);
    ASSERT_EQ(bytes.size(), 12u);
    EXPECT_EQ(bytes.front(), 0x01);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes.back(), 0xA5);
    EXPECT_FALSE(kavril::Word::FromHex("", &word));
    EXPECT_FALSE(kavril::Word::FromHex("12g4", &word));
    EXPECT_EQ(kavril::Word(0).Hex(8, 2), "00");
    EXPECT_EQ(kavril::Word(5).Hex(4), "5");
    EXPECT_EQ(kavril::Word::Ones(65).Hex(65), "1FFFFFFFFFFFFFFFF");
    EXPECT_EQ(kavril::Word::Ones(64).Without(kavril::Word::Bit(63)), kavril::Word(INT64_MAX));
    EXPECT_EQ(kavril::Word::Bit(70) ^ kavril::Word::Bit(70), kavril::Word());
    EXPECT_TRUE((kavril::Word::Bit(70) & kavril::Word(UINT64_MAX)).IsZero());
}

}  // namespace

// --- The rules, on every change: a port whose Q1 and Q3 are a group (word 99 has Q1 on and
// FakeLink refuses it).
config::Port Grouped(int delayMs, uint32_t group = 0x05) {
    config::Port port{"A", "A", 8};
    port.interlocks = {{kavril::Word(group), "one, three"}};
    port.interlockDelayMs = delayMs;
    return port;
}

struct Planned {
    const char* name;
    bool known;
    bool uncertain;
    uint32_t last;  // the word the port had
    serve::Change change;
    std::vector<std::string> sent;  // what reached the link, in order
    const char* refused;            // the rule, "" when allowed
    size_t wordsOut;                // of the plan
    bool failed;
    uint32_t after;  // the status's word
    bool uncertainAfter;
    uint32_t group = 0x05;
};

void PrintTo(const Planned& row, std::ostream* out) { *out << row.name; }

class QueuePlans : public testing::TestWithParam<Planned> {};

// Planned with the word the port has when its turn comes: refused with nothing sent and the
// status as it was, or the words in order, ending at the first that does not go out, which
// is not tried again.
TEST_P(QueuePlans, EachChangeAsTheRulesHaveIt) {
    const Planned& row = GetParam();
    const std::vector<config::Port> ports = {Grouped(0, row.group)};
    FakeLink link;
    ASSERT_TRUE(link.Prepare(ports, nullptr));
    std::vector<serve::PortStatus> initial(1);
    initial[0].known = row.known;
    initial[0].uncertain = row.uncertain;
    initial[0].word = row.last;
    initial[0].changes = 7;
    serve::CallQueue queue(link, ports, initial, Nothing);
    const serve::Outcome outcome = queue.Submit(0, row.change, "c");
    EXPECT_TRUE(outcome.called);
    EXPECT_EQ(outcome.refused, row.refused);
    EXPECT_EQ(outcome.sent, row.wordsOut);
    EXPECT_EQ(outcome.Failed(), row.failed);
    if (row.failed) {
        EXPECT_EQ(outcome.word, kavril::Word(99)) << "the word that did not go out";
        EXPECT_EQ(outcome.result.report, "report 99");
    }
    EXPECT_EQ(outcome.after.word, kavril::Word(row.after));
    EXPECT_EQ(outcome.after.uncertain, row.uncertainAfter);
    EXPECT_EQ(outcome.after.changes, *row.refused ? 7u : 8u) << "a refusal is no call";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(link.Sent(), row.sent) << "nothing is tried again";
}

// Reversing waits the group's delay between its two words; a stop during that wait ends the
// change there, with the group off.
TEST(QueuePlans, AStopCutsTheWaitShortAndSendsNoMore) {
    const std::vector<config::Port> ports = {Grouped(60000)};
    FakeLink link;
    ASSERT_TRUE(link.Prepare(ports, nullptr));
    std::vector<serve::PortStatus> initial(1);
    initial[0].known = true;
    initial[0].word = 0x01;
    serve::CallQueue queue(link, ports, initial, Nothing);
    auto reversing = std::async(std::launch::async, [&] { return queue.Submit(0, Word(0x04), "c"); });
    ASSERT_TRUE(StatusComes(queue, 0, [](const serve::PortStatus& s) { return s.word == 0u; }));
    queue.Stop();
    const serve::Outcome outcome = reversing.get();
    EXPECT_TRUE(outcome.cut);
    EXPECT_EQ(outcome.sent, 1u);
    EXPECT_FALSE(outcome.Failed());
    EXPECT_EQ(outcome.after.word, 0u);
    EXPECT_FALSE(outcome.after.uncertain) << "the group off went out";
    EXPECT_EQ(link.Sent(), (std::vector<std::string>{"A=0"}));
}

// An output of the group goes on only the delay after the other went off, even when that off
// was a change of its own.
TEST(QueuePlans, AnOutputOfTheGroupWaitsTheDelayAfterTheOthersOff) {
    const std::vector<config::Port> ports = {Grouped(150)};
    FakeLink link;
    ASSERT_TRUE(link.Prepare(ports, nullptr));
    serve::CallQueue queue(link, ports, {}, Nothing);
    ASSERT_TRUE(queue.Submit(0, Word(0x01), "c").result.transmitted);
    // Taken before the off is asked for, so that the time measured is no longer than the
    // queue's own since the off went out.
    const auto off = Clock::now();
    ASSERT_TRUE(queue.Submit(0, Word(0x00), "c").result.transmitted);
    const serve::Outcome on = queue.Submit(0, Word(0x04), "c");
    ASSERT_TRUE(on.result.transmitted);
    EXPECT_EQ(on.plan.size(), 1u) << "the group was off already";
    EXPECT_GE(Clock::now() - off, 150ms);
    // Nothing known at first: the group off before Q1 goes on.
    EXPECT_EQ(link.Sent(), (std::vector<std::string>{"A=0", "A=1", "A=0", "A=4"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueuePlans,
    testing::Values(
        Planned{"outside_the_group", true, false, 0x01, Bits(0x02, 0), {"A=3"}, "", 1, false, 0x03,
                false},
        Planned{"the_other_on_too_refused", true, false, 0x01, Bits(0x04, 0), {},
                "interlock one, three", 0, false, 0x01, false},
        Planned{"both_in_one_word_refused", true, false, 0x00, Word(0x05), {},
                "interlock one, three", 0, false, 0x00, false},
        Planned{"reversed_through_the_group_off", true, false, 0x01, Word(0x04), {"A=0", "A=4"},
                "", 2, false, 0x04, false},
        Planned{"uncertain_goes_through_the_group_off", true, true, 0x02, Bits(0x01, 0),
                {"A=2", "A=3"}, "", 2, false, 0x03, false},
        Planned{"the_first_word_out_the_second_not", true, false, 0x06, Word(99),
                {"A=2", "A=99"}, "", 1, true, 0x02, true},
        // Here Q3 and Q4 are the group: the group off is 99, and nothing follows it.
        Planned{"the_first_word_not_out_ends_it", true, false, 103, Word(107), {"A=99"}, "", 0,
                true, 103, true, 0x0C}),
    [](const testing::TestParamInfo<Planned>& info) { return std::string(info.param.name); });
