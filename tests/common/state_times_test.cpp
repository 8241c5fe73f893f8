// The outputs' times in the state file: written, read back, refused when bad, and kept up to
// date by every change.
#include <gtest/gtest.h>

#include "state_file.h"

namespace {

using kavril::SavedPort;
using kavril::SavedPorts;
using kavril::Word;

const char kNoon[] = "2027-01-05T12:00:00.000Z";
// The .250 makes a loss of milliseconds visible in the tests that use it.
const char kLater[] = "2027-01-05T12:30:00.250Z";

TEST(StateTimesTest, OnTimesAndChangesSurviveTheFile) {
    SavedPorts ports;
    SavedPort& blinds = ports["blinds"];
    // 0x05 has outputs 1 and 3 on, which are the keys of onSince. Output 2 is off, so it stands
    // only in changed.
    blinds.word = 0x05;
    blinds.report = "zarn: data transmitted 05";
    blinds.time = kLater;
    blinds.onSince = {{1, kNoon}, {3, kLater}};
    blinds.changed = {{1, kNoon}, {2, kNoon}, {3, kLater}};
    ports["plain"].word = 0xA5;  // no times: written as older versions wrote it
    const std::string text = kavril::RenderState(ports);
    // The search starts at plain's entry, because on_since does appear earlier in the text, under
    // blinds.
    EXPECT_EQ(text.find("on_since", text.find("\"plain\"")), std::string::npos);

    SavedPorts read;
    std::string error;
    ASSERT_TRUE(kavril::ParseState(text, "s.json", &read, &error)) << error;
    EXPECT_EQ(read["blinds"].onSince, blinds.onSince);
    EXPECT_EQ(read["blinds"].changed, blinds.changed);
    EXPECT_TRUE(read["plain"].onSince.empty());
    // Rendering what was read must give the same text again, which also covers the fields not
    // compared above, such as report and time.
    EXPECT_EQ(kavril::RenderState(read), text);
}

// Keys are output numbers from 1 in a single spelling, so 0, 01 and 4097 are refused. The other
// rows give a time that is no time, a number for a string, an array for an object, and month 13.
// One bad entry refuses the whole file, and the error must name it.
TEST(StateTimesTest, BadTimesRefuseTheFile) {
    const char* bad[] = {
        R"({"ports": {"p": {"word": 1, "on_since": {"0": "2027-01-05T12:00:00.000Z"}}}})",
        R"({"ports": {"p": {"word": 1, "on_since": {"01": "2027-01-05T12:00:00.000Z"}}}})",
        R"({"ports": {"p": {"word": 1, "on_since": {"4097": "2027-01-05T12:00:00.000Z"}}}})",
        R"({"ports": {"p": {"word": 1, "on_since": {"1": "yesterday"}}}})",
        R"({"ports": {"p": {"word": 1, "on_since": {"1": 5}}}})",
        R"({"ports": {"p": {"word": 1, "changed": ["2027-01-05T12:00:00.000Z"]}}})",
        R"({"ports": {"p": {"word": 1, "changed": {"1": "2027-13-05T12:00:00.000Z"}}}})",
    };
    for (const char* text : bad) {
        SavedPorts read;
        std::string error;
        EXPECT_FALSE(kavril::ParseState(text, "s.json", &read, &error)) << text;
        EXPECT_NE(error.find("s.json"), std::string::npos) << error;
    }
}

TEST(StateTimesTest, UtcTimesReadBackToTheMillisecond) {
    int64_t ms = 0;
    ASSERT_TRUE(kavril::ParseUtc("1970-01-01T00:00:01.250Z", &ms));
    EXPECT_EQ(ms, 1250);
    ASSERT_TRUE(kavril::ParseUtc(kLater, &ms));
    EXPECT_EQ(ms, 1799152200250);
    // The clock's value can't be known here, so this checks only that UtcNow writes the form
    // ParseUtc reads.
    ASSERT_TRUE(kavril::ParseUtc(kavril::UtcNow(), &ms));
    // The form is fixed: the T, three digits of milliseconds and the closing Z are all required,
    // and hour 25 is out of range.
    for (const char* bad : {"", "2027-01-05 12:00:00.000Z", "2027-01-05T12:00:00Z",
                            "2027-01-05T25:00:00.000Z", "2027-01-05T12:00:00.000+01"}) {
        EXPECT_FALSE(kavril::ParseUtc(bad, &ms)) << bad;
    }
}

TEST(StateTimesTest, AChangeTimesWhatItSwitchesAndKeepsTheRest) {
    SavedPort port;
    const Word before = 0x03;
    port.onSince = {{1, kNoon}, {2, kNoon}};
    port.changed = {{1, kNoon}, {2, kNoon}, {4, kNoon}};
    // 0x03 and 0x05 differ in 0x06, so only outputs 2 and 3 get the new time. Output 2 also leaves
    // onSince, while output 4, off before and after, keeps its old entry in changed. Outputs 5 to
    // 8 did not switch and gain no entry.
    kavril::NoteOutputs(&port, &before, 0x05, 8, kLater);  // Q2 off, Q3 on, Q1 stays on
    EXPECT_EQ(port.onSince, (kavril::OutputTimes{{1, kNoon}, {3, kLater}}));
    EXPECT_EQ(port.changed, (kavril::OutputTimes{{1, kNoon}, {2, kLater}, {3, kLater}, {4, kNoon}}));

    SavedPort unknown;
    // A null previous word is not the same as 0, which would mark only output 1 as changed. Here
    // both of the port's 2 outputs are timed, even output 2, which is off.
    kavril::NoteOutputs(&unknown, nullptr, 0x01, 2, kLater);  // nothing known: all changed now
    EXPECT_EQ(unknown.onSince, (kavril::OutputTimes{{1, kLater}}));
    EXPECT_EQ(unknown.changed, (kavril::OutputTimes{{1, kLater}, {2, kLater}}));
}

}  // namespace
