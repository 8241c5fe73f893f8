// The CD4094's clock rules as every guest's clock check applies them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_steps.h"

namespace {

// The levels after each step, d r s as LevelsText writes them, from all low.
bootlog::Segment SegmentOf(const std::vector<std::string>& levels) {
    bootlog::Segment s;
    bootlog::Lines now;
    for (const std::string& l : levels) {
        bootlog::Step step;
        step.before = now;
        now = bootlog::Lines{l[0] == 'D', l[1] == 'R', l[2] == 'S'};
        step.after = now;
        s.steps.push_back(step);
    }
    return s;
}

struct Rule {
    const char* name;
    std::vector<std::string> levels;
    int bits;
    const char* failure;  // null: the rules hold
};

const Rule kRules[] = {
    {"two bits, then the strobe", {"Drs", "DRs", "drs", "dRs", "dRS"}, 2, nullptr},
    {"the data moves with the clock",
     {"Drs", "dRs"},
     1,
     "c, step 2: the data moves with the rising clock"},
    {"the clock rises under the strobe",
     {"drS", "dRS"},
     1,
     "c, step 2: the clock rises under the strobe"},
    {"the clock rises as the strobe falls",
     {"drS", "dRs"},
     1,
     "c, step 2: the clock rises under the strobe"},
    {"a bit short", {"Drs", "DRs"}, 2, "c: 1 rising clocks for 2 bits"},
};

TEST(ClockRules, EachRuleCatchesItsFault) {
    for (const Rule& rule : kRules) {
        std::vector<std::string> failures;
        bootlog::CheckClockRules(
            SegmentOf(rule.levels), [](size_t) { return true; }, rule.bits, "c", "step", failures);
        if (rule.failure == nullptr)
            EXPECT_EQ(failures, std::vector<std::string>{}) << rule.name;
        else
            EXPECT_EQ(failures, std::vector<std::string>{rule.failure}) << rule.name;
    }
}

TEST(ClockRules, OnlyTheCountedStepsAreRead) {
    std::vector<std::string> failures;
    // The open raises the clock under the strobe; the word's one bit comes after it.
    bootlog::CheckClockRules(
        SegmentOf({"dRS", "drs", "dRs"}), [](size_t k) { return k >= 1; }, 1, "c", "step",
        failures);
    EXPECT_EQ(failures, std::vector<std::string>{});
}

}  // namespace
