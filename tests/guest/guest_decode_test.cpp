// The checks against synthetic boots: a simulated kernel and tool write the 16550's
// registers as the real ones do, with one fault planted per row, and exactly the checks
// that should notice it must fail.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "guest_decode.h"

namespace {

// Guest tests for these while it writes the trace and the log; kRows says which checks have to
// notice each one.
enum class Fault {
    kNone,
    kSameValueWrites,  // registers rewritten with what they hold: no line change
    kDataWithClock,    // the data bit set in the same write that raises the clock
    kKeepHupcl,        // HUPCL left set: every close drops the lines, every open raises them
    kLeastBitFirst,
    kExtraClock,     // one more clock pulse after the last bit
    kEarlyStrobe,    // the strobe pulses once before the last bit as well
    kToggledData,    // the data line flicks to the wrong level before each bit
    kOneMoreChange,  // the first bit's clock-low and data in two changes: 19 from the library
    kRefusedDrives,  // the refused call pulses the clock
    kWrongReport,
    kSttyShowsHupcl,
    kMissingMark,
};

// The order of the rows matters. "ones" ends with the data high and the next two rows leave it so,
// which means the open of "after" moves nothing and that word takes 18 changes instead of 19. The
// values matter too: 0x5A, 0xA5 and 0xFF read the same from either end, so only 0xABC and 0x0F can
// show a wrong bit order.
const char kCases[] =
    "# kind name registers bits value\n"
    "first   first-call 1 8  0x5A\n"
    "word    a5         1 -  0xA5\n"
    "word    two-12     2 12 0xABC\n"
    "word    ones       1 8  0xFF\n"
    "refused held       1 -  1\n"
    "stty    hupcl      1 -  0\n"
    "word    after      1 8  0x0F\n";

// The 16550 and the kernel's side of open and close, as the trace shows them.
struct Guest {
    Fault fault;
    unsigned mcr = 0, lcr = 0;
    bool hupcl = true;  // the boot's termios
    std::string trace, log;

    // Stands for one register write: it adds the trace line and keeps MCR and LCR, so later calls
    // can change single bits of what the register holds. Other offsets, such as the case marks,
    // are only traced.
    void Write(unsigned offset, unsigned value) {
        char line[64];
        snprintf(line, sizeof line, "serial_write write addr 0x%02x val 0x%02x\n", offset, value);
        trace += line;
        if (offset == 4) mcr = value;
        if (offset == 3) lcr = value;
    }
    // Sets both lines in one write, so data and clock can move together: Mcr(true, false) writes
    // 0x09. The 0x08 is no line and the decoder ignores it.
    void Mcr(bool dtr, bool rts) { Write(4, 0x08 | (dtr ? 1 : 0) | (rts ? 2 : 0)); }
    void Open() {
        Write(3, 0x03);
        Write(4, mcr | 0x08);
        // Once HUPCL is cleared the clock is still high from the last call, so this moves DTR at
        // most, and only when the last bit sent was 0.
        Write(4, mcr | 0x03);  // the kernel raises DTR and RTS itself
    }
    void Close() {
        // Drops both lines in a single write, which the decoder counts as one change. The break is
        // cleared last, so the strobe falls at the close.
        if (hupcl) Write(4, mcr & ~0x03u);
        Write(4, mcr & ~0x08u);
        Write(3, lcr & ~0x40u);
    }
    void Shift(uint32_t value, int bits) {
        // Cleared by the first word and never set again, so only the first open works with the
        // boot's setting.
        if (fault != Fault::kKeepHupcl) hupcl = false;
        Write(3, 0x93);
        Write(3, 0x13);
        // Changes nothing on the lines here, as the two writes before it already have the break
        // bit clear.
        Write(3, lcr & ~0x40u);
        for (int n = 0; n < bits; ++n) {
            int k = fault == Fault::kLeastBitFirst ? n : bits - 1 - n;
            bool bit = ((value >> k) & 1) != 0;
            // The wrong level comes while the clock is low, so the word still latches correctly. A
            // bit then takes 3 changes instead of 2, which only the count can notice.
            if (fault == Fault::kToggledData) Mcr(!bit, false);
            // Lowers the clock with the data held, so the data needs a change of its own if it
            // differs. In "after" the data starts high and the first bit is 0, which gives 19
            // changes after the open; in "a5" and "ones" the first bit is 1 and nothing is added.
            if (fault == Fault::kOneMoreChange && n == 0) Mcr((mcr & 1) != 0, false);
            if (fault == Fault::kDataWithClock) {
                Mcr((mcr & 1) != 0, false);
                Mcr(bit, true);
                continue;
            }
            Mcr(bit, false);
            if (fault == Fault::kSameValueWrites) Mcr(bit, false);
            Mcr(bit, true);
            // Strobes after the last bit but one, with the clock left high and steady, so no clock
            // rule is broken but the case has two strobes.
            if (fault == Fault::kEarlyStrobe && n == bits - 2) {
                Write(3, lcr | 0x40);
                Write(3, lcr & ~0x40u);
            }
        }
        if (fault == Fault::kExtraClock) {
            // One more pulse with the data low: 9 rising clocks for 8 bits, and the word moves one
            // stage too far.
            Mcr(false, false);
            Mcr(false, true);
        }
        Write(3, lcr | 0x40);
        if (fault == Fault::kSameValueWrites) Write(3, lcr);
    }
    void Say(int i, const guest::Case& c, int status, const std::string& out) {
        log += "case " + std::to_string(i) + " " + c.name + " rc=" + std::to_string(status) + "\n";
        log += "out " + std::to_string(i) + " " + out + "\n";
    }

    explicit Guest(Fault f) : fault(f) {
        // These two writes come before any mark and set the starting levels to all low.
        Write(4, 0x00);
        Write(3, 0x00);
        std::vector<guest::Case> cases = guest::ParseCases(kCases);
        for (size_t n = 0; n < cases.size(); ++n) {
            const guest::Case& c = cases[n];
            int i = static_cast<int>(n + 1);
            // Without its mark, the changes of case 3 run on into the segment of case 2 and the
            // trace has 6 segments for 7 rows. CheckRun fails, and with it the checks that start
            // from it.
            if (!(fault == Fault::kMissingMark && i == 3)) Write(7, i);
            if (c.kind == "first" || c.kind == "word") {
                Open();
                Shift(c.value, c.bits);
                Close();
                char out[64];
                // Only the printed text is off by its lowest bit; the lines still carry the right
                // word.
                snprintf(out, sizeof out, "zarn: data transmitted %02X",
                         fault == Fault::kWrongReport ? c.value ^ 1 : c.value);
                Say(i, c, 0, out);
            } else if (c.kind == "refused") {
                Open();  // the holder's
                if (fault == Fault::kRefusedDrives) {
                    // Lowers and raises the clock with the data held, so only the clock gives this
                    // fault away.
                    Mcr((mcr & 1) != 0, false);
                    Mcr((mcr & 1) != 0, true);
                }
                Close();
                Say(i, c, 1, "zarn: /dev/ttyS0 not available.");
            } else {
                Open();
                Close();
                // By this row the first word has cleared hupcl, unless kKeepHupcl is planted.
                // kSttyShowsHupcl changes only the text and leaves the lines alone.
                Say(i, c, 0,
                    fault == Fault::kSttyShowsHupcl || hupcl ? "cs8 hupcl clocal"
                                                             : "cs8 -hupcl clocal");
            }
        }
        log += "guest done " + std::to_string(cases.size()) + "\n";
    }
};

struct Row {
    const char* name;
    Fault fault;
    // Names as CheckNamed takes them; a check not listed here has to hold for the row.
    std::set<std::string> failing;
};

// HUPCL left set trips four checks. An 8-bit word then takes 20 changes: 1 for the open, 16 for
// the bits, the strobe's rise, the drop of the lines and the strobe's fall. The open's own clock
// edge also shifts in one bit too many, which falls out of a single register but stays in the two
// registers of "two-12". The clock check holds, since it counts only from the first falling clock.
const Row kRows[] = {
    {"clean run", Fault::kNone, {}},
    {"rewrites that change nothing", Fault::kSameValueWrites, {}},
    {"data with the rising clock", Fault::kDataWithClock, {"clock"}},
    {"HUPCL left set", Fault::kKeepHupcl, {"hupcl", "latch", "changes", "refused"}},
    {"least bit first", Fault::kLeastBitFirst, {"latch"}},
    {"extra clock", Fault::kExtraClock, {"latch", "clock", "changes"}},
    {"early strobe", Fault::kEarlyStrobe, {"latch", "changes"}},
    {"toggled data", Fault::kToggledData, {"changes"}},
    // Only the word after an open that raised nothing shows it, and only after the open.
    {"one change more", Fault::kOneMoreChange, {"changes"}},
    {"refused call drives", Fault::kRefusedDrives, {"refused"}},
    {"wrong report", Fault::kWrongReport, {"latch"}},
    {"stty shows hupcl", Fault::kSttyShowsHupcl, {"hupcl"}},
    {"missing mark", Fault::kMissingMark, {"run", "latch", "clock", "changes", "refused", "hupcl"}},
};

// GoogleTest finds this by the type of its argument, so it has to stay in the namespace of Row.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class Planted : public testing::TestWithParam<Row> {};

TEST_P(Planted, ExactlyTheRightChecksFail) {
    const Row& row = GetParam();
    Guest g(row.fault);
    std::vector<guest::Case> cases = guest::ParseCases(kCases);
    std::vector<guest::Segment> segments = guest::DecodeTrace(g.trace);
    guest::Report report = guest::ParseReport(g.log);

    for (const char* name : {"run", "latch", "clock", "changes", "refused", "hupcl"}) {
        std::vector<std::string> notes;
        std::vector<std::string> failures = guest::CheckNamed(name)(cases, segments, report, notes);
        // Both sides are true when the check held and should, and both false when it failed and
        // should; either way the row is satisfied. What is left is a failure nobody expected or a
        // fault that went unnoticed, and the two lines below report one or the other.
        if (failures.empty() == (row.failing.count(name) == 0)) continue;
        for (const std::string& f : failures) ADD_FAILURE() << name << ": " << f;
        if (failures.empty()) ADD_FAILURE() << name << " held but should fail";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, Planted, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name, so "clean run" becomes "clean_run". Two rows must not end up
                             // with the same name. The cast is needed because isalnum is undefined
                             // for negative char values.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

struct DecodeRow {
    const char* name;
    const char* trace;
    int marks;
    int changes;  // in the last segment
    // The levels at the end of the trace, in the order data, clock, strobe.
    guest::Lines last;
};

const DecodeRow kDecodeRows[] = {
    {"writes before the first mark only set levels",
     "serial_write write addr 0x04 val 0x03\nserial_write write addr 0x07 val 0x01\n",
     1,
     0,
     {true, true, false}},
    {"DTR and RTS in one write is one change",
     "serial_write write addr 0x07 val 0x01\nserial_write write addr 0x04 val 0x0b\n",
     1,
     1,
     {true, true, false}},
    {"loopback holds the outputs inactive",
     "serial_write write addr 0x04 val 0x03\nserial_write write addr 0x07 val 0x01\n"
     "serial_write write addr 0x04 val 0x1b\n",
     1,
     1,
     {false, false, false}},
    {"break with the divisor latch open is still break",
     "serial_write write addr 0x07 val 0x01\nserial_write write addr 0x03 val 0xc3\n",
     1,
     1,
     {false, false, true}},
    {"other registers are not lines",
     "serial_write write addr 0x07 val 0x01\nserial_write write addr 0x00 val 0x41\n"
     "serial_write write addr 0x01 val 0x0f\n",
     1,
     0,
     {false, false, false}},
    {"timestamped lines and foreign events",
     "123@1700000000.5:serial_read read addr 0x04 val 0x03\n"
     "123@1700000000.6:serial_write write addr 0x07 val 0x01\n"
     "123@1700000000.7:serial_write write addr 0x04 val 0x02\n",
     1,
     1,
     {false, true, false}},
};

void PrintTo(const DecodeRow& row, std::ostream* out) {
    *out << row.name;
}

class Decode : public testing::TestWithParam<DecodeRow> {};

TEST_P(Decode, LinesAndMarks) {
    const DecodeRow& row = GetParam();
    std::vector<guest::Segment> segments = guest::DecodeTrace(row.trace);
    // A fatal assertion, so that back() below is not called on an empty list when no mark was
    // decoded.
    ASSERT_EQ(static_cast<int>(segments.size()), row.marks);
    const guest::Segment& s = segments.back();
    ASSERT_EQ(static_cast<int>(s.steps.size()), row.changes);
    // Without a change in the segment the levels at the mark are the last ones, which is how the
    // first row sees what was written before its mark.
    guest::Lines last = s.steps.empty() ? s.atMark : s.steps.back().after;
    EXPECT_EQ(last.dtr, row.last.dtr);
    EXPECT_EQ(last.rts, row.last.rts);
    EXPECT_EQ(last.brk, row.last.brk);
}

INSTANTIATE_TEST_SUITE_P(Trace, Decode, testing::ValuesIn(kDecodeRows),
                         [](const testing::TestParamInfo<DecodeRow>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(Decode, UnreadableTraceLineIsAnError) {
    // The word "addr " is there but zz is no hex number, so the line is an error and not one to
    // skip.
    EXPECT_THROW(guest::DecodeTrace("serial_write write addr zz\n"), std::runtime_error);
}

TEST(Cases, MalformedRowsAreErrors) {
    // In order: no value column, more than 4 registers, more than 32 bits, a kind not in the list,
    // and a digit that is not hex.
    for (const char* row : {"word a5 1 8\n", "word a5 5 8 1\n", "word a5 1 33 1\n",
                            "blink a5 1 8 1\n", "word a5 1 8 0x1G\n"})
        EXPECT_THROW(guest::ParseCases(row), std::runtime_error) << row;
}

}  // namespace
