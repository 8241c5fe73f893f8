// The stand-in itself: the DCB layout, the CD4094 chain and the simulated port's rules.
#include <stddef.h>
#include <string.h>

#include "cd4094.h"
#include "comm_api.h"
#include "sim_fixture.h"

// The flags are bit-fields, whose order offsetof cannot check. Each row therefore sets one field
// in a zeroed DCB and compares the whole 32-bit flag word. Two fields are two bits wide:
// fDtrControl starts at 0x10, which puts the next flag at 0x40, and fRtsControl set to its highest
// value fills 0x3000.
TEST(StandInDcb, HasWindowsLayoutAndFlagOrder) {
    EXPECT_EQ(sizeof(DCB), 28u);
    EXPECT_EQ(offsetof(DCB, wReserved), 12u);
    EXPECT_EQ(offsetof(DCB, XonLim), 14u);
    EXPECT_EQ(offsetof(DCB, ByteSize), 18u);
    EXPECT_EQ(offsetof(DCB, XonChar), 21u);
    EXPECT_EQ(offsetof(DCB, EvtChar), 25u);
    EXPECT_EQ(offsetof(DCB, wReserved1), 26u);

    struct Row {
        void (*set)(DCB&);
        uint32_t flagWord;
    };
    const Row rows[] = {
        {[](DCB& d) { d.fBinary = 1; }, 0x1},
        {[](DCB& d) { d.fParity = 1; }, 0x2},
        {[](DCB& d) { d.fOutxCtsFlow = 1; }, 0x4},
        {[](DCB& d) { d.fOutxDsrFlow = 1; }, 0x8},
        {[](DCB& d) { d.fDtrControl = DTR_CONTROL_ENABLE; }, 0x10},
        {[](DCB& d) { d.fDsrSensitivity = 1; }, 0x40},
        {[](DCB& d) { d.fTXContinueOnXoff = 1; }, 0x80},
        {[](DCB& d) { d.fOutX = 1; }, 0x100},
        {[](DCB& d) { d.fInX = 1; }, 0x200},
        {[](DCB& d) { d.fErrorChar = 1; }, 0x400},
        {[](DCB& d) { d.fNull = 1; }, 0x800},
        {[](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }, 0x3000},
        {[](DCB& d) { d.fAbortOnError = 1; }, 0x4000},
    };
    for (const Row& row : rows) {
        DCB dcb;
        // Clears the reserved bits as well, so that the word read below holds nothing but the
        // field the row sets.
        memset(&dcb, 0, sizeof dcb);
        row.set(dcb);
        uint32_t word;
        // The flag word begins at byte 8, after the two 32-bit members DCBlength and BaudRate.
        // memcpy reads it without breaking the aliasing rules.
        memcpy(&word, reinterpret_cast<unsigned char*>(&dcb) + 8, 4);
        EXPECT_EQ(word, row.flagWord);
    }
}

TEST(Cd4094, ShiftsOnTheRisingClockOnlyAndLatchesWhileStrobed) {
    sim::Cd4094Chain chain;
    // The arguments are data, clock and strobe. Data is set up while the clock is low, so the next
    // call is a clean rising edge.
    chain.Drive(true, false, false);
    chain.Drive(true, true, false);    // rising: takes a 1
    chain.Drive(false, true, false);   // data changes while high: nothing
    chain.Drive(false, false, false);  // falling: nothing
    EXPECT_EQ(chain.OutputsOf(0), 0) << "no strobe yet";
    chain.Drive(false, false, true);
    EXPECT_EQ(chain.OutputsOf(0), 0x01);
    chain.Drive(false, true, true);  // shifting while strobed passes straight through
    EXPECT_EQ(chain.OutputsOf(0), 0x02);
    // The strobe falls before the clock rises again. That edge moves the 1 on to the third stage,
    // but the outputs stay at 0x02.
    chain.Drive(false, false, false);
    chain.Drive(false, true, false);
    EXPECT_EQ(chain.OutputsOf(0), 0x02) << "latched once the strobe fell";
}

TEST(Cd4094, StageEightFeedsTheNextRegister) {
    sim::Cd4094Chain chain(2);
    // Nine clocks carry a single 1 followed by eight zeros. The zeros fill the first register and
    // push the 1 through its eighth stage into the first stage of the second, hence 0x00 and 0x01.
    for (int bit = 0; bit < 9; ++bit) {
        chain.Drive(bit == 0, false, false);
        chain.Drive(bit == 0, true, false);
    }
    chain.Drive(false, false, true);
    EXPECT_EQ(chain.OutputsOf(0), 0x00);
    EXPECT_EQ(chain.OutputsOf(1), 0x01);
}

using StandInPort = SimBoardTest;

// COM1 is still closed when the shared open is tried, so only the share mode can be the reason for
// that refusal. Later it is refused under its other spelling while open, which shows that both
// spellings lead to one port.
TEST_F(StandInPort, OpensOnlyExistingPortsOnceAndHighNumbersOnlyInTheDeviceNamespace) {
    sim::AddPort("COM1");
    sim::AddPort("COM10");
    auto open = [](const char* name, DWORD share = 0) {
        return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    EXPECT_EQ(open("COM2"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open("COM10"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open("COM1", 3), INVALID_HANDLE_VALUE) << "shared opens are refused";
    HANDLE ten = open("\\\\.\\COM10");
    EXPECT_NE(ten, INVALID_HANDLE_VALUE);
    HANDLE one = open("COM1");
    ASSERT_NE(one, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open("\\\\.\\COM1"), INVALID_HANDLE_VALUE) << "already open";
    EXPECT_EQ(sim::MostOpenAtOnce(), 2) << "two cycles at once must show";
    EXPECT_TRUE(CloseHandle(one));
    EXPECT_TRUE(CloseHandle(ten));
    // The handle was valid a moment ago; a second close must fail and leave its own line in the
    // log.
    EXPECT_FALSE(CloseHandle(one)) << "closed twice";
    EXPECT_EQ(sim::Log().back(), "CloseHandle() on a wrong handle");
}

TEST_F(StandInPort, CallsOnAStaleHandleAreLoggedAndRefused) {
    sim::AddPort("COM1");
    HANDLE port = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    CloseHandle(port);
    EXPECT_FALSE(EscapeCommFunction(port, SETDTR));
    EXPECT_EQ(sim::Log().back(), "EscapeCommFunction(SETDTR) on a wrong handle");
    // The refused call must not reach the port either: DTR stays off.
    EXPECT_FALSE(sim::LinesOf("COM1").dtr);
}

// Misuse of the stand-in stops the test at once instead of reading freed or made-up state.
TEST(StandInMisuseDeathTest, ReplacingAnOpenPortOrAskingForARegisterItLacksAborts) {
    // In this style each death check runs the test program again from the start of this test, so
    // the setup below is repeated in the child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This test does not use the fixture, so it resets the simulated board itself, here and again
    // at the end.
    sim::Reset();
    sim::AddPort("COM1");
    // The expected text is a regular expression, which is why its parentheses are escaped.
    EXPECT_DEATH(sim::OutputsOf("COM1", 1), "OutputsOf\\(\"COM1\", 1\\): the port has 1 register");
    EXPECT_DEATH(sim::OutputsOf("COM1", -1), "the port has 1 register");
    HANDLE port = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // Without a really open port the next AddPort would have nothing to refuse, and the death
    // check would say nothing.
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_DEATH(sim::AddPort("COM1"), "AddPort\\(\"COM1\"\\) while that port is open");
    CloseHandle(port);
    sim::AddPort("COM1");  // closed again: replacing it is fine
    sim::Reset();
}
