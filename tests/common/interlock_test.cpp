// Interlocks: which words break a group, and what mending one leaves on.
#include <gtest/gtest.h>

#include "interlock.h"

namespace {

using kavril::Interlock;
using kavril::Word;

// Bit n stands for output n + 1. Bits 70 and 71 lie beyond a 64-bit integer, so the second group
// needs the full Word. Order matters: when both groups are broken, the first is the one reported.
const std::vector<Interlock> kGroups = {
    {Word(0x03), "up, down"},                         // Q1, Q2
    {Word::Bit(70) | Word::Bit(71) | 0x10, "a, b, c"},  // Q5, Q71, Q72: wide ports too
};

// 0x02 | 0x10 has one output on in each group, which breaks neither, and 0xEC has only outputs
// outside both.
TEST(BrokenInterlockTest, TwoOfAGroupOnBreakItOneDoesNot) {
    const struct {
        Word word;
        const char* broken;  // null: none
    } rows[] = {
        {0, nullptr},
        {0x01, nullptr},
        {0x02 | 0x10, nullptr},
        {0xEC, nullptr},
        {0x03, "up, down"},
        {0x10 | Word::Bit(71), "a, b, c"},
        {Word::Bit(70) | Word::Bit(71), "a, b, c"},
        {0x13 | Word::Bit(70), "up, down"},
    };
    for (const auto& row : rows) {
        const Interlock* broken = kavril::BrokenInterlock(row.word, kGroups);
        if (row.broken == nullptr) {
            EXPECT_EQ(broken, nullptr) << row.word;
        } else {
            // Must be an ASSERT, since the next line dereferences the pointer.
            ASSERT_NE(broken, nullptr) << row.word;
            EXPECT_EQ(broken->name, row.broken);
        }
    }
}

TEST(MendedTest, EveryBrokenGroupGoesOffWholeAndTheRestStays) {
    std::vector<std::string> mended;
    // Bits 0 and 1 break the first group, bits 4 and 70 the second; all four go off and only bit
    // 7, in no group, is left.
    EXPECT_EQ(kavril::Mended(0x13 | Word::Bit(70) | 0x80, kGroups, &mended), Word(0x80));
    EXPECT_EQ(mended, (std::vector<std::string>{"up, down", "a, b, c"}));
    mended.clear();
    // 0x91 has bits 0, 4 and 7 on, one from each group and one from neither, so the word comes
    // back unchanged.
    EXPECT_EQ(kavril::Mended(0x91, kGroups, &mended), Word(0x91)) << "nothing broken";
    EXPECT_TRUE(mended.empty());
    EXPECT_EQ(kavril::RuleText(kGroups[0]), "interlock up, down");
}

}  // namespace
