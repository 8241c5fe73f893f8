/*
 * Turns the 16550 register writes of one boot into line changes per case and checks them against
 * the case table and the guest's report. ParseCases and DecodeTrace prepare the input, and
 * CheckNamed hands out the check to run on it. The other checks start with CheckRun and return its
 * failures at once, because they pair table row i with segment i and result i + 1 without looking
 * again whether those exist. No state is kept between calls: a check only reads its input, adds to
 * the notes and returns its failures.
 */
#include "guest_decode.h"

#include <stdio.h>

#include <stdexcept>

#include "boot_text.h"
#include "case_table.h"
#include "cd4094.h"

namespace guest {

namespace {

using bootlog::FirstFallingClock;
using bootlog::Join;
using bootlog::Words;

const char kPort[] = "/dev/ttyS0";
// An 8-bit word on the wire: the kernel's own raise of DTR at open, then the call's changes
// from its first clock-low through its close (the library's 18 less its break clear, which the
// last close did already, plus the driver's own break clear at this close).
const int kMostWireChangesPerByte = 19;
// Eight bits take a clock-low and a clock-high each, 16 changes, and the strobe's rise and its
// fall at the close make 18. Data that changes together with the clock-low costs nothing extra.
const int kMostChangesAfterOpenPerByte = 18;

std::string Hex(uint32_t word) {
    char text[16];
    // At least two digits, more when needed: 5 gives 05 and 0xABC gives ABC. The expected output
    // of the tool is built with this too, so the format has to match what the tool prints.
    snprintf(text, sizeof text, "%02X", word);
    return text;
}

std::string Label(size_t index, const Case& c) {
    return bootlog::Label(index, c.name);
}

bool Shifts(const Case& c) {
    return c.kind == "first" || c.kind == "word";
}

// A speed0 case shifts too, but after its driver's own raise of the lines as it leaves B0.
bool Latches(const Case& c) {
    return Shifts(c) || c.kind == "speed0";
}

uint32_t Expected(const Case& c) {
    // Bits beyond the chain fall out of its far end; higher stages keep the cleared start.
    int kept = c.bits < 8 * c.registers ? c.bits : 8 * c.registers;
    // A shift by 32 is undefined for a 32-bit value, so a full word is returned unmasked. With 12
    // bits of 0xABC, two registers keep all 12 and give ABC, while one register keeps 8 and gives
    // BC.
    return kept >= 32 ? c.value : c.value & ((1u << kept) - 1);
}

// MCR (offset 4) carries DTR and RTS, LCR (offset 3) the break; a write that moves none of
// them is no change.
bool ReadChange(const std::string& line, Change& change) {
    unsigned offset = 0, value = 0;
    if (!bootlog::ReadSerialWrite(line, offset, value)) return false;
    // The step arrives with the current levels in `after`, and each branch sets only the lines its
    // register carries. A write to MCR therefore leaves the break as it was, and a write to LCR
    // leaves DTR and RTS.
    Lines& next = change.after;
    if (offset == 4) {
        // In loopback the 16550 holds its modem outputs inactive.
        bool loop = (value & 0x10) != 0;
        // For example 0x0b raises both lines, while 0x1b has the same two bits set but also
        // loopback, so both read low.
        next.dtr = !loop && (value & 0x01) != 0;
        next.rts = !loop && (value & 0x02) != 0;
    } else if (offset == 3) {
        // Only the break bit is looked at, so 0xc3, which also has the divisor latch bit set,
        // still raises the strobe.
        next.brk = (value & 0x40) != 0;
    } else {
        return false;
    }
    change.request = offset;
    change.value = value;
    // DTR and RTS moving in one write make one change, not two. A write that repeats the current
    // levels returns false and never enters the segment, so it does not count against the bounds.
    return change.DataMoved() || change.ClockMoved() || change.StrobeMoved();
}

}  // namespace

std::vector<Case> ParseCases(const std::string& text) {
    std::vector<Case> cases;
    for (const bootlog::CaseRow& row :
         bootlog::ParseCaseRows(text, {"first", "word", "refused", "stty", "speed0"})) {
        // Kind, name, registers and bits are the first four columns; exactly one value has to
        // follow them.
        if (row.values.size() != 1) throw std::runtime_error("case row needs 5 columns: " + row.line);
        // Four registers of eight stages are 32 bits, the most that the uint32_t in Case and the
        // masks in Expected can hold.
        if (row.registers > 4 || row.bits > 32)
            throw std::runtime_error("more than 4 registers or 32 bits in: " + row.line);
        std::vector<uint8_t> bytes = bootlog::WordBytes(row.values[0], 4);
        Case c;
        c.kind = row.kind;
        c.name = row.name;
        c.registers = row.registers;
        c.bits = row.bits;
        // The first byte ends up highest: 0x0A followed by 0xBC folds to 0xABC.
        for (uint8_t byte : bytes) c.value = c.value << 8 | byte;
        cases.push_back(c);
    }
    return cases;
}

std::vector<Segment> DecodeTrace(const std::string& trace) {
    return bootlog::SegmentsOf(trace, ReadChange);
}

uint32_t LatchedAfter(const Segment& segment, int registers) {
    sim::Cd4094Chain chain(registers);
    // A cleared chain shifts its zeros in place if the clock already stands high.
    chain.Drive(false, segment.atMark.rts, segment.atMark.brk);
    // The chain is given all three levels after each change, in trace order. A write that moves
    // data and clock together reaches it as one call, just as the pins moved.
    for (const Change& c : segment.steps) chain.Drive(c.after.dtr, c.after.rts, c.after.brk);
    return chain.Outputs();
}

std::vector<std::string> CheckRun(const std::vector<Case>& cases,
                                  const std::vector<Segment>& segments, const Report& report,
                                  std::vector<std::string>& notes) {
    std::vector<std::string> failures = bootlog::CheckMarks(cases, segments, report);
    for (size_t i = 0; i < cases.size(); ++i) {
        // Results are keyed by case number, which starts at 1. The lookup uses find because a
        // result may be missing here: the loop runs even when CheckMarks has found failures. Text
        // on standard error becomes a note and does not fail the check.
        auto r = report.results.find(static_cast<int>(i + 1));
        if (r != report.results.end() && !r->second.err.empty())
            notes.push_back(Label(i, cases[i]) + " stderr: " + Join(r->second.err));
    }
    return failures;
}

std::vector<std::string> CheckLatch(const std::vector<Case>& cases,
                                    const std::vector<Segment>& segments, const Report& report,
                                    std::vector<std::string>& notes) {
    std::vector<std::string> failures = CheckRun(cases, segments, report, notes);
    // From here on segments[i] and results.at(i + 1) are used unguarded, which holds only once
    // marks, results and table agree.
    if (!failures.empty()) return failures;
    bool any = false;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (!Latches(c)) continue;
        any = true;
        const Segment& s = segments[i];
        const Result& r = report.results.at(static_cast<int>(i + 1));
        // Taken from the levels on the wire alone, so a wrong word shows even when the tool
        // reports the right one.
        uint32_t latched = LatchedAfter(s, c.registers);
        notes.push_back(Label(i, c) + ": latched " + Hex(latched) + ", want " + Hex(Expected(c)));
        if (latched != Expected(c))
            failures.push_back(Label(i, c) + ": latched " + Hex(latched) + ", want " +
                               Hex(Expected(c)));

        // The outputs move once: one strobe, and no shifting under it.
        int strobes = 0;
        for (const Change& change : s.steps) {
            if (change.RisingStrobe()) ++strobes;
            if (change.RisingClock() && (change.before.brk || change.after.brk)) {
                failures.push_back(Label(i, c) + ": the clock rises while the strobe is high");
                break;
            }
        }
        if (strobes != 1)
            failures.push_back(Label(i, c) + ": " + std::to_string(strobes) + " strobes, want 1");
        // Else the case proves nothing about a port that starts at speed 0.
        if (c.kind == "speed0" &&
            (s.steps.empty() || !s.steps[0].FallingClock() || s.steps[0].after.dtr))
            failures.push_back(Label(i, c) + ": speed 0 did not drop DTR and RTS first");

        // The tool's report is compared with the whole value from the table, not with Expected:
        // 0xABC sent into one register latches BC but has to be reported as ABC.
        std::string want = "zarn: data transmitted " + Hex(c.value);
        if (r.status != 0 || r.out != std::vector<std::string>{want})
            failures.push_back(Label(i, c) + ": exit " + std::to_string(r.status) + " '" +
                               Join(r.out) + "', want exit 0 '" + want + "'");
    }
    // A table without a latching case would otherwise pass with nothing tested.
    if (!any) failures.push_back("no word in the case table");
    return failures;
}

std::vector<std::string> CheckClock(const std::vector<Case>& cases,
                                    const std::vector<Segment>& segments, const Report& report,
                                    std::vector<std::string>& notes) {
    std::vector<std::string> failures = CheckRun(cases, segments, report, notes);
    if (!failures.empty()) return failures;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Speed0 cases stay out: their first change is already a falling clock, so the driver's
        // raise of the lines after it would be counted as one more bit.
        if (!Shifts(c)) continue;
        const Segment& s = segments[i];
        size_t from = FirstFallingClock(s);
        // Such a case gets this one failure and is skipped; the rules would only add that it has 0
        // rising clocks.
        if (from == s.steps.size()) {
            failures.push_back(Label(i, c) + ": the clock never falls");
            continue;
        }
        // Steps before `from` belong to the open, which may raise the clock without that being a
        // bit. The index still counts from the mark, so "line change 3" is the third group after
        // the starting levels in the dump.
        bootlog::CheckClockRules(
            s, [&](size_t k) { return k >= from; }, c.bits, Label(i, c), "line change", failures);
    }
    return failures;
}

std::vector<std::string> CheckChanges(const std::vector<Case>& cases,
                                      const std::vector<Segment>& segments, const Report& report,
                                      std::vector<std::string>& notes) {
    std::vector<std::string> failures = CheckRun(cases, segments, report, notes);
    if (!failures.empty()) return failures;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (!Shifts(c)) continue;
        const Segment& s = segments[i];
        int n = static_cast<int>(s.steps.size());
        // Split as the kernel's open (before the first clock-low) and close (after the strobe).
        int open = static_cast<int>(FirstFallingClock(s)), close = 0;
        // Counts back from the end to the last rising strobe. With 19 changes and the strobe
        // rising at index 17, only index 18 is left and the close is 1. Without a strobe the whole
        // segment counts as close; testing k before it is lowered keeps the unsigned index from
        // being used after it wraps.
        for (size_t k = s.steps.size();
             k-- > 0 && !(s.steps[k].RisingStrobe());)
            ++close;
        notes.push_back(Label(i, c) + ": " + std::to_string(n) + " line changes for " +
                        std::to_string(c.bits) + " bits (open " + std::to_string(open) +
                        ", close " + std::to_string(close) + ")");
        // The first call's open is the boot's HUPCL at work, not the tool's.
        if (c.kind != "word" || c.bits != 8) continue;
        if (n > kMostWireChangesPerByte)
            failures.push_back(Label(i, c) + ": " + std::to_string(n) +
                               " line changes, want <= " + std::to_string(kMostWireChangesPerByte));
        // The bound on the total can miss an extra change when the open moved nothing: 0 for the
        // open and 19 for the call still make 19. Taking the open off shows 19 against 18.
        if (n - open > kMostChangesAfterOpenPerByte)
            failures.push_back(Label(i, c) + ": " + std::to_string(n - open) +
                               " line changes after the open, want <= " +
                               std::to_string(kMostChangesAfterOpenPerByte));
    }
    // The loop above skips all cases but 8-bit words, so without one it would find nothing to
    // fail.
    if (MostChangesPerByte(cases, segments) < 0)
        failures.push_back("no 8-bit word in the case table");
    return failures;
}

std::vector<std::string> CheckRefused(const std::vector<Case>& cases,
                                      const std::vector<Segment>& segments, const Report& report,
                                      std::vector<std::string>& notes) {
    std::vector<std::string> failures = CheckRun(cases, segments, report, notes);
    if (!failures.empty()) return failures;
    bool any = false;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (c.kind != "refused") continue;
        any = true;
        const Result& r = report.results.at(static_cast<int>(i + 1));
        // The port's name is part of the expected message, so the table's refused cases have to
        // run against kPort.
        std::string want = std::string("zarn: ") + kPort + " not available.";
        if (r.status != 1 || r.out != std::vector<std::string>{want})
            failures.push_back(Label(i, c) + ": exit " + std::to_string(r.status) + " '" +
                               Join(r.out) + "', want exit 1 '" + want + "'");
        // The holder's open may raise DTR; nothing else may move.
        for (const Change& change : segments[i].steps) {
            // A rise of DTR alone passes, while a fall of DTR fails, as does any move of the clock
            // or the strobe. One failure per case is enough, so the loop stops at the first.
            if (change.ClockMoved() || change.StrobeMoved() || (change.DataMoved() && !change.after.dtr)) {
                failures.push_back(Label(i, c) + ": the refused call moved the lines");
                break;
            }
        }
        notes.push_back(Label(i, c) + ": " + std::to_string(segments[i].steps.size()) +
                        " line changes while refused");
    }
    if (!any) failures.push_back("no refused call in the case table");
    return failures;
}

std::vector<std::string> CheckHupcl(const std::vector<Case>& cases,
                                    const std::vector<Segment>& segments, const Report& report,
                                    std::vector<std::string>& notes) {
    std::vector<std::string> failures = CheckRun(cases, segments, report, notes);
    if (!failures.empty()) return failures;
    bool shown = false, opened = false;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Segment& s = segments[i];
        if (c.kind == "stty") {
            shown = true;
            const Result& r = report.results.at(static_cast<int>(i + 1));
            bool cleared = false;
            // Whole words are compared, so "hupcl" without the minus does not count as cleared.
            // One match on any output line is enough.
            for (const std::string& line : r.out)
                for (const std::string& w : Words(line)) cleared = cleared || w == "-hupcl";
            if (r.status != 0 || !cleared)
                failures.push_back(Label(i, c) + ": stty shows no -hupcl: " + Join(r.out));
            // DTR is left out of this test: the kernel raises it at open, which shows whenever the
            // last word ended with the data low.
            for (const Change& change : s.steps) {
                if (change.ClockMoved() || change.StrobeMoved()) {
                    failures.push_back(Label(i, c) +
                                       ": stty's open and close moved the clock or strobe");
                    break;
                }
            }
        } else if (c.kind == "word") {
            // The last close left the clock high, so an open that raises it again was low.
            opened = true;
            if (!s.atMark.rts)
                failures.push_back(Label(i, c) + ": the clock was low after the last close");
            size_t from = FirstFallingClock(s);
            // A clock that is high at the mark has to fall before it can rise, so this fires only
            // when the clock started low. The test above tells that the last close dropped it,
            // this one that the open then made an edge a chain would take as a bit. When the clock
            // never falls, the loop covers the whole segment.
            for (size_t k = 0; k < from; ++k) {
                if (s.steps[k].RisingClock()) {
                    failures.push_back(Label(i, c) +
                                       ": the clock rises before the call's first bit");
                    break;
                }
            }
        }
    }
    if (!shown) failures.push_back("no stty row in the case table");
    if (!opened) failures.push_back("no word in the case table");
    return failures;
}

Check CheckNamed(const std::string& name) {
    if (name == "run") return CheckRun;
    if (name == "latch") return CheckLatch;
    if (name == "clock") return CheckClock;
    if (name == "changes") return CheckChanges;
    if (name == "refused") return CheckRefused;
    if (name == "hupcl") return CheckHupcl;
    // Callers have to test for null before calling. The tool's "figures" and "dump" are not checks
    // and end up here if asked for.
    return nullptr;
}

int MostChangesPerByte(const std::vector<Case>& cases, const std::vector<Segment>& segments,
                       bool afterOpen) {
    int most = -1;
    // Stops at the shorter list, because the tool's figures are computed without CheckRun having
    // matched the two.
    for (size_t i = 0; i < cases.size() && i < segments.size(); ++i) {
        if (cases[i].kind != "word" || cases[i].bits != 8) continue;
        int n = static_cast<int>(segments[i].steps.size());
        // When the clock never falls, the whole segment counts as the open and this leaves 0.
        if (afterOpen) n -= static_cast<int>(FirstFallingClock(segments[i]));
        if (n > most) most = n;
    }
    return most;
}

}  // namespace guest
