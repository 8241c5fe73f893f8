// Durations: the tool's units, minutes where a pulse takes them, and bare seconds.
#include <gtest/gtest.h>

#include "duration.h"

namespace {

using kavril::DurationForms;

// Only zero is set, so the table's rows also pin the defaults: 200ms is read and 1m is refused.
DurationForms Interval() {  // --interval: units, and 0
    DurationForms forms;
    forms.zero = true;
    return forms;
}

DurationForms Pulse() {  // a pulse: units and minutes, more than nothing
    DurationForms forms;
    forms.minutes = true;
    return forms;
}

// Units must be switched off here because they are on by default; with them off, 10s is refused
// while 10 reads as 10000 ms.
DurationForms Seconds() {  // --request-timeout: seconds without a unit
    DurationForms forms;
    forms.units = false;
    forms.bareSeconds = true;
    return forms;
}

struct DurationCase {
    const char* text;
    DurationForms forms;
    bool ok;
    // Read only when ok is true; refused rows carry 0 as filler.
    int ms;
};

void PrintTo(const DurationCase& c, std::ostream* out) { *out << "'" << c.text << "'"; }

class ReadDurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(ReadDurationTest, ReadsWhatTheFormsAllow) {
    const DurationCase& c = GetParam();
    // The start value of -1 is one no accepted row expects, so a refusal that still writes its
    // result shows up.
    int ms = -1;
    ASSERT_EQ(kavril::ReadDuration(c.text, c.forms, &ms), c.ok);
    EXPECT_EQ(ms, c.ok ? c.ms : -1);
}

// The longest duration is one day: 86400s and 1440m both come to 86400000 ms, and one unit more is
// refused. 1.2345s is 1234.5 ms and must read as 1234. A leading point is refused before a unit
// (.5s) but taken in bare seconds (.5 is 500 ms); a trailing point is refused in both. 2mm checks
// that nothing may follow the unit.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadDurationTest,
    ::testing::Values(
        DurationCase{"200ms", Interval(), true, 200}, DurationCase{"1.5s", Interval(), true, 1500},
        DurationCase{"0", Interval(), true, 0}, DurationCase{"0ms", Interval(), true, 0},
        DurationCase{"5", Interval(), false, 0}, DurationCase{".5s", Interval(), false, 0},
        DurationCase{"1.s", Interval(), false, 0}, DurationCase{"1m", Interval(), false, 0},
        DurationCase{"1.2345s", Interval(), true, 1234}, DurationCase{"86400s", Interval(), true, 86400000},
        DurationCase{"86401s", Interval(), false, 0},
        DurationCase{"99999999999999999999s", Interval(), false, 0},
        DurationCase{"1m", Pulse(), true, 60000}, DurationCase{"1.5m", Pulse(), true, 90000},
        DurationCase{"1440m", Pulse(), true, 86400000}, DurationCase{"1441m", Pulse(), false, 0},
        DurationCase{"0s", Pulse(), false, 0}, DurationCase{"0m", Pulse(), false, 0},
        DurationCase{"2mm", Pulse(), false, 0},
        DurationCase{"10", Seconds(), true, 10000}, DurationCase{"0.5", Seconds(), true, 500},
        DurationCase{".5", Seconds(), true, 500}, DurationCase{"5.", Seconds(), false, 0},
        DurationCase{"0", Seconds(), false, 0}, DurationCase{"10s", Seconds(), false, 0},
        DurationCase{"", Seconds(), false, 0}, DurationCase{".", Seconds(), false, 0}));

TEST(SecondsToMsTest, MoreThanNothingAndAtMostTheLimit) {
    int ms = 0;
    EXPECT_TRUE(kavril::SecondsToMs(0.5, kavril::kDayMs, &ms));
    EXPECT_EQ(ms, 500);
    EXPECT_FALSE(kavril::SecondsToMs(0, kavril::kDayMs, &ms));
    EXPECT_FALSE(kavril::SecondsToMs(86400.5, kavril::kDayMs, &ms));
    // NaN compares false with everything, so a range test that only looks for values too low or
    // too high would let it through.
    EXPECT_FALSE(kavril::SecondsToMs(0.0 / 0.0, kavril::kDayMs, &ms)) << "nan";
}

}  // namespace
