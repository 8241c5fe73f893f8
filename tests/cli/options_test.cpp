// The command line: which values are words, and what each option does or rejects.
#include <algorithm>

#include <gtest/gtest.h>

#include "options.h"

namespace {

// Hands argument lists to the tool's command-line parser and checks the action it chose, the
// options it filled in or the error text. Tables try the readers for VALUEs and intervals on their
// own; where a reader must leave its output alone on bad text, the output is filled with a marker
// first. Whether a word fits the port is a separate step, WidthError, because the parser does not
// yet know a named port's bits. HeldOpen is checked on parsed options, from which it tells whether
// the words need a port held open or one call of setcom will do.
struct ValueCase {
    const char* text;
    bool ok;
    // Compared only when ok is true; refused rows put 0 here.
    uint32_t value;
};

// Names the ctest cases after the text, not a dump of the struct's bytes.
void PrintTo(const ValueCase& c, std::ostream* out) {
    *out << "'" << c.text << "'";
}

class ParseValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ParseValueTest, AcceptsOnlyWordsOfAtMost32Bits) {
    const ValueCase& c = GetParam();
    // No row has the value 0xDEAD, so this marker shows whether a refused text has written to the
    // word.
    cli::Value value{"before", kavril::Word(0xDEADu)};
    std::string error;
    EXPECT_EQ(cli::ParseValue(c.text, 32, &value, &error), c.ok) << "'" << c.text << "'";
    if (c.ok) {
        EXPECT_EQ(value.word, kavril::Word(c.value)) << "'" << c.text << "'";
    } else {
        EXPECT_EQ(value.word, kavril::Word(0xDEADu)) << "a rejected text leaves the word alone";
    }
}

// An underscore must stand between two digits: 1_000 passes, while _1, 1_, 0x_A5 and 0b1__0 do
// not. The limit is on the value and not on the length: 0x00000000FF has ten digits and passes,
// 0x100000000 has nine but needs 33 bits. Signs, spaces and the prefix 0o are refused.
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

// Takes the arguments that follow the program's name, so Parse({"0xA5"}) stands for the command
// line kavril 0xA5.
cli::Parsed Parse(std::vector<std::string> args) {
    return cli::ParseArgs(args);
}

TEST(ParseArgsTest, DefaultsAreEightBitsAndTheBuildsOwnPort) {
    cli::Parsed parsed = Parse({"0xA5"});
    ASSERT_EQ(parsed.action, cli::Action::kSend);
    EXPECT_EQ(parsed.options.port, "") << "each build has its own default, the native one none";
    EXPECT_EQ(parsed.options.bits, 8);
    EXPECT_FALSE(parsed.options.simulate);
    // at throws when there is no such VALUE, so an empty list fails the test instead of being read
    // past its end.
    EXPECT_EQ(parsed.options.values.at(0).word, kavril::Word(0xA5));
    EXPECT_FALSE(parsed.options.trace);
    EXPECT_EQ(parsed.options.svgFile, "");
}

TEST(ParseArgsTest, OptionsMayComeBeforeOrAfterTheValue) {
    cli::Parsed parsed =
        Parse({"--trace", "0b1", "-p", "com3", "-n", "32", "--svg", "t.svg", "--simulate"});
    ASSERT_EQ(parsed.action, cli::Action::kSend);
    EXPECT_EQ(parsed.options.port, "com3") << "the library upper-cases, not the tool";
    EXPECT_EQ(parsed.options.bits, 32);
    EXPECT_EQ(parsed.options.values.at(0).word, kavril::Word(1));
    EXPECT_TRUE(parsed.options.trace);
    EXPECT_EQ(parsed.options.svgFile, "t.svg");
    EXPECT_TRUE(parsed.options.simulate);
}

TEST(ParseArgsTest, DoubleDashEndsTheOptions) {
    cli::Parsed parsed = Parse({"--", "7"});
    ASSERT_EQ(parsed.action, cli::Action::kSend);
    EXPECT_EQ(parsed.options.values.at(0).word, kavril::Word(7));
    // After the double dash even --list is taken as a VALUE, and fails as one. The error speaks of
    // 32 bits although BITS is 8 by default, since the fit to the port is checked later.
    EXPECT_EQ(Parse({"--", "--list"}).error, "bad VALUE '--list' (want 0xA5, 165 or 0b10100101, at most 32 bits)");
}

// The usual spellings of one command line, each read the same.
struct SpellingCase {
    std::vector<std::string> args;
    // The port, bits and config that must come out. An empty text means that the option was not
    // given.
    const char* port;
    int32_t bits;
    const char* config;
};

void PrintTo(const SpellingCase& c, std::ostream* out) {
    for (const std::string& arg : c.args) *out << arg << " ";
}

class SpellingTest : public ::testing::TestWithParam<SpellingCase> {};

TEST_P(SpellingTest, ReadsTheSameOptions) {
    const SpellingCase& c = GetParam();
    cli::Parsed parsed = Parse(c.args);
    ASSERT_EQ(parsed.action, cli::Action::kSend) << parsed.error;
    EXPECT_EQ(parsed.options.port, c.port);
    EXPECT_EQ(parsed.options.bits, c.bits);
    // No row asks for 8 bits outright, so any other count means that BITS was given. A row with -n
    // 8 would break this rule and need a field of its own.
    EXPECT_EQ(parsed.options.bitsGiven, c.bits != 8);
    EXPECT_EQ(parsed.options.configFile, c.config);
    EXPECT_EQ(parsed.options.values.at(0).word, kavril::Word(5));
}

// A short option may have its value joined on, as in -n4, and a long one may use a space or an
// equals sign. After the equals sign a value may begin with a dash, so --port=-dash names a port.
// BITS may be written in hexadecimal: 0x10 is 16.
INSTANTIATE_TEST_SUITE_P(
    Table, SpellingTest,
    ::testing::Values(
        SpellingCase{{"-p", "/dev/ttyUSB0", "5"}, "/dev/ttyUSB0", 8, ""},
        SpellingCase{{"-p/dev/ttyUSB0", "5"}, "/dev/ttyUSB0", 8, ""},
        SpellingCase{{"--port", "/dev/ttyUSB0", "5"}, "/dev/ttyUSB0", 8, ""},
        SpellingCase{{"--port=/dev/ttyUSB0", "5"}, "/dev/ttyUSB0", 8, ""},
        SpellingCase{{"5", "-p", "relays"}, "relays", 8, ""},
        SpellingCase{{"-p", "a", "-p", "b", "5"}, "b", 8, ""},  // the last one counts
        SpellingCase{{"-n4", "5"}, "", 4, ""}, SpellingCase{{"--bits=4", "5"}, "", 4, ""},
        SpellingCase{{"--bits", "0x10", "5"}, "", 16, ""},
        SpellingCase{{"--config", "k.toml", "5"}, "", 8, "k.toml"},
        SpellingCase{{"--config=k.toml", "-p", "relays", "--", "5"}, "relays", 8, "k.toml"},
        SpellingCase{{"--port=-dash", "5"}, "-dash", 8, ""}));

// An empty command line has an action of its own, apart from kHelp and from the "missing VALUE"
// error that options without a VALUE give.
TEST(ParseArgsTest, NothingAtAllAsksForTheUsage) {
    EXPECT_EQ(Parse({}).action, cli::Action::kBareUsage);
}

TEST(ParseArgsTest, CommandsAreWords) {
    cli::Parsed serve = Parse({"serve", "--port", "COM1:4", "--simulate", "--", "x"});
    EXPECT_EQ(serve.action, cli::Action::kServe);
    // serveArgs is the number of arguments after the word serve: --port, COM1:4, --simulate, the
    // double dash and x make 5. The double dash is counted too and is not taken as the end of the
    // tool's own options.
    EXPECT_EQ(serve.serveArgs, 5u) << "serve's options are its own, untouched";
    EXPECT_EQ(Parse({"serve"}).serveArgs, 0u);
    // Help after serve is left for serve to answer, while config check --help further down becomes
    // the tool's own kHelp.
    EXPECT_EQ(Parse({"serve", "--help"}).action, cli::Action::kServe);

    cli::Parsed check = Parse({"config", "check"});
    EXPECT_EQ(check.action, cli::Action::kConfigCheck);
    EXPECT_EQ(check.options.configFile, "");
    EXPECT_EQ(Parse({"config", "check", "--config", "k.toml"}).options.configFile, "k.toml");
    // --config is read the same before the command's words and after them, unlike the options of
    // serve, which comes first.
    EXPECT_EQ(Parse({"--config", "k.toml", "config", "check"}).options.configFile, "k.toml");
    EXPECT_EQ(Parse({"config", "check", "--help"}).action, cli::Action::kHelp);
}

TEST(ParseArgsTest, HelpVersionAndListWinOverEverythingElse) {
    EXPECT_EQ(Parse({"-h"}).action, cli::Action::kHelp);
    EXPECT_EQ(Parse({"-V"}).action, cli::Action::kVersion);
    EXPECT_EQ(Parse({"-n", "99", "--version"}).action, cli::Action::kVersion);
    EXPECT_EQ(Parse({"--list"}).action, cli::Action::kList);
    // 0x1G alone is a usage error. The parser must not stop at it, or a request for the list or
    // for help later on the line would be lost.
    EXPECT_EQ(Parse({"0x1G", "--list"}).action, cli::Action::kList);
    EXPECT_EQ(Parse({"0x1G", "--help"}).action, cli::Action::kHelp);
    EXPECT_EQ(Parse({"--version", "extra"}).action, cli::Action::kVersion);
}

struct ErrorCase {
    std::vector<std::string> args;
    // A part of the error text, enough to show which argument is blamed.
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

// BITS is tried just outside its range, at 0 and 4097. The VALUE limit in the message depends on
// BITS: with -n 64 it speaks of 4096 bits in hexadecimal or binary but 32 in decimal, which is why
// 4294967296, a number of 33 bits, is refused there. An empty text after --svg counts as no value.
// A missing value for --port is reported under the short name -p.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseArgsErrorTest,
    ::testing::Values(
        ErrorCase{{"-p", "COM2"}, "missing VALUE"},
        ErrorCase{{"-", "2"}, "'-' reads the VALUEs from standard input: give no other VALUE"},
        ErrorCase{{"1", "-"}, "'-' reads the VALUEs from standard input"},
        ErrorCase{{"1", "0x1G"}, "bad VALUE '0x1G'"}, ErrorCase{{"0x1G"}, "bad VALUE '0x1G'"},
        ErrorCase{{"-n", "0", "1"}, "bad BITS '0'"},
        ErrorCase{{"-n", "4097", "1"}, "bad BITS '4097' (want 1 to 4096)"},
        ErrorCase{{"-n", "64", "0x1_0000_0000_0000_000G"},
                  "bad VALUE '0x1_0000_0000_0000_000G' (want 0xA5, 165 or 0b10100101, at most "
                  "4096 bits in hexadecimal or binary, 32 in decimal)"},
        ErrorCase{{"-n", "64", "4294967296"}, "32 in decimal"},
        ErrorCase{{"--interval", "5", "1"}, "bad --interval '5' (want a time such as 200ms"},
        ErrorCase{{"--interval", "1.s", "1"}, "bad --interval '1.s'"},
        ErrorCase{{"--interval", "-1s", "1"}, "bad --interval '-1s'"},
        ErrorCase{{"--interval", "25h", "1"}, "bad --interval '25h'"},
        ErrorCase{{"1", "--interval"}, "--interval needs a value"},
        ErrorCase{{"-n", "-1", "1"}, "bad BITS '-1'"},
        ErrorCase{{"-n", "eight", "1"}, "bad BITS 'eight'"},
        ErrorCase{{"1", "-n"}, "-n needs a value"}, ErrorCase{{"1", "-p"}, "-p needs a value"},
        ErrorCase{{"1", "--port"}, "-p needs a value (-p PORT or --port=PORT)"},
        ErrorCase{{"1", "--svg"}, "--svg needs a value"},
        ErrorCase{{"--svg", "", "1"}, "--svg needs a value"},
        ErrorCase{{"1", "--config"}, "--config needs a value"},
        ErrorCase{{"-x", "1"}, "unknown option '-x'"},
        ErrorCase{{"--prot=COM2", "1"}, "unknown option '--prot=COM2'"},
        ErrorCase{{"--trace=maybe", "1"}, "maybe"},
        ErrorCase{{"config"}, "config needs a command: kavril config check"},
        ErrorCase{{"config", "check", "5"}, "unexpected argument '5'"},
        ErrorCase{{"-p", "COM1", "serve"}, "'serve' comes first"}));

TEST(ParseArgsTest, SeveralValuesOrADashGoOutOverOneOpen) {
    cli::Parsed several = Parse({"-p", "COM1", "0xA5", "7", "0b11"});
    ASSERT_EQ(several.action, cli::Action::kSend) << several.error;
    ASSERT_EQ(several.options.values.size(), 3u);
    EXPECT_EQ(several.options.values[1].text, "7");
    EXPECT_EQ(several.options.values[2].word, kavril::Word(3));
    EXPECT_EQ(several.options.values[0].word, kavril::Word(0xA5));
    // Three VALUEs go out over one open port, which setcom, with its one word for each call, is
    // not used for.
    EXPECT_TRUE(cli::HeldOpen(several.options));

    cli::Parsed input = Parse({"--interval=200ms", "-"});
    ASSERT_EQ(input.action, cli::Action::kSend) << input.error;
    EXPECT_TRUE(input.options.fromInput);
    // The words are still to be read from standard input, so the list is empty here. Code that
    // looks for something to send has to ask fromInput as well as values.
    EXPECT_TRUE(input.options.values.empty());
    EXPECT_EQ(input.options.intervalMs, 200);
    EXPECT_TRUE(cli::HeldOpen(input.options));

    cli::Parsed one = Parse({"-n", "32", "0xFFFFFFFF"});
    EXPECT_FALSE(cli::HeldOpen(one.options)) << "one VALUE of at most 32 bits goes through setcom";
    cli::Parsed wide = Parse({"-n", "33", "1"});
    // The VALUE 1 would fit in one bit; it is the 33 BITS to be sent that rule setcom out.
    ASSERT_EQ(wide.action, cli::Action::kSend) << wide.error;
    EXPECT_TRUE(cli::HeldOpen(wide.options)) << "setcom has 32 bits";
    cli::Parsed bitbang = Parse({"--bitbang", "-p", "/dev/ttyUSB0", "0xA5"});
    ASSERT_EQ(bitbang.action, cli::Action::kSend) << bitbang.error;
    EXPECT_TRUE(bitbang.options.bitbang);
    EXPECT_TRUE(cli::HeldOpen(bitbang.options)) << "setcom has only the serial driver";
    cli::Parsed json = Parse({"--bitbang", "--json", "0xA5"});
    // With --json a single VALUE becomes kOutputs instead of kSend, so code that handles sending
    // must expect a plain word under both actions. Two VALUEs with the same options are a usage
    // error.
    EXPECT_EQ(json.action, cli::Action::kOutputs) << "one word, shown as a command shows it";
    EXPECT_EQ(Parse({"--bitbang", "--json", "1", "2"}).action, cli::Action::kUsageError);
}

struct WordCase {
    const char* text;
    // The widest word that ParseValue may accept in this row; the same text can pass at 33 and
    // fail at 32.
    int32_t bits;
    bool ok;
    // The word in its shortest form, most significant byte first: 1_000 is 0x3E8 and gives 0x03,
    // 0xE8.
    std::vector<uint8_t> bytes;
    // The number of bits up to the highest one set, which Width must give: 10 for 1_000. Zero has
    // a width of 0, so the test asks for at least 1 bit and gets the single byte 0x00.
    int32_t needed;
};

void PrintTo(const WordCase& c, std::ostream* out) {
    *out << "'" << c.text << "' as " << c.bits << " bits";
}

class ParseWideValueTest : public ::testing::TestWithParam<WordCase> {};

TEST_P(ParseWideValueTest, ReadsValuesAsWideAsBits) {
    const WordCase& c = GetParam();
    cli::Value value;
    std::string error;
    ASSERT_EQ(cli::ParseValue(c.text, c.bits, &value, &error), c.ok) << error;
    if (!c.ok) {
        // A refusal must quote the text as it was typed. The other fields of such a row are not
        // used.
        EXPECT_NE(error.find(std::string("bad VALUE '") + c.text + "'"), std::string::npos);
        return;
    }
    // As few bytes as hold the value, at least one.
    EXPECT_EQ(value.word.BigEndian(std::max(c.needed, 1)), c.bytes);
    EXPECT_EQ(value.word.Width(), c.needed);
    // The text is kept as typed, with its prefix, underscores and leading zeros, beside the word
    // made from it.
    EXPECT_EQ(value.text, c.text);
}

// The rows below hold bare pointers into these strings, so the strings live as long as the program
// and are defined above the table, which makes them ready before it is built. Each F is 4 bits, so
// 1024 of them are 4096 ones; the extra 1 in the next string makes it one bit too wide.
const std::string kOnes4096 = "0x" + std::string(1024, 'F');
const std::string kOnes4097 = "0x1" + std::string(1024, 'F');
const std::string kOneAndZeros = "0b1" + std::string(4095, '0');

// Leading zeros do not count: 0x0000_0123_4567_89AB_CDEF has 80 bits of digits but needs only 57,
// one in the byte 0x01 and 56 in the seven bytes after it. 0x1_0000_0000 needs 33 bits and so
// marks the edge between refused at 32 and accepted at 33. In decimal, 4294967296 is refused even
// with 64 bits allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseWideValueTest,
    ::testing::Values(
        WordCase{"0xA5", 8, true, {0xA5}, 8}, WordCase{"0", 8, true, {0x00}, 0},
        WordCase{"1_000", 32, true, {0x03, 0xE8}, 10},
        WordCase{"0xDEAD_BEEF", 32, true, {0xDE, 0xAD, 0xBE, 0xEF}, 32},
        WordCase{"0x1_0000_0000", 32, false, {}, 0},
        WordCase{"0x1_0000_0000", 33, true, {0x01, 0, 0, 0, 0}, 33},
        WordCase{"0x0000_0123_4567_89AB_CDEF", 64, true,
                 {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 57},
        WordCase{"0B1_0000_0000_0000_0000_0000_0000_0000_0001", 40, true, {0x01, 0, 0, 0, 0x01}, 33},
        WordCase{"0x0000000000000000000000", 64, true, {0x00}, 0},
        WordCase{kOnes4096.c_str(), 4096, true, std::vector<uint8_t>(512, 0xFF), 4096},
        WordCase{kOneAndZeros.c_str(), 4096, true,
                 [] {
                     std::vector<uint8_t> bytes(512, 0);
                     // A one followed by 4095 zeros has just the top bit of the first of 512 bytes
                     // set.
                     bytes[0] = 0x80;
                     return bytes;
                 }(),
                 4096},
        WordCase{kOnes4097.c_str(), 4096, false, {}, 0},
        WordCase{"4294967296", 64, false, {}, 0}, WordCase{"0x_1", 64, false, {}, 0},
        WordCase{"0x1__0", 64, false, {}, 0}, WordCase{"0x1_", 64, false, {}, 0},
        WordCase{"0x", 64, false, {}, 0}, WordCase{"0b2", 64, false, {}, 0},
        WordCase{"0o7", 64, false, {}, 0}, WordCase{"-0x1", 64, false, {}, 0}));

TEST(WireBytesTest, PadsTheWordToBitsMostSignificantFirst) {
    const kavril::Word word(0x1A5);
    // 9 bits round up to two bytes, and 24 bits put a zero byte in front.
    EXPECT_EQ(word.BigEndian(9), (std::vector<uint8_t>{0x01, 0xA5}));
    EXPECT_EQ(word.BigEndian(24), (std::vector<uint8_t>{0x00, 0x01, 0xA5}));
    // One bit still takes a whole byte, and that byte keeps all of the word's low 8 bits: 0xA5 is
    // not cut down to 0x01.
    EXPECT_EQ(word.BigEndian(1), (std::vector<uint8_t>{0xA5})) << "the low bits go out";
}

struct IntervalCase {
    const char* text;
    bool ok;
    int ms;
};

class ParseIntervalTest : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(ParseIntervalTest, TakesMillisecondsOrSeconds) {
    // No interval is negative, so -7 still being there proves that a refused text wrote nothing.
    int ms = -7;
    EXPECT_EQ(cli::ParseInterval(GetParam().text, &ms), GetParam().ok) << GetParam().text;
    EXPECT_EQ(ms, GetParam().ok ? GetParam().ms : -7) << GetParam().text;
}

// 0 is accepted without a unit, as it means the same in each, while 5 needs ms or s. A decimal
// point must have digits on both sides, so 1.s and .5s fail. The longest interval is 86400s, which
// is 86400000 ms and fits in an int; one second more is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseIntervalTest,
    ::testing::Values(IntervalCase{"200ms", true, 200}, IntervalCase{"1.5s", true, 1500},
                      IntervalCase{"2s", true, 2000}, IntervalCase{"0", true, 0},
                      IntervalCase{"0.25s", true, 250}, IntervalCase{"0ms", true, 0},
                      IntervalCase{"86400s", true, 86400000}, IntervalCase{"86401s", false, 0},
                      IntervalCase{"5", false, 0}, IntervalCase{"ms", false, 0},
                      IntervalCase{"1.s", false, 0}, IntervalCase{".5s", false, 0},
                      IntervalCase{"1m", false, 0}, IntervalCase{"1 s", false, 0},
                      IntervalCase{"", false, 0}));

// Checked once the port is known: a named port may have more bits than the default 8.
struct WidthCase {
    uint32_t value;
    int32_t bits;
    // The whole error text, and empty when the word fits.
    const char* error;
};

class WidthTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(WidthTest, RefusesBitsThatWouldNotGoOut) {
    // The text V differs from the number on purpose: the error must quote what the user typed and
    // not the word.
    const cli::Value value{"V", kavril::Word(GetParam().value)};
    EXPECT_EQ(cli::WidthError(value, GetParam().bits), GetParam().error);
}

// A word fits when its highest set bit is within BITS: 0xFF fits in 8, 0x1FF needs 9. Zero fits
// even in 1. 0x80000000 has a single bit set but needs 32, so the highest position decides and not
// how many bits are set.
INSTANTIATE_TEST_SUITE_P(
    Table, WidthTest,
    ::testing::Values(WidthCase{0, 1, ""}, WidthCase{1, 1, ""}, WidthCase{2, 1,
                      "VALUE 'V' needs 2 bits, more than BITS (1)"},
                      WidthCase{0xFF, 8, ""}, WidthCase{0x1FF, 8,
                      "VALUE 'V' needs 9 bits, more than BITS (8)"},
                      WidthCase{0xFFFFFFFF, 32, ""},
                      WidthCase{0x80000000, 31, "VALUE 'V' needs 32 bits, more than BITS (31)"}));

TEST(UsageTest, PlacesTheBuildsOwnOptionsAndNotes) {
    std::string usage = cli::Usage("the port", "  --extra\n", "A note.\n");
    // Position 0 means that the usage opens with this line.
    EXPECT_EQ(usage.find("usage: kavril [-p PORT] [-n BITS] VALUE\n"), 0u);
    EXPECT_LT(usage.find("  VALUE"), usage.find("  --extra\n"));
    // The build's own options belong between the shared ones and -h. If they were missing, find
    // would give npos, the largest position, and this comparison would fail.
    EXPECT_LT(usage.find("  --extra\n"), usage.find("  -h, --help"));
    EXPECT_NE(usage.find("kavril --list | config check | serve [OPTIONS]"), std::string::npos)
        << "every command is named";
    // The note and the exit status are searched for as one text, so nothing may come between them.
    EXPECT_NE(usage.find("A note.\nExit status: 0 transmitted, 1 port not available, 2 usage "
                         "error or bad config\nfile (nothing sent), 3 transmitted but the --svg "
                         "diagram could not be written.\n"),
              std::string::npos);
}

}  // namespace
