// A fresh simulated board per test, and a check that every port opened was closed again.
#pragma once
#include <gtest/gtest.h>

#include "sim_board.h"

class SimBoardTest : public ::testing::Test {
protected:
    void SetUp() override { sim::Reset(); }
    void TearDown() override { EXPECT_EQ(sim::OpenHandles(), 0) << "a port was left open"; }
};
