// From a change to the words on the wire.
#include <gtest/gtest.h>

#include "change.h"

namespace {

using kavril::Change;
using kavril::Word;

// Builds a change to single outputs: those in none of the three masks keep their last state,
// unlike Change::Whole, which sets every output.
Change Bits(Word set, Word clear, Word flip) {
    Change change;
    change.whole = false;
    change.set = set;
    change.clear = clear;
    change.flip = flip;
    return change;
}

// meant has a 1 for each output that is on; wire is the same word with the active-low outputs
// inverted.
struct ChangeCase {
    const char* name;
    Change change;
    bool known;
    Word last;
    Word meant;
    Word wire;  // with Q1 and Q3 active low, on 8 bits
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class PlanWithoutGroupsTest : public ::testing::TestWithParam<ChangeCase> {};

// With no groups there is nothing to break first, so each change must give exactly one word. The
// active-low mask 0x05 turns a meant 0x82 into 0x87 on the wire.
TEST_P(PlanWithoutGroupsTest, OneWordAsMeantAndAsTheWireCarriesIt) {
    const ChangeCase& c = GetParam();
    kavril::PortRules rules;
    rules.bits = 8;
    rules.activeLow = 0x05;
    kavril::LastWord last;
    last.known = c.known;
    last.word = c.last;
    const auto words = kavril::PlanChange(c.change, last, rules).words;
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].meant, c.meant);
    EXPECT_EQ(words[0].wire, c.wire);
}

// The masks apply in the order set, clear, flip. From 0, setting 0x0F, clearing 0x03 and flipping
// 0x10 gives 0x0F, 0x0C, 0x1C, and 0x19 on the wire. When the last word is not known its value is
// ignored: 0xFF counts as 0. Bits beyond the port are dropped, but a meant 0 still goes out as
// 0x05.
INSTANTIATE_TEST_SUITE_P(
    Table, PlanWithoutGroupsTest,
    ::testing::Values(
        ChangeCase{"whole_word", Change::Whole(0xA5), false, 0, 0xA5, 0xA0},
        ChangeCase{"whole_word_cut_to_bits", Change::Whole(0x1A5), true, 0, 0xA5, 0xA0},
        ChangeCase{"set_keeps_the_others", Bits(0x02, 0, 0), true, 0x80, 0x82, 0x87},
        ChangeCase{"clear_keeps_the_others", Bits(0, 0x80, 0), true, 0x81, 0x01, 0x04},
        ChangeCase{"flip", Bits(0, 0, 0x03), true, 0x01, 0x02, 0x07},
        ChangeCase{"set_then_clear_then_flip", Bits(0x0F, 0x03, 0x10), true, 0, 0x1C, 0x19},
        ChangeCase{"unknown_word_taken_as_off", Bits(0x01, 0, 0), false, 0xFF, 0x01, 0x04},
        ChangeCase{"bits_past_the_port_dropped", Bits(Word::Bit(40), 0, 0), true, 0, 0, 0x05}));

// An active-low output that is off is sent as 1, so a meant 0 still sets bit 99, and switching
// that output on clears it. Bit 200 is in the mask but beyond the 128 bits, so it must not appear.
TEST(WireWordTest, InvertsActiveLowOutputsPastTheFirst64) {
    kavril::PortRules rules;
    rules.bits = 128;
    rules.activeLow = Word::Bit(99) | Word::Bit(200);
    EXPECT_EQ(kavril::WireWord(0, rules), Word::Bit(99)) << "Q201 is not sent";
    EXPECT_EQ(kavril::WireWord(Word::Bit(99), rules), Word());
}

// A port with up (Q1) and down (Q2) interlocked, 200 ms apart, and Q3 active low.
kavril::PortRules Blinds() {
    kavril::PortRules rules;
    rules.bits = 8;
    rules.activeLow = 0x04;
    rules.interlocks = {{Word(0x03), "up, down"}};
    rules.interlockDelayMs = 200;
    return rules;
}

// An uncertain word still supplies the state of the outputs a change leaves alone, but it does not
// prove that a group is off.
kavril::LastWord Known(Word word, bool certain = true) {
    kavril::LastWord last;
    last.known = true;
    last.certain = certain;
    last.word = word;
    return last;
}

// A refused plan has no words at all, so meant and waits are empty there; otherwise both have one
// entry per word.
struct PlanCase {
    const char* name;
    Change change;
    kavril::LastWord last;
    const char* refused;              // "" when allowed
    std::vector<Word> meant;          // the words in order
    std::vector<int> waits;           // before each
};

void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

class PlanChangeTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanChangeTest, RefusesWhatBreaksAGroupAndBreaksBeforeItMakes) {
    const PlanCase& c = GetParam();
    const kavril::Plan plan = kavril::PlanChange(c.change, c.last, Blinds());
    EXPECT_EQ(plan.refused, c.refused);
    ASSERT_EQ(plan.words.size(), c.meant.size());
    for (size_t i = 0; i < plan.words.size(); ++i) {
        EXPECT_EQ(plan.words[i].meant, c.meant[i]) << "word " << i;
        // Only Q3 is active low in Blinds, so the wire word differs from the meant one in bit 0x04
        // and nowhere else.
        EXPECT_EQ(plan.words[i].wire, c.meant[i] ^ Word(0x04)) << "word " << i;
        EXPECT_EQ(plan.words[i].waitMs, c.waits[i]) << "word " << i;
        // Checks the words on the way as well as the last one: no step may have up and down on
        // together.
        EXPECT_EQ(kavril::BrokenInterlock(plan.words[i].meant, Blinds().interlocks), nullptr);
    }
}

// Reversing takes two words. From 0x0A to 0x09, the first keeps only what is on in both (0x08),
// and 0x09 follows 200 ms later. Outputs outside the group wait too if they come on in such a
// change: from 0x91 to 0x42, Q7 comes on only with the second word. An unknown or uncertain last
// word also forces the break, since down might be on. If no output of the group is switched on,
// one word without a wait is enough.
INSTANTIATE_TEST_SUITE_P(
    Table, PlanChangeTest,
    ::testing::Values(
        PlanCase{"up_with_the_group_off", Bits(0x01, 0, 0), Known(0x80), "", {0x81}, {0}},
        PlanCase{"on_while_the_other_stays_on_refused", Bits(0x01, 0, 0), Known(0x82),
                 "interlock up, down", {}, {}},
        PlanCase{"up_and_down_off_at_once", Bits(0x01, 0x02, 0), Known(0x82), "", {0x80, 0x81}, {0, 200}},
        PlanCase{"whole_word_reversing", Change::Whole(0x09), Known(0x0A), "", {0x08, 0x09}, {0, 200}},
        PlanCase{"toggling_both_reverses", Bits(0, 0, 0x03), Known(0x01), "", {0x00, 0x02}, {0, 200}},
        PlanCase{"both_at_once_refused", Change::Whole(0x03), Known(0), "interlock up, down", {}, {}},
        PlanCase{"setting_the_other_refused", Bits(0x02, 0, 0), Known(0x01), "interlock up, down", {}, {}},
        PlanCase{"word_unknown", Change::Whole(0x11), kavril::LastWord(), "", {0x10, 0x11}, {0, 200}},
        PlanCase{"word_uncertain", Bits(0x01, 0, 0), Known(0x10, false), "", {0x10, 0x11}, {0, 200}},
        PlanCase{"the_same_one_stays_on", Bits(0x10, 0, 0), Known(0x01), "", {0x11}, {0}},
        PlanCase{"switching_off_needs_no_break", Bits(0, 0x01, 0), Known(0x01), "", {0x00}, {0}},
        PlanCase{"outside_the_group", Change::Whole(0xF0), Known(0x02), "", {0xF0}, {0}},
        PlanCase{"what_goes_off_goes_off_first", Change::Whole(0x42), Known(0x91), "",
                 {0x00, 0x42}, {0, 200}}));

// Only outputs that go from off to on count: in the second plan Q1 was already on and Q5 is in no
// group, so the result is empty.
TEST(PlanChangeTest, SaysWhichOutputsOfAGroupItSwitchesOn) {
    EXPECT_EQ(kavril::PlanChange(Bits(0x01, 0, 0), Known(0), Blinds()).interlockedOn, Word(0x01));
    EXPECT_EQ(kavril::PlanChange(Bits(0x10, 0, 0), Known(0x01), Blinds()).interlockedOn, Word());
}

}  // namespace
