// From a change to the words on the wire.
#include <gtest/gtest.h>

#include "change.h"

namespace {

using kavril::Change;
using kavril::Word;

Change Bits(Word set, Word clear, Word flip) {
    Change change;
    change.whole = false;
    change.set = set;
    change.clear = clear;
    change.flip = flip;
    return change;
}

struct ChangeCase {
    const char* name;
    Change change;
    bool known;
    Word last;
    Word meant;
    Word wire;  // with Q1 and Q3 active low, on 8 bits
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class WordsOutTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(WordsOutTest, OneWordAsMeantAndAsTheWireCarriesIt) {
    const ChangeCase& c = GetParam();
    kavril::PortRules rules;
    rules.bits = 8;
    rules.activeLow = 0x05;
    const auto words = kavril::WordsOut(c.change, c.known ? &c.last : nullptr, rules);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].meant, c.meant);
    EXPECT_EQ(words[0].wire, c.wire);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WordsOutTest,
    ::testing::Values(
        ChangeCase{"whole_word", Change::Whole(0xA5), false, 0, 0xA5, 0xA0},
        ChangeCase{"whole_word_cut_to_bits", Change::Whole(0x1A5), true, 0, 0xA5, 0xA0},
        ChangeCase{"set_keeps_the_others", Bits(0x02, 0, 0), true, 0x80, 0x82, 0x87},
        ChangeCase{"clear_keeps_the_others", Bits(0, 0x80, 0), true, 0x81, 0x01, 0x04},
        ChangeCase{"flip", Bits(0, 0, 0x03), true, 0x01, 0x02, 0x07},
        ChangeCase{"set_then_clear_then_flip", Bits(0x0F, 0x03, 0x10), true, 0, 0x1C, 0x19},
        ChangeCase{"unknown_word_taken_as_off", Bits(0x01, 0, 0), false, 0xFF, 0x01, 0x04},
        ChangeCase{"bits_past_the_port_dropped", Bits(Word::Bit(40), 0, 0), true, 0, 0, 0x05}));

TEST(WireWordTest, InvertsActiveLowOutputsPastTheFirst64) {
    kavril::PortRules rules;
    rules.bits = 128;
    rules.activeLow = Word::Bit(99) | Word::Bit(200);
    EXPECT_EQ(kavril::WireWord(0, rules), Word::Bit(99)) << "Q201 is not sent";
    EXPECT_EQ(kavril::WireWord(Word::Bit(99), rules), Word());
}

}  // namespace
