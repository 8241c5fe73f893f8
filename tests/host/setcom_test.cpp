// setcom against the simulated board: what a real board would show, and what a call does with
// the caller's name, word and report.
#include <sys/mman.h>
#include <unistd.h>

#include <string.h>

#include <string>

#include "KAVRIL.h"
#include "golden_cases.h"
#include "sim_fixture.h"

namespace {

// The word is this function's own parameter, so the pointer given to setcom is valid only during
// the call; the report that comes back must not depend on it. The default count of 8 fills one
// register.
const char* Send(const char* port, uint32_t word, int32_t count = 8) {
    return setcom(port, &word, count);
}

}  // namespace

using BoardOutputs = SimBoardTest;

TEST_F(BoardOutputs, OneRegisterShowsTheByteAfterTheStrobe) {
    struct Row {
        uint32_t word;
        int32_t count;
        uint8_t outputs;
    };
    // Count 0 still replaces the whole byte. Bits above the count are not sent: 0x1FF with 8 gives
    // 0xFF. With a larger count the early bits run off the end of the single register and the last
    // eight stay, so 0x12345678 with 40 leaves 0x78.
    const Row rows[] = {{0xA5, 8, 0xA5},  {0x00, 8, 0x00},  {0xFF, 0, 0xFF},
                        {0x1FF, 8, 0xFF}, {0x5A, 32, 0x5A}, {0x12345678, 40, 0x78}};
    sim::AddPort("COM1");
    // The port is added once, so each row starts from the outputs the previous one left; 0x00
    // after 0xA5 shows that old bits are cleared.
    for (const Row& row : rows) {
        Send("COM1", row.word, row.count);
        EXPECT_EQ(sim::OutputsOf("COM1", 0), row.outputs) << std::hex << row.word;
    }
}

// 0xA5, 0x5A, 0x00 and 0xFF read the same in either bit order. 0x01 does not: sent lowest bit
// first it would show as 0x80.
TEST_F(BoardOutputs, BitZeroLandsOnQ1) {
    sim::AddPort("COM1");
    Send("COM1", 0x01);
    EXPECT_EQ(sim::OutputsOf("COM1", 0), 0x01);
}

TEST_F(BoardOutputs, ChainOfFourTakesAThirtyTwoBitWord) {
    sim::PortSetup four;
    four.registers = 4;
    sim::AddPort("COM2", four);
    Send("COM2", 0xDEADBEEF, 32);
    EXPECT_EQ(sim::Outputs("COM2"), 0xDEADBEEFu);
    EXPECT_EQ(sim::OutputsOf("COM2", 3), 0xDE) << "the first bit clocked travels furthest";
}

// Each call clocks eight bits and moves the rest up one register: after three calls 0x33 is in
// register 0, 0x22 in 1, 0x11 in 2, and register 3 still holds zeros.
TEST_F(BoardOutputs, EightBitsIntoAChainPushTheEarlierBytesAlong) {
    sim::PortSetup four;
    four.registers = 4;
    sim::AddPort("COM1", four);
    Send("COM1", 0x11);
    Send("COM1", 0x22);
    Send("COM1", 0x33);
    EXPECT_EQ(sim::Outputs("COM1"), 0x00112233u);
}

// 0x0F and 0xF0 differ in every bit, so even one output that changed early would show in the
// trace.
TEST_F(BoardOutputs, OutputsKeepTheOldByteUntilTheStrobe) {
    sim::AddPort("COM1");
    Send("COM1", 0x0F);
    Send("COM1", 0xF0);
    const std::vector<sim::LineEvent>& trace = sim::Trace("COM1");
    ASSERT_FALSE(trace.empty());
    ASSERT_EQ(trace.back().call, "SetCommBreak()");
    // Looks at the 27 events before the last one. The last is left out because it is the strobe
    // itself, where the outputs are meant to change.
    for (size_t i = trace.size() - 1 - 27; i + 1 < trace.size(); ++i) {
        EXPECT_EQ(trace[i].outputs, 0x0Fu) << "changed early at " << trace[i].call;
    }
    EXPECT_EQ(trace.back().outputs, 0xF0u);
    EXPECT_TRUE(sim::LinesOf("COM1").brk) << "the strobe is held through the close";
}

// No bit is clocked for a negative count, yet the strobe still comes: it latches the stages again,
// which hold 0x3C from the call before. The report names the word given, 99, not what the outputs
// show.
TEST_F(BoardOutputs, NegativeCountStrobesTheStagesUnchanged) {
    sim::AddPort("COM1");
    Send("COM1", 0x3C);
    EXPECT_STREQ(Send("COM1", 0x99, -5), "zarn: data transmitted 99");
    EXPECT_EQ(sim::OutputsOf("COM1", 0), 0x3C);
}

// Held, refusing and vanishing ports, and calls in a row, are tables in fault_test.cpp.
using Calls = SimBoardTest;

// The name is lower case, so upper-casing it in place would write to the protected page and kill
// the test with a fault. The name has to be copied in before mprotect takes the write permission
// away.
TEST_F(Calls, CallerNameOnAReadOnlyPageIsNeverWritten) {
    long page = sysconf(_SC_PAGESIZE);
    void* memory = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    char* name = static_cast<char*>(memory);
    strcpy(name, "com3");
    ASSERT_EQ(mprotect(memory, page, PROT_READ), 0);

    sim::AddPort("COM3");
    EXPECT_STREQ(Send(name, 0xA5), "zarn: data transmitted A5");
    EXPECT_STREQ(Send(name + 1, 0xA5), "zarn: OM3 not available.");
    EXPECT_STREQ(name, "com3");
    munmap(memory, page);
}

TEST_F(Calls, ReportStaysReadableUntilTheNextCall) {
    sim::AddPort("COM1");
    const char* first = Send("COM1", 0x05);
    // Copied because the storage behind the returned pointer may be reused by the next call; after
    // that only the copy is read.
    std::string copy = first;
    sim::ClearLog();
    EXPECT_EQ(std::string(first), "zarn: data transmitted 05");
    EXPECT_STREQ(Send("com9", 0x05), "zarn: COM9 not available.");
    EXPECT_STREQ(Send("COM1", 0xC1), "zarn: data transmitted C1");
    EXPECT_EQ(copy, "zarn: data transmitted 05");
}

// Whatever kinds of report came before, the one a call returns is its own, read right after it.
TEST_F(Calls, EachCallReturnsItsOwnReportWhateverCameBefore) {
    sim::AddPort("COM1");
    const std::string longName(300, 'y');
    struct Row {
        const char* port;
        bool data;
        std::string report;
    };
    // The order matters. The 300-character report is followed by a short one, and the two failures
    // with fixed or short text sit between successes, so text left from an earlier report would
    // show in the next.
    const Row rows[] = {
        {"COM1", true, "zarn: data transmitted 05"},
        {"com9", true, "zarn: COM9 not available."},
        {longName.c_str(), true, "zarn: " + std::string(300, 'Y') + " not available."},
        {"COM1", true, "zarn: data transmitted 05"},
        {"COM1", false, "zarn: no data word."},
        {"com9", true, "zarn: COM9 not available."},
        {"COM1", true, "zarn: data transmitted 05"},
    };
    uint32_t word = 0x05;
    for (const Row& row : rows) {
        EXPECT_EQ(std::string(setcom(row.port, row.data ? &word : nullptr, 8)), row.report);
    }
}

TEST_F(Calls, AnyLengthOfNameGivesTheWholeReport) {
    std::string name(10000, 'x');
    std::string report = Send(name.c_str(), 0xA5);
    EXPECT_EQ(report, "zarn: " + std::string(10000, 'X') + " not available.");
    // A name that opens nothing leaves exactly one log entry; a retry, or a close of the failed
    // handle, would add another.
    EXPECT_EQ(sim::Log().size(), 1u);
    EXPECT_STREQ(Send("COM3", 0xA5), "zarn: COM3 not available.") << "short after long";
}

// The count limits what is clocked, not what is printed: four bits are sent, but the report shows
// all of 0x1234.
TEST_F(Calls, ReportShowsTheWordAsItReadsAtTheEnd) {
    sim::AddPort("COM1");
    uint32_t word = 0x1234;
    EXPECT_STREQ(setcom("COM1", &word, 4), "zarn: data transmitted 1234");
}
