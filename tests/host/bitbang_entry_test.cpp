// The simulated boards have no FTDI chip: the bit-bang entry refuses with its own reason and
// touches no port.
#include <gtest/gtest.h>

#include "kavril_failure.h"
#include "kavril_port.h"
#include "sim_board.h"
#include "sim_fixture.h"

namespace {

using BitbangOnTheSimulatedBoards = SimBoardTest;

TEST_F(BitbangOnTheSimulatedBoards, IsRefusedAsABuildWithoutTheDriverAndTouchesNoPort) {
    sim::AddPort("COM1");
    int reason = -1, error = -1;
    EXPECT_EQ(kavril_open_bitbang("COM1", &reason, &error), nullptr);
    EXPECT_EQ(reason, KAVRIL_FAILURE_NO_BITBANG_DRIVER);
    EXPECT_STREQ(kavril_reason_text(reason), "no bit-bang driver");
    EXPECT_EQ(sim::OpenCount(), 0) << "the port was not opened";
    EXPECT_EQ(kavril_open_bitbang("", &reason, nullptr), nullptr);
    EXPECT_EQ(reason, KAVRIL_FAILURE_BAD_ARGUMENT);
}

}  // namespace
