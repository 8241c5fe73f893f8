// The real kavril tool on a supervised pty: words land on chains of registers, with the fewest
// line changes and the clock and strobe in their order.
#include <sys/ioctl.h>

#include <algorithm>

#include "native_fixture.h"

namespace {

using native::kBreak;
using native::kDtr;
using native::kRts;

using NativeTool = SupervisedPty;

// The line changes the library makes for an 8-bit word: the break cleared, two per bit, the
// strobe. (On a wire the kernel's own raise at open may add one: tests/guest holds that 19.)
const size_t kMostChangesPerWord = 18;

// The fewest changes that send `bits` bits of `word` from lines at `start`: the break cleared,
// per bit the clock lowered with its data (skipped when nothing changes; the first one also
// brings the lines from where the last call left them) and the rising clock alone, and the
// break set.
size_t FewestChanges(uint32_t word, int bits, native::Levels start) {
    size_t changes = 2;
    bool rts = start.rts;
    bool dtr = start.dtr;
    for (int k = bits - 1; k >= 0; --k) {
        bool bit = (word >> k) & 1u;
        if (rts || dtr != bit) ++changes;
        dtr = bit;
        rts = true;
        ++changes;
    }
    return changes;
}

// What must hold for every word: the modem calls are TIOCMGET and then changes only; a rising
// clock changes nothing else; each bit gets one rising clock, all under a low strobe, and the
// strobe rises last.
void ExpectClockAndStrobeInOrder(const native::PortRun& run, int bits) {
    ASSERT_FALSE(run.calls.empty());
    EXPECT_EQ(run.calls[0].request, static_cast<unsigned long>(TIOCMGET));
    for (const native::ModemCall& call : run.calls) {
        EXPECT_TRUE(call.answered && call.error == 0) << native::RequestName(call.request);
    }
    EXPECT_EQ(run.calls.size(), run.changes.size() + 1) << "one TIOCMGET, then changes only";
    ASSERT_GE(run.changes.size(), 2u);
    int rises = 0;
    bool strobeCleared = false;
    for (size_t i = 0; i < run.changes.size(); ++i) {
        const native::LineChange& c = run.changes[i];
        SCOPED_TRACE("change " + std::to_string(i + 1) + ", " + native::RequestName(c.request));
        if (c.request == static_cast<unsigned long>(TIOCMSET)) {
            EXPECT_NE(c.changed, 0u) << "a change that changes nothing";
        }
        if (c.request == static_cast<unsigned long>(TIOCCBRK)) strobeCleared = true;
        if ((c.changed & kRts) && c.after.rts) {
            ++rises;
            EXPECT_EQ(c.changed, unsigned(kRts)) << "data moved with the rising clock";
            EXPECT_TRUE(strobeCleared) << "clock edge before the strobe was cleared";
            EXPECT_FALSE(c.after.brk) << "clock edge under a high strobe";
        }
    }
    EXPECT_EQ(rises, bits);
    const native::LineChange& last = run.changes.back();
    EXPECT_EQ(last.request, static_cast<unsigned long>(TIOCSBRK));
    EXPECT_TRUE(last.after.brk);
    for (size_t i = 0; i + 1 < run.changes.size(); ++i) {
        EXPECT_NE(run.changes[i].request, static_cast<unsigned long>(TIOCSBRK)) << i + 1;
    }
}

void ExpectOneCloseForTheOpen(const native::PortRun& run) {
    EXPECT_EQ(run.opens, 1);
    EXPECT_EQ(run.closes, 1);
    EXPECT_EQ(run.callsWithoutExclusive, 0) << "the lines moved while others could open the port";
    EXPECT_FALSE(run.leftExclusive)
        << "TIOCEXCL left set: every later opener but root is locked out";
}

TEST_F(NativeTool, GoldenWordsLatchOnChainsOfOneToFourRegisters) {
    struct Row {
        int registers;
        uint32_t value;
        int bits;
        const char* word;  // as the report shows it
        uint32_t outputs;  // register 0 in the low byte
    };
    const Row rows[] = {
        {1, 0xA5, 8, "A5", 0xA5},
        {1, 0x00, 8, "00", 0x00},
        {1, 0xFF, 8, "FF", 0xFF},
        {1, 0x0C, 4, "0C", 0x0C},
        {2, 0xA5C3, 16, "A5C3", 0xA5C3},
        {2, 0x5A, 8, "5A", 0x005A},
        {3, 0xABCDEF, 24, "ABCDEF", 0xABCDEF},
        {3, 0x123, 12, "123", 0x000123},
        {4, 0xDEADBEEF, 32, "DEADBEEF", 0xDEADBEEF},
        {4, 0x80000001, 32, "80000001", 0x80000001},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.registers) + " registers, " + row.word + "/" +
                     std::to_string(row.bits));
        Supervise(row.registers);
        native::RunResult result = Send(row.value, row.bits);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, Transmitted(row.word));
        EXPECT_EQ(supervisor_->ChainOf(0).Outputs(), row.outputs);
        const native::PortRun& run = result.ports.at(0);
        ExpectClockAndStrobeInOrder(run, row.bits);
        ExpectOneCloseForTheOpen(run);
    }
}

TEST_F(NativeTool, EachRunStartsFromTheLinesAndRegistersTheLastOneLeft) {
    Supervise(2);
    const uint32_t words[] = {0xA5, 0x3C, 0xFF, 0x00};
    uint32_t outputs = 0;
    for (uint32_t word : words) {
        SCOPED_TRACE(Hex(word));
        native::Levels before = supervisor_->LinesOf(0);
        native::RunResult result = Send(word);
        EXPECT_EQ(result.status, 0) << result.err;
        outputs = ((outputs << 8) | word) & 0xFFFF;
        EXPECT_EQ(supervisor_->ChainOf(0).Outputs(), outputs);
        // The count is only right when TIOCMGET gave back the lines as left.
        EXPECT_EQ(result.ports.at(0).changes.size(), FewestChanges(word, 8, before));
    }
}

TEST_F(NativeTool, EightBitWordsTakeTheFewestChangesAndNeverMoreThanEighteen) {
    const uint32_t words[] = {0xA5, 0x5A, 0x00, 0xFF, 0x80, 0x01, 0x55, 0xAA, 0x7E, 0xC3};
    size_t most = 0;
    for (uint32_t word : words) {
        Supervise(1);
        for (const char* start : {"from idle lines", "after the same word"}) {
            SCOPED_TRACE(Hex(word) + " " + start);
            native::Levels before = supervisor_->LinesOf(0);
            native::RunResult result = Send(word);
            ASSERT_EQ(result.status, 0) << result.err;
            const native::PortRun& run = result.ports.at(0);
            EXPECT_EQ(run.changes.size(), FewestChanges(word, 8, before));
            EXPECT_LE(run.changes.size(), kMostChangesPerWord);
            most = std::max(most, run.changes.size());
            ExpectClockAndStrobeInOrder(run, 8);
            ExpectOneCloseForTheOpen(run);
        }
    }
    EXPECT_EQ(most, kMostChangesPerWord) << "no word took the most: the bound says nothing";
}

TEST_F(NativeTool, A5FromIdleLinesTakesEighteenChanges) {
    native::RunResult result = Send(0xA5);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.ports.at(0).changes.size(), kMostChangesPerWord);
}

}  // namespace
