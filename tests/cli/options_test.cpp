// The command line: which values are words, and what each option does or rejects.
#include <gtest/gtest.h>

#include "options.h"

namespace {

struct ValueCase {
    const char* text;
    bool ok;
    uint32_t value;
};

// Names the ctest cases after the text, not a dump of the struct's bytes.
void PrintTo(const ValueCase& c, std::ostream* out) {
    *out << "'" << c.text << "'";
}

class ParseValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ParseValueTest, AcceptsOnlyWordsOfAtMost32Bits) {
    const ValueCase& c = GetParam();
    uint32_t value = 0xDEADu;
    EXPECT_EQ(cli::ParseValue(c.text, &value), c.ok) << "'" << c.text << "'";
    if (c.ok) {
        EXPECT_EQ(value, c.value) << "'" << c.text << "'";
    } else {
        EXPECT_EQ(value, 0xDEADu) << "a rejected text leaves the word alone";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseValueTest,
    ::testing::Values(
        ValueCase{"0xA5", true, 0xA5}, ValueCase{"0Xa5", true, 0xA5}, ValueCase{"165", true, 165},
        ValueCase{"0b10100101", true, 0xA5}, ValueCase{"0B1010_0101", true, 0xA5},
        ValueCase{"0xDEAD_BEEF", true, 0xDEADBEEF}, ValueCase{"1_000", true, 1000},
        ValueCase{"0", true, 0}, ValueCase{"010", true, 10},  // decimal, never octal
        ValueCase{"0xFFFFFFFF", true, 0xFFFFFFFF}, ValueCase{"4294967295", true, 0xFFFFFFFF},
        ValueCase{"0x00000000FF", true, 0xFF},  // leading zeros cost no bits
        ValueCase{"0x100000000", false, 0}, ValueCase{"4294967296", false, 0},
        ValueCase{"0b111111111111111111111111111111111", false, 0},
        ValueCase{"99999999999999999999999", false, 0}, ValueCase{"", false, 0},
        ValueCase{"0x", false, 0}, ValueCase{"0b", false, 0}, ValueCase{"0b102", false, 0},
        ValueCase{"12ab", false, 0}, ValueCase{"0x1G", false, 0}, ValueCase{"-1", false, 0},
        ValueCase{"+1", false, 0}, ValueCase{" 1", false, 0}, ValueCase{"1 ", false, 0},
        ValueCase{"_1", false, 0}, ValueCase{"1_", false, 0}, ValueCase{"0x_A5", false, 0},
        ValueCase{"0b1__0", false, 0}, ValueCase{"0o17", false, 0}));

cli::Parsed Parse(std::vector<std::string> args) {
    return cli::ParseArgs(args);
}

TEST(ParseArgsTest, DefaultsAreEightBitsAndTheBuildsOwnPort) {
    cli::Parsed parsed = Parse({"0xA5"});
    ASSERT_EQ(parsed.action, cli::Action::kSend);
    EXPECT_EQ(parsed.options.port, "") << "each build has its own default, the native one none";
    EXPECT_EQ(parsed.options.bits, 8);
    EXPECT_FALSE(parsed.options.simulate);
    EXPECT_EQ(parsed.options.value, 0xA5u);
    EXPECT_FALSE(parsed.options.trace);
    EXPECT_EQ(parsed.options.svgFile, "");
}

TEST(ParseArgsTest, OptionsMayComeBeforeOrAfterTheValue) {
    cli::Parsed parsed =
        Parse({"--trace", "0b1", "-p", "com3", "-n", "32", "--svg", "t.svg", "--simulate"});
    ASSERT_EQ(parsed.action, cli::Action::kSend);
    EXPECT_EQ(parsed.options.port, "com3") << "the library upper-cases, not the tool";
    EXPECT_EQ(parsed.options.bits, 32);
    EXPECT_EQ(parsed.options.value, 1u);
    EXPECT_TRUE(parsed.options.trace);
    EXPECT_EQ(parsed.options.svgFile, "t.svg");
    EXPECT_TRUE(parsed.options.simulate);
}

TEST(ParseArgsTest, DoubleDashEndsTheOptions) {
    cli::Parsed parsed = Parse({"--", "7"});
    ASSERT_EQ(parsed.action, cli::Action::kSend);
    EXPECT_EQ(parsed.options.value, 7u);
}

TEST(ParseArgsTest, HelpVersionAndListWinOverEverythingElse) {
    EXPECT_EQ(Parse({"-h"}).action, cli::Action::kHelp);
    EXPECT_EQ(Parse({"--list"}).action, cli::Action::kList);
    EXPECT_EQ(Parse({"0x1G", "--list"}).action, cli::Action::kList);
    EXPECT_EQ(Parse({"0x1G", "--help"}).action, cli::Action::kHelp);
    EXPECT_EQ(Parse({"--version", "extra"}).action, cli::Action::kVersion);
}

struct ErrorCase {
    std::vector<std::string> args;
    const char* error;
};

void PrintTo(const ErrorCase& c, std::ostream* out) {
    *out << c.error;
}

class ParseArgsErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseArgsErrorTest, NamesTheBadArgument) {
    cli::Parsed parsed = Parse(GetParam().args);
    EXPECT_EQ(parsed.action, cli::Action::kUsageError);
    EXPECT_NE(parsed.error.find(GetParam().error), std::string::npos) << parsed.error;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseArgsErrorTest,
    ::testing::Values(
        ErrorCase{{}, "missing VALUE"}, ErrorCase{{"-p", "COM2"}, "missing VALUE"},
        ErrorCase{{"1", "2"}, "unexpected argument '2'"}, ErrorCase{{"0x1G"}, "bad VALUE '0x1G'"},
        ErrorCase{{"-n", "0", "1"}, "bad BITS '0'"}, ErrorCase{{"-n", "33", "1"}, "bad BITS '33'"},
        ErrorCase{{"-n", "-1", "1"}, "bad BITS '-1'"},
        ErrorCase{{"-n", "eight", "1"}, "bad BITS 'eight'"},
        ErrorCase{{"1", "-n"}, "-n needs a value"}, ErrorCase{{"1", "-p"}, "-p needs a value"},
        ErrorCase{{"1", "--svg"}, "--svg needs a value"},
        ErrorCase{{"--svg", "", "1"}, "--svg needs a file name"},
        ErrorCase{{"-x", "1"}, "unknown option '-x'"},
        ErrorCase{{"--port=COM2", "1"}, "unknown option '--port=COM2'"}));

TEST(UsageTest, PlacesTheBuildsOwnOptionsAndNotes) {
    std::string usage = cli::Usage("the port", "  --extra\n", "A note.\n");
    EXPECT_EQ(usage.find("usage: kavril [-p PORT] [-n BITS] VALUE\n"), 0u);
    EXPECT_LT(usage.find("  VALUE"), usage.find("  --extra\n"));
    EXPECT_LT(usage.find("  --extra\n"), usage.find("  -h, --help"));
    EXPECT_NE(usage.find("A note.\nExit status: 0 transmitted, 1 port not available, 2 usage "
                         "error, 3 transmitted but\nthe --svg diagram could not be written.\n"),
              std::string::npos);
}

}  // namespace
