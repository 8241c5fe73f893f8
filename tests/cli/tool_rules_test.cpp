// The port's rules on the tool's own sends, on a simulated board whose record of latched words
// and their times is the oracle: a word with both of a group on is refused whatever asked for
// it, one output of a group goes on only after the others were off for the delay (in one run
// or across two), and an output with a longest on-time is switched on only through a server.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "call_text.h"
#include "sim_board.h"
#include "tool_run.h"

namespace {

const char kConfig[] = R"([port.blinds]
device = "COM2"
outputs = ["up", "down", "lamp", "heater"]
interlock = [["up", "down"]]
interlock_delay = "150ms"
max_on = { heater = "1m" }

[serve]
socket = "{folder}/nobody.sock"
)";
const int kDelayMs = 150;

struct Latched {
    uint32_t word;
    std::chrono::steady_clock::time_point at;
};

// Every word the board latched, in order: the outputs as each strobe left them.
std::vector<Latched> LatchedWords() {
    std::vector<Latched> words;
    for (const sim::LineEvent& event : sim::Trace("COM2")) {
        if (event.call == calltext::SetBreak()) words.push_back({event.outputs, event.at});
    }
    return words;
}

struct RuleCase {
    const char* what;
    std::vector<std::vector<std::string>> runs;  // after -p blinds, one tool run each
    const char* input;
    int status;                   // of the last run
    std::vector<uint32_t> words;  // latched by the last run, in order
    const char* said;             // on standard error of the last run ("" for nothing to check)
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.what; }

class ToolRules : public ToolRun, public ::testing::WithParamInterface<RuleCase> {
protected:
    void SetUp() override { Start(kConfig); }
};

TEST_P(ToolRules, RefusesWhatBreaksAGroupAndBreaksBeforeItMakes) {
    const RuleCase& c = GetParam();
    std::string err;
    int status = -1;
    // Each run sets the board up afresh (kavril-sim's boards are the run's own): its record
    // is kept here, and the runs' records are one on the board's clock.
    std::vector<Latched> all;
    std::vector<uint32_t> last;
    for (const std::vector<std::string>& args : c.runs) {
        std::string out;
        status = Run("blinds", args, c.input, &out, &err);
        last.clear();
        for (const Latched& latched : LatchedWords()) {
            all.push_back(latched);
            last.push_back(latched.word);
        }
    }
    EXPECT_EQ(status, c.status) << err;
    EXPECT_EQ(last, c.words) << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    // Whatever ran: no latched word with both on, and each on of one follows the other's off
    // by the delay at least, on the board's clock.
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_NE(all[i].word & 0x03u, 0x03u) << "word " << i;
        for (int bit = 0; bit < 2; ++bit) {
            const uint32_t mine = 1u << bit, other = 2u >> bit;
            const bool on = (all[i].word & mine) && (i == 0 || !(all[i - 1].word & mine));
            if (!on) continue;
            for (size_t j = i; j-- > 0;) {
                if (j + 1 < all.size() && (all[j].word & other) && !(all[j + 1].word & other)) {
                    EXPECT_GE(all[i].at - all[j + 1].at, std::chrono::milliseconds(kDelayMs))
                        << "word " << i;
                    break;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolRules,
    ::testing::Values(
        RuleCase{"a_value_with_both_refused", {{"0x03"}}, "", 2, {}, "interlock up, down"},
        RuleCase{"a_value_unknown_before_breaks_first", {{"0x05"}}, "", 0, {0x04, 0x05}, ""},
        RuleCase{"reversing_goes_through_the_group_off",
                 {{"0x01"}, {"0x02"}}, "", 0, {0x00, 0x02}, ""},
        RuleCase{"on_while_the_other_is_on_refused", {{"0x01"}, {"on", "down"}}, "", 2, {},
                 "interlock up, down"},
        RuleCase{"toggling_both_reverses", {{"0x01"}, {"toggle", "up", "down"}}, "", 0,
                 {0x00, 0x02}, ""},
        RuleCase{"off_then_on_in_two_runs_waits_out_the_delay",
                 {{"0x01"}, {"off", "up"}, {"on", "down"}}, "", 0, {0x02}, ""},
        RuleCase{"held_port_words_in_turn", {{"0x01", "0x02", "0x06"}}, "", 0,
                 {0x00, 0x01, 0x00, 0x02, 0x06}, ""},
        RuleCase{"standard_input_stops_at_the_refused", {{"-"}}, "0x01\n0x03\n0x00\n", 2,
                 {0x00, 0x01}, "interlock up, down"},
        RuleCase{"a_limited_output_needs_a_server", {{"0x00"}, {"on", "heater"}}, "", 1, {},
                 "heater has a longest on-time"},
        RuleCase{"a_limited_output_in_a_value", {{"0x08"}}, "", 1, {}, "longest on-time"},
        RuleCase{"switching_a_limited_output_off_is_fine", {{"0x00"}, {"off", "heater"}}, "", 0,
                 {0x00}, ""}));

}  // namespace
