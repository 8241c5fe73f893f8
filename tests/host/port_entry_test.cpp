// The port-handle entry over the stand-in: the calls it makes, its reports and its refusals.
#include <string.h>

#include <thread>
#include <vector>

#include "KAVRIL.h"
#include "call_text.h"
#include "comm_api.h"
#include "kavril_failure.h"
#include "kavril_port.h"
#include "sim_fixture.h"

namespace {

using PortEntry = SimBoardTest;

// What one kavril_send gave back. The report is copied into a string, so it outlives the buffer it
// was written to.
struct Sent {
    int reason;
    int error;
    std::string report;
};

// `count` is in bits and is passed on as given, so `bits` must hold at least count / 8 bytes,
// rounded up: 9 bits need two. The error starts at -1, so a send that leaves it unset can't be
// taken for one that set it to 0.
Sent Send(kavril_port* port, const std::vector<uint8_t>& bits, size_t count) {
    char report[256];
    Sent sent;
    sent.error = -1;
    sent.reason = kavril_send(port, bits.data(), count, report, sizeof report, &sent.error);
    sent.report = report;
    return sent;
}

// Records setcom's calls for a word, then sends the same word through a handle and expects the
// same log, apart from two calls that setcom makes and a held port doesn't.
TEST_F(PortEntry, ThirtyTwoBitsInBigEndianOrderMakeSetcomsLineCallsAfterOneOpen) {
    sim::AddPort("COM1", sim::PortSetup{false, 0, 4, -1});
    const uint32_t word = 0xDEADBEEF;
    setcom("COM1", &word, 32);
    // A copy, because the board is reset before the handle's run and this log is compared after
    // it.
    std::vector<std::string> setcomLog = sim::Log();
    // setcom lowers clock and data before each call's break; a held port's lines are as the
    // last word left them, and each bit lowers the clock anyway.
    ASSERT_GE(setcomLog.size(), 6u);
    // Entries 0 to 3 are the opening calls, so 4 and 5 are the clock and data being lowered. Both
    // are checked before they are erased, or a change in setcom's order would remove the wrong
    // calls. For 32 bits, 105 calls become 103.
    ASSERT_EQ(setcomLog[4], calltext::Escape(CLRRTS));
    ASSERT_EQ(setcomLog[5], calltext::Escape(CLRDTR));
    setcomLog.erase(setcomLog.begin() + 4, setcomLog.begin() + 6);

    // The reset takes the port away too, so it is added again. The outputs checked at the end then
    // come from the handle's word and not from setcom's.
    sim::Reset();
    sim::AddPort("COM1", sim::PortSetup{false, 0, 4, -1});
    int reason = -1, error = -1;
    kavril_port* port = kavril_open("com1", &reason, &error);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(reason, KAVRIL_FAILURE_NONE);
    EXPECT_EQ(error, 0);
    Sent sent = Send(port, {0xDE, 0xAD, 0xBE, 0xEF}, 32);
    // Closed before the logs are compared, since setcom's log ends with its own close.
    kavril_close(port);
    EXPECT_EQ(sent.reason, KAVRIL_FAILURE_NONE);
    EXPECT_EQ(sent.error, 0);
    EXPECT_EQ(sent.report, "zarn: data transmitted DEADBEEF");
    EXPECT_EQ(sim::Log(), setcomLog);
    EXPECT_EQ(sim::Outputs("COM1"), word);
}

// The rows share one open port and build on each other: the outputs show the last 16 bits shifted
// in, old ones included. After 00A5, nine bits of 1A5 move the old value up nine places to 4A00
// and give 4BA5; four bits of C then give BA5C. Sixteen bits replace everything. Reordering the
// rows changes the expected outputs.
TEST_F(PortEntry, EachWordOnAHeldPortIsTheStrobeLoweredTheBitsAndTheStrobeRaised) {
    sim::AddPort("COM2", sim::PortSetup{false, 0, 2, -1});
    kavril_port* port = kavril_open("COM2", nullptr, nullptr);
    ASSERT_NE(port, nullptr);
    const size_t opened = sim::Log().size();
    EXPECT_EQ(opened, 4u) << "open, timeouts, queues, state";
    struct Row {
        std::vector<uint8_t> bits;
        size_t count;
        const char* report;
        uint32_t outputs;
    };
    // A count that isn't a multiple of 8 takes its odd bits from the low end of the first byte:
    // {0x01, 0xA5} with 9 sends a 1 and then A5. The report has at least two digits but no further
    // leading zeros, so 16 bits of 003C read 3C.
    const Row rows[] = {
        {{0xA5}, 8, "zarn: data transmitted A5", 0x00A5},
        {{0x01, 0xA5}, 9, "zarn: data transmitted 1A5", 0x4BA5},
        {{0x0C}, 4, "zarn: data transmitted 0C", 0xBA5C},
        {{0x00, 0x3C}, 16, "zarn: data transmitted 3C", 0x003C},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.report);
        sim::ClearLog();
        Sent sent = Send(port, row.bits, row.count);
        EXPECT_EQ(sent.reason, KAVRIL_FAILURE_NONE);
        EXPECT_EQ(sent.report, row.report);
        const std::vector<std::string>& log = sim::Log();
        // Three line calls a bit, plus the two for the strobe: 26 for 8 bits, 29 for 9.
        ASSERT_EQ(log.size(), 3 * row.count + 2);
        EXPECT_EQ(log.front(), calltext::ClearBreak());
        EXPECT_EQ(log.back(), calltext::SetBreak());
        EXPECT_EQ(sim::Outputs("COM2"), row.outputs);
    }
    kavril_close(port);
    EXPECT_EQ(sim::OpenCount(), 1);
}

TEST_F(PortEntry, BadArgumentsAreRefusedWithoutTouchingThePort) {
    sim::AddPort("COM1");
    kavril_port* port = kavril_open("COM1", nullptr, nullptr);
    ASSERT_NE(port, nullptr);
    sim::ClearLog();
    // 513 bytes hold 4104 bits, so the 4097-bit row is refused for its count and not for want of
    // data behind it.
    const uint8_t bits[513] = {0xA5};
    struct Row {
        const char* behaviour;
        kavril_port* port;
        const uint8_t* bits;
        size_t count;
    };
    // The largest count guards against rounding up before the range check: adding 7 to it wraps
    // round to 6, which would pass for a tiny word.
    const Row rows[] = {
        {"a null port", nullptr, bits, 8},
        {"null bits", port, nullptr, 8},
        {"count 0", port, bits, 0},
        {"count 4097", port, bits, 4097},
        {"the largest count", port, bits, static_cast<size_t>(-1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        // Filled beforehand to show that a refusal still writes its report.
        char report[64] = "untouched";
        int error = -1;
        EXPECT_EQ(kavril_send(row.port, row.bits, row.count, report, sizeof report, &error),
                  KAVRIL_FAILURE_BAD_ARGUMENT);
        EXPECT_STREQ(report, "zarn: bad argument.");
        EXPECT_EQ(error, 0);
    }
    // A null report is accepted if its size is 0, as the send further down shows; with any room
    // claimed it is a bad argument.
    EXPECT_EQ(kavril_send(port, bits, 8, nullptr, 10, nullptr), KAVRIL_FAILURE_BAD_ARGUMENT)
        << "a null report with room for one";
    // Has to come before the next send, which is accepted and does drive the port.
    EXPECT_TRUE(sim::Log().empty()) << "a refused call reached the port";
    EXPECT_EQ(kavril_send(port, bits, 8, nullptr, 0, nullptr), KAVRIL_FAILURE_NONE)
        << "no report wanted";
    kavril_close(port);
    kavril_close(nullptr);

    // The cast gives both list elements the type const char*; a bare nullptr beside "" would not
    // compile here.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        int reason = -1, error = -1;
        EXPECT_EQ(kavril_open(name, &reason, &error), nullptr);
        EXPECT_EQ(reason, KAVRIL_FAILURE_BAD_ARGUMENT);
        EXPECT_EQ(error, 0);
    }
}

// A port held elsewhere, an absent one and a name that is no COM port all give the same reason.
// The second half shows that an open handle shuts out both another open, whatever the case of the
// name, and setcom, until it is closed.
TEST_F(PortEntry, APortThatCannotBeOpenedOrIsHeldGivesNoHandle) {
    sim::AddPort("COM1");
    sim::PortSetup held;
    held.heldElsewhere = true;
    sim::AddPort("COM2", held);
    for (const char* name : {"COM2", "COM7", "LPT1"}) {
        int reason = -1, error = -1;
        EXPECT_EQ(kavril_open(name, &reason, &error), nullptr) << name;
        EXPECT_EQ(reason, KAVRIL_FAILURE_NOT_AVAILABLE) << name;
        EXPECT_EQ(error, 0);
    }
    kavril_port* port = kavril_open("COM1", nullptr, nullptr);
    ASSERT_NE(port, nullptr);
    int reason = -1;
    EXPECT_EQ(kavril_open("com1", &reason, nullptr), nullptr) << "held by the first handle";
    EXPECT_EQ(reason, KAVRIL_FAILURE_NOT_AVAILABLE);
    const uint32_t word = 1;
    EXPECT_STREQ(setcom("COM1", &word, 8), "zarn: COM1 not available.");
    kavril_close(port);
    EXPECT_STREQ(setcom("COM1", &word, 8), "zarn: data transmitted 01");
}

// setcom's reason is the last setcom call's, whatever the entry did since.
TEST_F(PortEntry, LeavesSetcomsReasonAlone) {
    sim::AddPort("COM1");
    const uint32_t word = 1;
    setcom("COM9", &word, 8);
    ASSERT_EQ(kavril_failure(), KAVRIL_FAILURE_NOT_AVAILABLE);
    kavril_port* port = kavril_open("COM1", nullptr, nullptr);
    ASSERT_NE(port, nullptr);
    // One success and one refusal through the entry, so neither kind of outcome may overwrite the
    // reason setcom left.
    EXPECT_EQ(Send(port, {0xFF}, 8).reason, KAVRIL_FAILURE_NONE);
    EXPECT_EQ(kavril_send(nullptr, nullptr, 0, nullptr, 0, nullptr), KAVRIL_FAILURE_BAD_ARGUMENT);
    kavril_close(port);
    EXPECT_EQ(kavril_failure(), KAVRIL_FAILURE_NOT_AVAILABLE);
}

// Different handles on different threads; the sanitizer build would see a race between them.
TEST_F(PortEntry, PortsOnDifferentThreadsEachGetTheirOwnWordsAndReports) {
    sim::SetLogging(false);
    const char* names[] = {"COM1", "COM2", "COM3"};
    for (const char* name : names) sim::AddPort(name, sim::PortSetup{false, 0, 2, -1});
    // One list per thread, so the threads need no lock; the main thread reads them after the
    // joins.
    std::vector<std::string> failures[3];
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([t, &names, &failures] {
            kavril_port* port = kavril_open(names[t], nullptr, nullptr);
            if (port == nullptr) {
                failures[t].push_back("not opened");
                return;
            }
            for (unsigned i = 0; i < 300; ++i) {
                // The high byte tells the ports apart and the low byte wraps at 256, so a word or
                // report that strayed to another port shows up. On COM1 the last word, i = 299, is
                // 01 2B and reads 12B.
                const uint8_t high = static_cast<uint8_t>(t + 1), low = static_cast<uint8_t>(i);
                Sent sent = Send(port, {high, low}, 16);
                char expected[64];
                snprintf(expected, sizeof expected, "zarn: data transmitted %X%02X", high, low);
                if (sent.reason != KAVRIL_FAILURE_NONE || sent.report != expected) {
                    failures[t].push_back(sent.report);
                }
            }
            kavril_close(port);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 3; ++t) {
        // The message is evaluated only when the check fails, so front() isn't called on an empty
        // list.
        EXPECT_TRUE(failures[t].empty()) << names[t] << ": " << failures[t].front();
        EXPECT_EQ(sim::Outputs(names[t]), static_cast<uint32_t>((t + 1) << 8 | 299 % 256));
    }
    EXPECT_EQ(sim::OpenCount(), 3);
}

// A held port pulled out between words is noticed without a word: asked, the entry drives no
// line, and a port found gone is closed so the adapter can come back under its name.
TEST_F(PortEntry, CheckTellsAPortPulledOutWhileIdleAndTheNextWordOpensItAgain) {
    sim::AddPort("COM1");
    int reason = -1, error = -1;
    kavril_port* port = kavril_open("COM1", &reason, &error);
    ASSERT_NE(port, nullptr);
    sim::ClearLog();

    EXPECT_EQ(kavril_check(port, &error), KAVRIL_FAILURE_NONE);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(sim::Log(), std::vector<std::string>{calltext::ClearError()}) << "no line driven";

    // The handle outlives the port behind it. The first check closes the port, the second still
    // answers gone with nothing open, and a send tries to open it again, so its reason is not
    // available instead of gone.
    sim::Unplug("COM1");
    EXPECT_EQ(kavril_check(port, &error), KAVRIL_FAILURE_GONE);
    EXPECT_EQ(sim::OpenHandles(), 0) << "closed, so the name can come back";
    EXPECT_EQ(kavril_check(port, &error), KAVRIL_FAILURE_GONE) << "and stays gone";
    EXPECT_EQ(Send(port, {0xA5}, 8).reason, KAVRIL_FAILURE_NOT_AVAILABLE) << "still unplugged";

    // The same handle works again once the name is back, without another kavril_open; it still has
    // to be closed by the caller.
    sim::Plug("COM1");
    const Sent sent = Send(port, {0xA5}, 8);
    EXPECT_EQ(sent.reason, KAVRIL_FAILURE_NONE);
    EXPECT_EQ(sent.report, "zarn: data transmitted A5");
    EXPECT_EQ(sim::Outputs("COM1"), 0xA5u);
    EXPECT_EQ(kavril_check(port, &error), KAVRIL_FAILURE_NONE);
    kavril_close(port);
    EXPECT_EQ(kavril_check(nullptr, &error), KAVRIL_FAILURE_BAD_ARGUMENT);
}

}  // namespace
