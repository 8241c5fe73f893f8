// Every way the tool sends to a port itself, on a simulated board behind a port with active-low
// outputs: one VALUE through setcom, several over a held port, VALUEs on standard input, and
// the commands under the state file's lock. Each asks for the same word, and each must latch
// the same wire word, the active-low outputs inverted, and keep the word as the user means it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim_board.h"
#include "tool_run.h"
#include "tool_state.h"

namespace {

// Q1 and Q3 active low: the word 0xA0 goes out on the wire as 0xA5.
const char kConfig[] = R"([port.relays]
device = "COM2"
outputs = ["pump", "lamp", "gate"]
active_low = ["pump", "gate"]

[serve]
socket = "{folder}/nobody.sock"
)";
const uint32_t kMeant = 0xA0;
const uint32_t kWire = 0xA5;

struct SendCase {
    const char* what;
    std::vector<std::vector<std::string>> runs;  // one tool run each, after -p relays
    const char* input;                           // standard input of the runs
    int opens;  // of the port by the last run: a held port is opened once for all its words
    bool kept;  // the state file knows the word afterwards ('-' does not say which went last)
};

void PrintTo(const SendCase& c, std::ostream* out) {
    *out << c.what;
}

class LocalSend : public ToolRun, public ::testing::WithParamInterface<SendCase> {
protected:
    void SetUp() override { Start(kConfig); }
};

TEST_P(LocalSend, LatchesTheActiveLowOutputsInvertedAndKeepsTheWordAsMeant) {
    const SendCase& c = GetParam();
    std::string out;
    int opened = 0;
    for (const std::vector<std::string>& args : c.runs) {
        opened = sim::OpenCount();
        ASSERT_EQ(Run("relays", args, c.input, &out), 0) << args[0] << ": " << out;
    }
    EXPECT_EQ(sim::OpenCount() - opened, c.opens);
    EXPECT_EQ(sim::Outputs("COM2"), kWire) << out;
    EXPECT_NE(out.find("zarn: data transmitted A5"), std::string::npos) << out;
    tool_state::State state;
    std::string error;
    ASSERT_TRUE(state.Open(&error)) << error;
    kavril::Word kept;
    EXPECT_EQ(state.LastWord("relays", 8, &kept), c.kept);
    if (c.kept) {
        EXPECT_EQ(kept, kavril::Word(kMeant));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocalSend,
    ::testing::Values(
        SendCase{"setcom", {{"0xA0"}}, "", 1, true},
        SendCase{"held_port", {{"0x00", "0xA0"}}, "", 1, true},
        SendCase{"standard_input", {{"-"}}, "0x00\n\n 0xA0\n", 1, false},
        SendCase{"json_value", {{"--json", "0xA0"}}, "", 1, true},
        SendCase{"all_off_then_on", {{"all-off"}, {"on", "6", "8"}}, "", 1, true},
        SendCase{"off", {{"0xF5"}, {"off", "pump", "gate", "5", "7"}}, "", 1, true},
        SendCase{"toggle", {{"0x5F"}, {"toggle", "1", "2", "3", "4", "5", "6", "7", "8"}}, "", 1,
                 true},
        SendCase{"pulse", {{"0xA0"}, {"pulse", "pump", "1ms"}}, "", 2, true}));

}  // namespace
