// The golden cases against the host library: the whole call log and the report of each.
#include <string>
#include <vector>

#include "KAVRIL.h"
#include "golden_cases.h"
#include "sim_fixture.h"

namespace golden {
// Runs each golden case as its own test on a fixture that carries the simulated board. PrintTo
// lets GoogleTest show a failing case by its behaviour text, and has to sit in the namespace of
// Case to be found.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.behaviour;
}
}  // namespace golden

class GoldenCaseTest : public SimBoardTest, public ::testing::WithParamInterface<golden::Case> {};

TEST_P(GoldenCaseTest, MakesExactlyTheExpectedCallsAndReport) {
    const golden::Case& c = GetParam();
    if (c.portOpens) sim::AddPort(golden::PortOf(c));
    uint32_t word = c.word;

    const char* report = setcom(c.port, c.hasData ? &word : nullptr, c.count);

    EXPECT_STREQ(report, c.report);
    EXPECT_EQ(sim::Log(), golden::ExpectedLog(c));
    EXPECT_EQ(word, c.word) << "the caller's word was written";
}

// GoogleTest wants unique names of letters, digits and underscores. Each run of other characters
// becomes one underscore and the index keeps equal texts apart: "null port, 8 bits" at index 3
// becomes null_port_8_bits_3.
static std::string CaseName(const ::testing::TestParamInfo<golden::Case>& info) {
    std::string name;
    for (const char* c = info.param.behaviour; *c; ++c) {
        bool alnum =
            (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        if (alnum)
            name += *c;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenCaseTest, ::testing::ValuesIn(golden::Cases()), CaseName);
