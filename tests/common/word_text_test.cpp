// A word's text: each set of forms reads what it says it does, and nothing else.
#include <gtest/gtest.h>

#include "word_text.h"

namespace {

using kavril::Underscores;
using kavril::Word;
using kavril::WordFault;
using kavril::WordForms;

WordForms CommandLine() {  // the tool's VALUE: binary, underscores between digits, 32 in decimal
    WordForms forms;
    forms.binary = true;
    forms.underscores = Underscores::kBetweenDigits;
    // Limits decimal by the value's size: 4294967295 fits in 32 bits, 4294967296 needs 33.
    // Hexadecimal and binary are held to mostBits instead.
    forms.decimalBits = 32;
    forms.mostBits = 4096;
    return forms;
}

WordForms ConfigFile() {  // kavril.toml: underscores anywhere, 20 decimal digits
    WordForms forms;
    forms.binary = true;
    forms.underscores = Underscores::kAnywhere;
    // Counts digits as written, leading zeros included, so a 1 padded to 21 digits is refused. 20
    // digits are just enough for the largest 64-bit value, 18446744073709551615, but the next
    // number has 20 as well and is refused for its size.
    forms.mostDecimalDigits = 20;
    return forms;
}

WordForms Broker() {  // MQTT: decimal or 0x, nothing else
    WordForms forms;
    forms.mostDecimalDigits = 20;
    return forms;
}

// With bareHex, digits without a prefix are hexadecimal: 165 reads as 0x165, where the broker's
// forms give decimal 165.
WordForms ApiHex() {  // the API's "hex": digits, 0x optional, at most 1024 of them
    WordForms forms;
    forms.bareHex = true;
    // Also counts digits as written: 1025 zeros are refused as too wide although their value is 0.
    forms.mostDigits = 1024;
    return forms;
}

struct WordCase {
    const char* name;
    WordForms forms;
    // A std::string because some rows build their text from long runs of zeros.
    std::string text;
    WordFault fault;
    Word word;
};

// Prints the name and not the text, which runs to 2003 characters in one row.
void PrintTo(const WordCase& c, std::ostream* out) { *out << c.name; }

class ReadWordTest : public ::testing::TestWithParam<WordCase> {};

TEST_P(ReadWordTest, ReadsOnlyTheFormsItIsGiven) {
    const WordCase& c = GetParam();
    // No accepted row expects 0xDEAD, so it shows whether a refused text changed the result.
    Word word = 0xDEAD;
    EXPECT_EQ(kavril::ReadWord(c.text, c.forms, &word), c.fault) << c.text;
    EXPECT_EQ(word, c.fault == WordFault::kNone ? c.word : Word(0xDEAD)) << "untouched when refused";
}

const Word kBit99 = Word::Bit(99);

// Under mostBits leading zeros are free, so 2000 of them before a 1 still read as 1, while 0x1 and
// 1024 zeros need 4097 bits and are refused. In config_wide_hex the 24 zeros take bits 0 to 95 and
// the 8 sets bit 3 of the next digit, hence bit 99. Malformed text gives kNotAWord, and a number
// with trailing letters, such as 12abc, is refused whole instead of being read as 12.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadWordTest,
    ::testing::Values(
        WordCase{"tool_hex", CommandLine(), "0xA5", WordFault::kNone, 0xA5},
        WordCase{"tool_binary_with_underscores", CommandLine(), "0b1010_0101", WordFault::kNone, 0xA5},
        WordCase{"tool_decimal_with_underscores", CommandLine(), "1_000", WordFault::kNone, 1000},
        WordCase{"tool_underscore_first", CommandLine(), "0x_A5", WordFault::kNotAWord, 0},
        WordCase{"tool_underscore_last", CommandLine(), "165_", WordFault::kNotAWord, 0},
        WordCase{"tool_two_underscores", CommandLine(), "1__0", WordFault::kNotAWord, 0},
        WordCase{"tool_decimal_past_32_bits", CommandLine(), "4294967296", WordFault::kDecimalTooWide, 0},
        WordCase{"tool_decimal_32_bits", CommandLine(), "4294967295", WordFault::kNone, 0xFFFFFFFFu},
        WordCase{"tool_leading_zeros_do_not_count", CommandLine(), "0x" + std::string(2000, '0') + "1",
                 WordFault::kNone, 1},
        WordCase{"tool_hex_past_4096_bits", CommandLine(), "0x1" + std::string(1024, '0'),
                 WordFault::kTooWide, 0},
        WordCase{"tool_prefix_alone", CommandLine(), "0x", WordFault::kNotAWord, 0},
        WordCase{"tool_negative", CommandLine(), "-1", WordFault::kNotAWord, 0},
        WordCase{"tool_empty", CommandLine(), "", WordFault::kNotAWord, 0},
        WordCase{"config_underscores_anywhere", ConfigFile(), "_0x_A_5_", WordFault::kNone, 0xA5},
        WordCase{"config_wide_hex", ConfigFile(), "0x8" + std::string(24, '0'), WordFault::kNone, kBit99},
        WordCase{"config_decimal_64_bits", ConfigFile(), "18446744073709551615", WordFault::kNone,
                 Word(UINT64_MAX)},
        WordCase{"config_decimal_past_64_bits", ConfigFile(), "18446744073709551616",
                 WordFault::kDecimalTooWide, 0},
        WordCase{"config_21_decimal_digits", ConfigFile(), "000000000000000000001",
                 WordFault::kDecimalTooWide, 0},
        WordCase{"broker_decimal", Broker(), "165", WordFault::kNone, 165},
        WordCase{"broker_no_binary", Broker(), "0b101", WordFault::kNotAWord, 0},
        WordCase{"broker_no_underscores", Broker(), "1_000", WordFault::kNotAWord, 0},
        WordCase{"broker_half_a_number", Broker(), "12abc", WordFault::kNotAWord, 0},
        WordCase{"api_bare_digits_are_hex", ApiHex(), "165", WordFault::kNone, 0x165},
        WordCase{"api_prefix_allowed", ApiHex(), "0xa5", WordFault::kNone, 0xA5},
        WordCase{"api_1024_digits", ApiHex(), std::string(1024, '0'), WordFault::kNone, 0},
        WordCase{"api_1025_digits", ApiHex(), std::string(1025, '0'), WordFault::kTooWide, 0},
        WordCase{"api_prefix_alone", ApiHex(), "0x", WordFault::kNotAWord, 0}));

// The form changes exactly at 64 bits: the largest such value is still decimal, and bit 64 alone
// is a 1 followed by 16 hexadecimal zeros.
TEST(WordShownTest, DecimalUpTo64BitsHexadecimalAbove) {
    EXPECT_EQ(kavril::WordShown(165), "165");
    EXPECT_EQ(kavril::WordShown(Word(UINT64_MAX)), "18446744073709551615");
    EXPECT_EQ(kavril::WordShown(Word::Bit(64)), "0x10000000000000000");
}

}  // namespace
