// The safety rules in kavril.toml: read into the port, refused with line and column when they
// cannot hold, and the system's rules kept for its devices whichever file names them.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "config.h"
#include "config_files.h"

namespace {

using kavril::Word;

const char kBlinds[] = R"([port.blinds]
device = "/dev/ttyUSB0"
outputs = ["up", "down", "heater", "pump"]
interlock = [["up", "down"], [5, 6, "8"]]
interlock_delay = "200ms"
max_on = { heater = "30m", pump = "2h", 7 = 90 }
on_stop = "off"
failsafe = ["heater", 4]

[mqtt]
failsafe-after = "60s"
)";

TEST(RulesConfigTest, ReadsGroupsDelaysLimitsStopAndFailsafe) {
    config::Config read;
    config::Error error;
    ASSERT_TRUE(config::Parse(kBlinds, "k.toml", &read, &error)) << config::Text(error);
    const config::Port& blinds = read.ports.at(0);
    ASSERT_EQ(blinds.interlocks.size(), 2u);
    EXPECT_EQ(blinds.interlocks[0].members, Word(0x03));
    EXPECT_EQ(blinds.interlocks[0].name, "up, down");
    // Q5, Q6 and Q8 are bits 4, 5 and 7: 0x10 + 0x20 + 0x80 = 0xB0. They have no entry in outputs,
    // so the group's name falls back to their Q numbers.
    EXPECT_EQ(blinds.interlocks[1].members, Word(0xB0));
    EXPECT_EQ(blinds.interlocks[1].name, "Q5, Q6, Q8");
    EXPECT_EQ(blinds.interlockDelayMs, 200);
    // One entry per output, in milliseconds, with Q1 at index 0. The bare 90 for output 7 counts
    // as seconds, so index 6 holds 90000.
    EXPECT_EQ(blinds.maxOnMs, (std::vector<int>{0, 0, 1800000, 7200000, 0, 0, 90000, 0}));
    EXPECT_EQ(blinds.onStop, "off");
    // heater is Q3 (0x04) and the bare 4 is Q4 (0x08), which together make 0x0C.
    EXPECT_EQ(blinds.failsafe, Word(0x0C));
    EXPECT_EQ(blinds.failsafeAt.line, 8);
    EXPECT_EQ(read.mqtt.failsafeAfterMs, 60000);

    const kavril::PortRules rules = config::RulesOf(blinds, 8);
    EXPECT_EQ(rules.interlocks.size(), 2u);
    EXPECT_EQ(rules.interlockDelayMs, 200);
}

TEST(RulesConfigTest, WithoutRulesAPortHasNone) {
    config::Config read;
    config::Error error;
    ASSERT_TRUE(config::Parse("[port.a]\ndevice = \"COM2\"\n", "k.toml", &read, &error));
    const config::Port& port = read.ports.at(0);
    EXPECT_TRUE(port.interlocks.empty());
    EXPECT_EQ(port.interlockDelayMs, 0);
    // The list has its eight entries even when max_on is absent, so it can be indexed by output.
    // Zero stands for no limit, and a max_on of zero in the file is refused, so the two can't be
    // confused.
    EXPECT_EQ(port.maxOnMs, std::vector<int>(8, 0));
    EXPECT_EQ(port.onStop, "none");
    EXPECT_TRUE(port.failsafe.IsZero());
}

// One text that Parse must refuse, with the place and a fragment of the message it must give.
// Lines and columns count from 1.
struct BadRule {
    const char* name;
    const char* rules;  // after [port.b]'s device and outputs, from line 4
    int line;
    int column;
    const char* message;
};

// GoogleTest calls this to show the parameter. Without it a failure would print the struct's raw
// bytes instead of the case's name.
void PrintTo(const BadRule& c, std::ostream* out) { *out << c.name; }

class RulesRefusalTest : public ::testing::TestWithParam<BadRule> {};

TEST_P(RulesRefusalTest, NamesTheLineAndColumn) {
    const BadRule& c = GetParam();
    const std::string text = std::string("[port.b]\ndevice = \"COM2\"\noutputs = [\"up\", \"down\", "
                                         "\"lamp\"]\n") + c.rules;
    config::Config read;
    config::Error error;
    ASSERT_FALSE(config::Parse(text, "bad.toml", &read, &error)) << text;
    EXPECT_EQ(error.line, c.line) << config::Text(error);
    EXPECT_EQ(error.column, c.column) << config::Text(error);
    EXPECT_NE(error.message.find(c.message), std::string::npos) << config::Text(error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RulesRefusalTest,
    ::testing::Values(
        BadRule{"an_output_in_two_groups", "interlock = [[\"up\", \"down\"], [\"lamp\", \"up\"]]\n",
                4, 39, "Q1 is in two groups"},
        BadRule{"a_group_of_one", "interlock = [[\"up\"]]\n", 4, 14, "two outputs or more"},
        BadRule{"an_output_twice_in_a_group", "interlock = [[\"up\", 1]]\n", 4, 21, "named twice"},
        BadRule{"an_unknown_output", "interlock = [[\"up\", \"fan\"]]\n", 4, 21, "'fan' is not in"},
        BadRule{"a_group_not_a_list", "interlock = [\"up\", \"down\"]\n", 4, 14, "each group"},
        BadRule{"a_startup_word_that_breaks_a_group",
                "interlock = [[\"up\", \"down\"]]\nstartup = \"0x03\"\n", 5, 11,
                "breaks its interlock up, down"},
        BadRule{"a_stop_word_that_breaks_a_group",
                "interlock = [[\"up\", \"down\"]]\non_stop = 3\n", 5, 11,
                "breaks its interlock up, down"},
        BadRule{"a_stop_word_too_wide", "on_stop = \"0x100\"\n", 4, 11, "does not fit"},
        BadRule{"a_stop_that_is_no_word", "on_stop = \"restore\"\n", 4, 11, "\"none\", \"off\""},
        BadRule{"a_limit_of_zero", "max_on = { lamp = \"0s\" }\n", 4, 19, "more than 0"},
        BadRule{"a_limit_of_zero_seconds", "max_on = { lamp = 0 }\n", 4, 19, "more than 0"},
        BadRule{"a_limit_for_no_output", "max_on = { fan = \"1m\" }\n", 4, 12, "'fan' is not in"},
        BadRule{"a_limit_too_long", "max_on = { lamp = \"169h\" }\n", 4, 19, "at most 168 hours"},
        BadRule{"a_delay_not_a_time", "interlock_delay = \"soon\"\n", 4, 19, "a time such as"},
        BadRule{"a_failsafe_output_unknown", "failsafe = [\"fan\"]\n", 4, 13, "'fan' is not in"}));

// Zero is a valid delay though it is refused as a limit. Bare numbers are seconds and may have a
// fraction: 1.5 gives 1500 ms, while \"1.5h\" gives 5400000 ms.
TEST(RulesConfigTest, AZeroDelayAndSecondsAsNumbersAreTaken) {
    config::Config read;
    config::Error error;
    ASSERT_TRUE(config::Parse("[port.a]\ndevice = \"COM2\"\ninterlock_delay = 0\n"
                              "max_on = { 1 = 1.5, 2 = \"1.5h\" }\n",
                              "k.toml", &read, &error))
        << config::Text(error);
    EXPECT_EQ(read.ports.at(0).interlockDelayMs, 0);
    EXPECT_EQ(read.ports.at(0).maxOnMs[0], 1500);
    EXPECT_EQ(read.ports.at(0).maxOnMs[1], 5400000);
}

using RulesFilesTest = ConfigFilesTest;

// The tests below tie these rules to other tables through the device path alone, so their device
// must stay the same as this one.
const char kSystem[] = R"([port.blinds]
device = "/dev/ttyUSB0"
outputs = ["up", "down", "heater"]
interlock = [["up", "down"]]
interlock_delay = "500ms"
max_on = { heater = "30m" }
)";

TEST_F(RulesFilesTest, AUsersFileAddsRulesToASystemPortAndNeverDropsThem) {
    const std::string system = Write("system.toml", kSystem);
    const std::string user = Write("user.toml", R"([port.mine]
device = "/dev/ttyUSB0"
outputs = ["a", "b", "c", "d"]
interlock = [["b", "c"], ["d", 5]]
interlock_delay = "100ms"
max_on = { c = "1h", 4 = "1m" }
)");
    config::Config read;
    config::Error error;
    // The third value in a source's braces marks it as the system's file, whose rules must survive
    // whatever the later file says about the same device.
    ASSERT_TRUE(config::Load({{system, false, true}, {user, false}}, &read, &error))
        << config::Text(error);
    const config::Port* mine = config::FindPort(read, "mine");
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(mine->interlocks.size(), 2u);
    // The order matters to these checks: the group that overlaps nothing comes first and the
    // merged one after it. Here d and 5 are Q4 and Q5, 0x08 + 0x10 = 0x18.
    EXPECT_EQ(mine->interlocks[0].members, Word(0x18)) << "the user's own second group stays";
    // The system's 0x03 and the user's 0x06 share Q2, so they join into 0x07. The joined group is
    // named from the user's outputs, not the system's.
    EXPECT_EQ(mine->interlocks[1].members, Word(0x07)) << "Q1-Q2 of the system and Q2-Q3 are one";
    EXPECT_EQ(mine->interlocks[1].name, "a, b, c");
    EXPECT_EQ(mine->interlockDelayMs, 500) << "the longer delay";
    EXPECT_EQ(mine->maxOnMs[2], 1800000) << "the shorter limit";
    EXPECT_EQ(mine->maxOnMs[3], 60000);

    // A user's table of the same name replaces the system's, but not its rules.
    const std::string same = Write("same.toml", "[port.blinds]\ndevice = \"/dev/ttyUSB0\"\n");
    // This table gives only a device, so the group and the heater limit found below can have come
    // only from the system's file.
    config::Config replaced;
    ASSERT_TRUE(config::Load({{system, false, true}, {same, false}}, &replaced, &error))
        << config::Text(error);
    const config::Port* blinds = config::FindPort(replaced, "blinds");
    ASSERT_NE(blinds, nullptr);
    ASSERT_EQ(blinds->interlocks.size(), 1u);
    EXPECT_EQ(blinds->interlocks[0].members, Word(0x03));
    EXPECT_EQ(blinds->maxOnMs[2], 1800000);
}

TEST_F(RulesFilesTest, TheSystemsRulesHoldBesideAnotherFileAndForTheDeviceNamedDirectly) {
    const std::string system = Write("system.toml", kSystem);
    const std::string other = Write("other.toml", "[port.x]\ndevice = \"/dev/ttyUSB0\"\n");
    config::Config read;
    config::Error error;
    // The fourth value asks for the rules only: the system's table does not become a port, yet x
    // gets its group because both name the same device.
    ASSERT_TRUE(config::Load({{system, false, false, true}, {other, true}}, &read, &error))
        << config::Text(error);
    EXPECT_EQ(config::FindPort(read, "blinds"), nullptr) << "only its rules are taken";
    const config::Port* x = config::FindPort(read, "x");
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(x->interlocks.size(), 1u);

    // A port built from a device path alone, with no table of its own. It has no output names, so
    // the added group is called Q1, Q2 rather than up, down. The result tells whether the device
    // had system rules; for another device it is false and the port is left without groups.
    config::Port direct;
    direct.device = "/dev/ttyUSB0";
    EXPECT_TRUE(config::AddSystemRules(read, &direct));
    ASSERT_EQ(direct.interlocks.size(), 1u);
    EXPECT_EQ(direct.interlocks[0].name, "Q1, Q2");
    config::Port elsewhere;
    elsewhere.device = "/dev/ttyUSB1";
    EXPECT_FALSE(config::AddSystemRules(read, &elsewhere));
    EXPECT_TRUE(elsewhere.interlocks.empty());
}

// The check spans all the files loaded together: the ports file fails alone and passes once a
// second file supplies failsafe-after. The error still points into the file with the failsafe, at
// its value.
TEST_F(RulesFilesTest, AFailsafeNeedsFailsafeAfterInSomeFile) {
    const std::string ports = Write("ports.toml", "[port.a]\ndevice = \"COM2\"\n"
                                                  "outputs = [\"pump\"]\nfailsafe = [\"pump\"]\n");
    config::Config read;
    config::Error error;
    ASSERT_FALSE(config::Load({{ports, true}}, &read, &error));
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // text begins with the file's path and place.
    EXPECT_EQ(config::Text(error).rfind(ports + ":4:12: failsafe of port 'a' needs failsafe-after", 0),
              0u)
        << config::Text(error);
    const std::string broker = Write("broker.toml", "[mqtt]\nfailsafe-after = 30\n");
    ASSERT_TRUE(config::Load({{ports, true}, {broker, true}}, &read, &error)) << config::Text(error);
    EXPECT_EQ(read.mqtt.failsafeAfterMs, 30000);
}

// Naming a file does not switch the system's rules off: the system's file still comes first, for
// its rules only, and may be absent, while the named file must exist. With no name given, the
// first source is marked as the system's.
TEST(RulesSourcesTest, ANamedFileKeepsTheSystemsRulesBesideIt) {
    const std::vector<config::Source> sources = config::SourcesFor("/home/me/k.toml");
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].path, "/etc/kavril/kavril.toml");
    EXPECT_TRUE(sources[0].rulesOnly);
    EXPECT_FALSE(sources[0].required);
    EXPECT_EQ(sources[1].path, "/home/me/k.toml");
    EXPECT_TRUE(sources[1].required);
    EXPECT_TRUE(config::SourcesFor("").at(0).system);
}

}  // namespace
