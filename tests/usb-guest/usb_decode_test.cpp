// The USB guest's checks against traces made here, as ftdi_sio would cause them: a healthy
// boot passes every check, and each planted fault fails exactly the checks meant to catch it.
#include <ctype.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "usb_decode.h"

namespace {

// The row order fixes the case numbers that Healthy and the planted faults use, so a row added in
// the middle shifts them all. The "-" for bits has to come out as 8, or ParseCases would throw.
const char kCases[] =
    "# kind name registers bits values\n"
    "first        first   1 8  0x5A\n"
    "call         a5      1 -  0xA5\n"
    "held         two     1 8  0x3C 0xC3\n"
    "held         wide    2 16 0xBEEF 0x1234\n"
    "refused      held    1 8  0x0F 0xF0\n"
    "timed-calls  calls   1 8  0xA5\n"
    "timed-held   words   1 8  0xA5\n";

// A boot's trace, one line a transfer or mark, and its debug-console report.
struct Boot {
    // The two logs are kept apart, so a fault can be planted in one while the other still tells
    // the healthy story.
    std::vector<std::string> trace;
    std::vector<std::string> report;

    void Mark(int n) {
        char line[64];
        snprintf(line, sizeof line, "serial_write write addr 0x07 val 0x%02x", n);
        trace.push_back(line);
    }
    void Control(unsigned request, unsigned value) {
        char line[96];
        // %x prints lower-case digits, which is why the faults search for "0xc005" and not
        // "0xC005".
        snprintf(line, sizeof line,
                 "usb_serial_handle_control dev 0:2 got control 0x%x, value 0x%x", request, value);
        trace.push_back(line);
    }
    // The kernel's open (reset, data, baud, flow, DTR and RTS raised) and the library's look
    // at the lines.
    void Open() {
        Control(usb::kReset, 0);
        // This is a break-off as well, so each open gives WordSpans one that it has to drop in
        // favour of the word's own.
        Control(usb::kSetData, 8);
        Control(0x4003, 0x4138);
        Control(0x4002, 0);
        // The mask covers both lines and raises both, so a word starts with its clock high and its
        // first request lowers it.
        Control(usb::kSetModemCtrl, 0x303);
        Control(usb::kGetModemStatus, 0);
    }
    // Break off, two requests a bit (clock low with the data, then the clock alone), the
    // transmitter's status and break on.
    void Word(const std::vector<int>& bits) {
        Control(usb::kSetData, 8);
        for (int bit : bits) {
            // Bit 0 carries the data and bit 1 the clock, both under mask 0x300. A 1 goes out as
            // 0x301 then 0x303, a 0 as 0x300 then 0x302, so the data is settled before the clock
            // rises.
            Control(usb::kSetModemCtrl, 0x300 | static_cast<unsigned>(bit));
            Control(usb::kSetModemCtrl, 0x302 | static_cast<unsigned>(bit));
        }
        Control(usb::kGetModemStatus, 0);
        // Raising the break is the strobe that latches the word; it comes after the last clock. An
        // 8-bit word is 1 + 16 + 1 + 1 = 19 transfers.
        Control(usb::kSetData, 0x4008);
    }
    // Brings one call to 6 + 19 + 1 = 26 transfers, exactly the bound, so a single extra one has
    // to fail.
    void Close() { Control(usb::kGetModemStatus, 0); }

    void Case(int n, const char* name, std::vector<std::string> out) {
        report.push_back("case " + std::to_string(n) + " " + name + " rc=0");
        for (const std::string& line : out) report.push_back("out " + std::to_string(n) + " " + line);
    }
};

std::vector<int> Bits(unsigned value, int count) {
    std::vector<int> bits;
    // Highest bit first: 0x5A with 8 bits gives 0 1 0 1 1 0 1 0. Bits sent first end up furthest
    // along the chain, which is the first byte of a latched word.
    for (int k = count - 1; k >= 0; --k) bits.push_back((value >> k) & 1);
    return bits;
}

// Builds the boot that every planted fault starts from. Marks, case numbers, names and words must
// follow kCases row by row, since the checks match them by position.
Boot Healthy() {
    Boot b;
    b.Mark(1);
    b.Open();
    b.Word(Bits(0x5A, 8));
    b.Close();
    b.Case(1, "first", {"zarn: data transmitted 5A"});
    b.Mark(2);
    b.Open();
    b.Word(Bits(0xA5, 8));
    b.Close();
    b.Case(2, "a5", {"zarn: data transmitted A5"});
    b.Mark(3);
    b.Open();
    b.Word(Bits(0x3C, 8));
    b.Word(Bits(0xC3, 8));
    b.Close();
    b.Case(3, "two", {"zarn: data transmitted 3C", "zarn: data transmitted C3"});
    b.Mark(4);
    b.Open();
    b.Word(Bits(0xBEEF, 16));
    b.Word(Bits(0x1234, 16));
    b.Close();
    b.Case(4, "wide", {"zarn: data transmitted BEEF", "zarn: data transmitted 1234"});
    b.Mark(5);
    b.Open();
    b.Word(Bits(0x0F, 8));
    b.Word(Bits(0xF0, 8));
    b.Close();
    // The second opener shows up in the report alone. The trace has no transfer between the two
    // words, as a refused opener should leave it.
    b.report.push_back("second 5 rc=1");
    b.report.push_back("serr 5 kavril: /dev/ttyUSB0: in use by another program (Device or "
                       "resource busy). Close it and try again.");
    b.Case(5, "held", {"zarn: data transmitted 0F", "zarn: data transmitted F0"});
    b.Mark(6);
    // One open and close for each word here, against one for all 16 words in case 7; that
    // difference is what the two timings compare.
    for (int i = 0; i < usb::kTimedWords; ++i) {
        b.Open();
        b.Word(Bits(0xA5, 8));
        b.Close();
    }
    // The times mirror the transfer counts, 26 ms for 26 transfers and 19 ms for 19 in case 7, so
    // the expected ratio is 19 / 26.
    b.Case(6, "calls", {"ns_per_word 26000000"});
    b.Mark(7);
    b.Open();
    for (int i = 0; i < usb::kTimedWords; ++i) b.Word(Bits(0xA5, 8));
    b.Close();
    b.Case(7, "words", {"ns_per_word 19000000"});
    b.report.push_back("guest done 7");
    return b;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The checks that fail on this boot.
std::set<std::string> Failing(const Boot& boot) {
    std::vector<usb::Case> cases = usb::ParseCases(kCases);
    std::vector<usb::Segment> segments = usb::DecodeTrace(Joined(boot.trace));
    usb::Report report = usb::ParseReport(Joined(boot.report));
    std::set<std::string> failing;
    for (const char* name : {"run", "latch", "clock", "transfers", "refused"}) {
        std::vector<std::string> notes;
        // The names in the list are the ones CheckNamed knows, so its result is called without a
        // null test.
        if (!usb::CheckNamed(name)(cases, segments, report, notes).empty()) failing.insert(name);
    }
    return failing;
}

// Index of the n-th trace line (from 0) after case mark `mark` that holds `text`.
size_t Find(const Boot& boot, int mark, const std::string& text, int n = 0) {
    char wanted[64];
    snprintf(wanted, sizeof wanted, "addr 0x07 val 0x%02x", mark);
    size_t k = 0;
    while (k < boot.trace.size() && boot.trace[k].find(wanted) == std::string::npos) ++k;
    // Starts on the line after the mark and does not stop at the next one, so a count too high for
    // the case lands in a later case.
    for (++k; k < boot.trace.size(); ++k) {
        // n drops only on a match, because && skips it otherwise. An empty text matches the line
        // right after the mark, so that index minus one is the mark itself.
        if (boot.trace[k].find(text) != std::string::npos && n-- == 0) return k;
    }
    // ADD_FAILURE does not end the test, so an index still has to be returned.
    ADD_FAILURE() << "no '" << text << "' after mark " << mark;
    return 0;
}

TEST(HealthyBoot, PassesEveryCheckAndGivesTheFigures) {
    Boot boot = Healthy();
    EXPECT_EQ(Failing(boot), std::set<std::string>{});
    usb::Figures f = usb::FiguresOf(usb::ParseCases(kCases), usb::DecodeTrace(Joined(boot.trace)),
                                    usb::ParseReport(Joined(boot.report)));
    EXPECT_EQ(f.callTransfers, 26);
    EXPECT_EQ(f.heldTransfers, 19);
    EXPECT_DOUBLE_EQ(f.heldNs / f.callNs, 19.0 / 26.0);
}

// Walks each mask combination from all lines low. A request changes just the lines it names, so
// the third step repeats the levels of the second, and the break moves without touching DTR or
// RTS.
TEST(Decode, ReadsTheLinesFromTheModemControlMasksAndTheBreakFromSetData) {
    Boot b;
    b.Mark(1);
    b.Control(usb::kSetModemCtrl, 0x101);  // DTR up, RTS untouched
    b.Control(usb::kSetModemCtrl, 0x202);  // RTS up
    b.Control(usb::kSetModemCtrl, 0x002);  // neither line: nothing
    b.Control(usb::kSetModemCtrl, 0x200);  // RTS down
    b.Control(usb::kSetData, 0x4008);      // break
    b.Control(usb::kSetData, 0x0008);
    std::vector<usb::Segment> segments = usb::DecodeTrace(Joined(b.trace));
    ASSERT_EQ(segments.size(), 1u);
    std::string levels;
    for (const usb::Transfer& t : segments[0].steps) {
        levels += std::string(t.after.dtr ? "D" : "d") + (t.after.rts ? "R" : "r") +
                  (t.after.brk ? "S" : "s") + " ";
    }
    EXPECT_EQ(levels, "Drs DRs DRs Drs DrS Drs ");
}

// One fault: its text, which also becomes the test name, the edit to a healthy boot, and the exact
// set of checks that must fail. A check that fails beyond the set is an error too.
struct Planted {
    const char* fault;
    std::function<void(Boot&)> plant;
    std::set<std::string> failing;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Planted's namespace; a
// failing parameter is then shown by its fault text.
void PrintTo(const Planted& p, std::ostream* out) {
    *out << p.fault;
}

class Faults : public ::testing::TestWithParam<Planted> {};

TEST_P(Faults, ExactlyTheRightChecksFail) {
    Boot boot = Healthy();
    GetParam().plant(boot);
    EXPECT_EQ(Failing(boot), GetParam().failing);
}

// The n-th modem-control request of a case replaced by `value`.
std::function<void(Boot&)> Replace(int mark, int n, unsigned value) {
    // Captures by value, because the function returned runs after Replace and its arguments are
    // gone.
    return [=](Boot& b) {
        char line[96];
        snprintf(line, sizeof line,
                 "usb_serial_handle_control dev 0:2 got control 0x4001, value 0x%x", value);
        b.trace[Find(b, mark, "0x4001", n)] = line;
    };
}

INSTANTIATE_TEST_SUITE_P(
    Planted, Faults,
    ::testing::Values(
        // Case 2 sends 0xA5: its modem-control request 0 is the open's raise, 1 and 2 the
        // first bit (a 1: 0x301 then 0x303), 3 and 4 the second (a 0: 0x300 then 0x302).
        Planted{"the clock rises together with new data",
                [](Boot& b) {
                    // The data goes low with the clock, then 0x303 raises both at once. The model
                    // still takes in the new 1, so the word latches as A5 and only the clock rule
                    // is broken.
                    Replace(2, 1, 0x300)(b);
                    Replace(2, 2, 0x303)(b);
                },
                {"clock"}},
        Planted{"a bit's data is wrong",
                [](Boot& b) {
                    // Sends the second bit as a proper 1, with data before clock, so the timing
                    // rules hold and the word latches as E5 instead of A5.
                    Replace(2, 3, 0x301)(b);
                    Replace(2, 4, 0x303)(b);
                },
                {"latch"}},
        Planted{"a wasted modem-control request",
                [](Boot& b) {
                    // Request 2 is the 0x303 that ends the first bit; its copy finds both lines
                    // already there and moves neither.
                    size_t k = Find(b, 2, "0x4001", 2);
                    b.trace.insert(b.trace.begin() + static_cast<long>(k) + 1, b.trace[k]);
                },
                {"transfers"}},
        Planted{"a call with a transfer more",
                [](Boot& b) {
                    // The first status read after the mark is the open's, outside the word, so the
                    // call grows to 27 transfers while its word stays at 19.
                    size_t k = Find(b, 2, "0xc005");
                    b.trace.insert(b.trace.begin() + static_cast<long>(k), b.trace[k]);
                },
                {"transfers"}},
        Planted{"a held word with a transfer more",
                [](Boot& b) {
                    // Index 0 is the open's status read and index 1 the first word's, so that word
                    // costs 20 transfers, one over its bound.
                    size_t k = Find(b, 3, "0xc005", 1);
                    b.trace.insert(b.trace.begin() + static_cast<long>(k), b.trace[k]);
                },
                {"transfers"}},
        Planted{"no strobe for a held word",
                [](Boot& b) { b.trace.erase(b.trace.begin() + static_cast<long>(Find(b, 3, "0x4008"))); },
                {"latch"}},
        Planted{"the clock rises under the strobe",
                [](Boot& b) {
                    // The strobe now rises before a bit is shifted in, so the one latched word is
                    // not A5. The transfers check still passes: the open's raise falls inside the
                    // span, but it lifts the data line that the last 0 of 0x5A left low.
                    size_t k = Find(b, 2, "0x4004, value 0x8", 1);  // the word's, not the open's
                    b.trace[k] = "usb_serial_handle_control dev 0:2 got control 0x4004, value 0x4008";
                },
                {"clock", "latch"}},
        Planted{"the second opener reached the adapter",
                [](Boot& b) {
                    // The first break-on in case 5 ends the holder's first word, so the added
                    // reset falls in the gap that must be empty.
                    size_t k = Find(b, 5, "0x4008");
                    b.trace.insert(b.trace.begin() + static_cast<long>(k) + 1,
                                   "usb_serial_handle_control dev 0:2 got control 0x4000, value 0x0");
                },
                {"refused"}},
        Planted{"the second opener was let in",
                [](Boot& b) {
                    // The "serr" line stays in place, so the exit status alone has to trip the
                    // check.
                    std::replace(b.report.begin(), b.report.end(), std::string("second 5 rc=1"),
                                 std::string("second 5 rc=0"));
                },
                {"refused"}},
        Planted{"a case that failed",
                [](Boot& b) {
                    std::replace(b.report.begin(), b.report.end(), std::string("case 3 two rc=0"),
                                 std::string("case 3 two rc=1"));
                },
                {"run", "latch", "clock", "transfers", "refused"}},
        Planted{"a report that differs",
                [](Boot& b) {
                    // The lines still latch A5; only the comparison of the report text can notice
                    // this.
                    std::replace(b.report.begin(), b.report.end(),
                                 std::string("out 2 zarn: data transmitted A5"),
                                 std::string("out 2 zarn: data transmitted A4"));
                },
                {"latch"}},
        Planted{"a missing mark",
                [](Boot& b) { b.trace.erase(b.trace.begin() + static_cast<long>(Find(b, 3, "") - 1)); },
                {"run", "latch", "clock", "transfers", "refused"}}),
    [](const ::testing::TestParamInfo<Planted>& info) {
        // GoogleTest allows letters, digits and underscores in these names, so "a bit's data is
        // wrong" becomes a_bit_s_data_is_wrong. Two faults must not map to the same name.
        std::string name = info.param.fault;
        for (char& c : name) {
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

}  // namespace
