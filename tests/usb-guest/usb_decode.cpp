/*
 * Turns a guest boot's trace, report and case table into pass or fail lines and bench figures. The
 * three parsers produce cases, segments and a report that are matched by position: case i in the
 * table is segment i and report number i + 1. Each check first runs CheckRun and stops on its
 * failures, because the later loops index segments and results without looking whether they exist.
 * Word boundaries come from WordSpans, which the clock, transfer and figure code share, while the
 * latch check replays the line levels through the CD4094 model. FiguresOf runs without a check
 * before it and so does its own bounds tests.
 */
#include "usb_decode.h"

#include <stdio.h>

#include <algorithm>
#include <stdexcept>

#include "boot_text.h"
#include "case_table.h"
#include "cd4094.h"

namespace usb {
namespace {

// "zarn: data transmitted A5": at least two digits, no leading zeros beyond them.
std::string TransmittedReport(const std::vector<uint8_t>& word) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t byte : word) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    // Stops with two digits left: 00 0F gives "000F" and then "0F". An odd count can remain, as 02
    // 34 gives "234".
    size_t first = 0;
    while (first + 2 < hex.size() && hex[first] == '0') ++first;
    return "zarn: data transmitted " + hex.substr(first);
}

std::string Label(size_t index, const Case& c) {
    return bootlog::Label(index, c.name);
}

// True for the kinds that send their words through one open port, so the per-word bound applies to
// them and not the per-call one.
bool Held(const Case& c) {
    return c.kind == "held" || c.kind == "refused" || c.kind == "timed-held";
}

// Each word's transfers: from the break-off nearest before a break-on through that break-on.
// What comes before it is the kernel's open (which also lowers the break) and the settings.
struct Span {
    size_t first;
    size_t last;
};

std::vector<Span> WordSpans(const Segment& s) {
    std::vector<Span> spans;
    // The value s.steps.size() means that no break-off is pending; it is never below k, so a
    // break-on without a break-off before it opens no span.
    size_t off = s.steps.size();
    for (size_t k = 0; k < s.steps.size(); ++k) {
        // A later break-off replaces an earlier one, which drops the open's own. With six open
        // transfers (0 to 5, break-off at 1) and an 8-bit word from 6 to 24, the span is {6, 24}.
        if (BreakOff(s.steps[k])) off = k;
        if (BreakOn(s.steps[k]) && off < k) {
            spans.push_back(Span{off, k});
            off = s.steps.size();
        }
    }
    return spans;
}

bool InWord(const std::vector<Span>& spans, size_t k) {
    for (const Span& span : spans) {
        // Both ends belong to the word, the break-off as well as the break-on.
        if (k >= span.first && k <= span.last) return true;
    }
    return false;
}

// SET_MODEM_CTRL's high byte says which of its low byte's lines it sets; SET_DATA carries
// the break.
bool ReadTransfer(const std::string& line, Transfer& t) {
    // Returns false for a line that is no control transfer. A line that is one but lacks a
    // readable request and value throws, so a changed trace format cannot pass for an idle
    // adapter.
    size_t at = line.find("usb_serial_handle_control");
    if (at == std::string::npos) return false;
    at = line.find("got control ", at);
    if (at == std::string::npos ||
        sscanf(line.c_str() + at, "got control %x, value %x", &t.request, &t.value) != 2)
        throw std::runtime_error("unreadable trace line: " + line);
    if (t.request == kSetModemCtrl) {
        // Lines outside the mask keep the level t.after came in with, so the caller must hand in
        // the levels of the transfer before. Value 0x202 raises RTS and leaves DTR alone; 0x002
        // has no mask bit and changes nothing.
        if (t.value & 0x100) t.after.dtr = (t.value & 0x01) != 0;
        if (t.value & 0x200) t.after.rts = (t.value & 0x02) != 0;
    } else if (t.request == kSetData) {
        t.after.brk = (t.value & kBreakBit) != 0;
    }
    return true;
}

// Takes the first line that parses and gives -1 when there is none, a value usb_check refuses as a
// missing timing.
double NsPerWord(const bootlog::Result& result) {
    for (const std::string& line : result.out) {
        double ns = 0;
        if (sscanf(line.c_str(), "ns_per_word %lf", &ns) == 1) return ns;
    }
    return -1;
}

}  // namespace

std::vector<Case> ParseCases(const std::string& text) {
    std::vector<Case> cases;
    for (const bootlog::CaseRow& row : bootlog::ParseCaseRows(
             text, {"first", "call", "held", "refused", "timed-calls", "timed-held"})) {
        Case c;
        c.kind = row.kind;
        c.name = row.name;
        c.registers = row.registers;
        c.bits = row.bits;
        // The model shifts through whole 8-bit registers, so two registers need exactly 16 bits;
        // 12 would be rejected.
        if (c.bits != 8 * c.registers) {
            throw std::runtime_error("case " + c.name + ": bits must fill its registers");
        }
        c.values = row.values;
        for (const std::string& value : c.values) {
            c.words.push_back(bootlog::WordBytes(value, static_cast<size_t>(c.bits + 7) / 8));
        }
        // A case with a single value lets WordOf repeat it for every n, which the timed cases
        // depend on for their 16 words.
        if (!Held(c) && c.values.size() != 1) throw std::runtime_error("case " + c.name + " takes one value");
        if (c.kind == "timed-held" && c.values.size() != 1) throw std::runtime_error("case " + c.name + " takes one value");
        // CheckRefused looks at the gap between the first word and the second, so there have to be
        // two.
        if (c.kind == "refused" && c.values.size() != 2) throw std::runtime_error("case " + c.name + " takes two values");
        cases.push_back(std::move(c));
    }
    return cases;
}

// Timed cases hold one value but send it kTimedWords times, so the size of c.words is not their
// word count.
int WordsOf(const Case& c) {
    return c.kind == "timed-calls" || c.kind == "timed-held" ? kTimedWords
                                                             : static_cast<int>(c.words.size());
}

// n counts from 0 and is ignored when the case has one word. Otherwise an n past the end throws
// from at(). The result refers into c and must not outlive it.
const std::vector<uint8_t>& WordOf(const Case& c, int n) {
    return c.words.size() == 1 ? c.words[0] : c.words.at(static_cast<size_t>(n));
}

// Looks at the request and not at a change of level, so a SET_DATA that finds the break already
// off counts too, as the kernel's open can send.
bool BreakOff(const Transfer& t) {
    return t.request == kSetData && (t.value & kBreakBit) == 0;
}

bool BreakOn(const Transfer& t) {
    return t.request == kSetData && (t.value & kBreakBit) != 0;
}

std::vector<Segment> DecodeTrace(const std::string& trace) {
    return bootlog::SegmentsOf(trace, ReadTransfer);
}

Report ParseReport(const std::string& log) {
    Report report;
    // Fills the shared base part first; the loop then goes over the same log again for the two
    // line kinds that belong to the second opener.
    static_cast<bootlog::Report&>(report) = bootlog::ParseReport(log);
    for (const std::string& line : bootlog::SplitLines(log)) {
        int n = 0;
        std::string text;
        if (bootlog::NumberedLine(line, "second", n, text)) {
            // The map entry appears with the first "second" or "serr" line for a case. With "serr"
            // lines alone the status stays -1.
            report.second[n].status = bootlog::StatusOf(text);
        } else if (bootlog::NumberedLine(line, "serr", n, text)) {
            report.second[n].err.push_back(text);
        }
    }
    return report;
}

std::vector<std::vector<uint8_t>> LatchedWords(const Segment& segment, int registers) {
    sim::Cd4094Chain chain(registers);
    // Puts the chain on the levels held at the mark, so the first transfer is judged against
    // those. DTR is the data, RTS the clock and the break the strobe.
    chain.Drive(segment.atMark.dtr, segment.atMark.rts, segment.atMark.brk);
    std::vector<std::vector<uint8_t>> words;
    for (const Transfer& t : segment.steps) {
        chain.Drive(t.after.dtr, t.after.rts, t.after.brk);
        // The chain has already been driven with this transfer, so the outputs read below are
        // those after the strobe rose.
        if (!t.RisingStrobe()) continue;
        std::vector<uint8_t> word(static_cast<size_t>(registers));
        // Register 0 goes into the last byte: for 0xBEEF on two registers, register 1 gives
        // word[0] = BE and register 0 gives word[1] = EF.
        for (int r = 0; r < registers; ++r) word[word.size() - 1 - static_cast<size_t>(r)] = chain.OutputsOf(r);
        words.push_back(word);
    }
    return words;
}

std::vector<int> TransfersPerHeldWord(const Segment& segment) {
    std::vector<int> counts;
    for (const Span& span : WordSpans(segment)) {
        // Both ends count: a break-off, 16 modem-control requests, a status read and a break-on
        // make 19 for 8 bits.
        counts.push_back(static_cast<int>(span.last - span.first + 1));
    }
    return counts;
}

std::vector<std::string> CheckRun(const std::vector<Case>& cases,
                                  const std::vector<Segment>& segments, const Report& report,
                                  std::vector<std::string>&) {
    std::vector<std::string> failures = bootlog::CheckMarks(cases, segments, report);
    for (size_t i = 0; i < cases.size(); ++i) {
        auto found = report.results.find(static_cast<int>(i + 1));
        // Adds only nonzero exits of cases that were seen. A case without a result is passed over
        // here, as there is no status to judge.
        if (found != report.results.end() && found->second.seen && found->second.status != 0) {
            std::string err = found->second.err.empty() ? "" : ": " + found->second.err[0];
            failures.push_back(Label(i, cases[i]) + " exited " +
                               std::to_string(found->second.status) + err);
        }
    }
    return failures;
}

std::vector<std::string> CheckLatch(const std::vector<Case>& cases,
                                    const std::vector<Segment>& segments, const Report& report,
                                    std::vector<std::string>& notes) {
    std::vector<std::string> failures = CheckRun(cases, segments, report, notes);
    // The loop below uses segments[i] and results.at(i + 1) for each case, which holds only once
    // the marks and results agree with the table. This is also why one failed case fails every
    // check.
    if (!failures.empty()) return failures;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::vector<std::vector<uint8_t>> latched = LatchedWords(segments[i], c.registers);
        const int words = WordsOf(c);
        // With a different count the n-th strobe need not belong to the n-th word, and indexing
        // could run past the end, so the words are not compared.
        if (static_cast<int>(latched.size()) != words) {
            failures.push_back(Label(i, c) + ": " + std::to_string(latched.size()) +
                               " strobes for " + std::to_string(words) + " words");
            continue;
        }
        for (int n = 0; n < words; ++n) {
            // The prefix "zarn: data transmitted " is 23 characters long, so substr(23) leaves the
            // bare hex digits. Changing the prefix means changing this number.
            if (latched[static_cast<size_t>(n)] != WordOf(c, n))
                failures.push_back(Label(i, c) + ": word " + std::to_string(n + 1) +
                                   " latched as " + TransmittedReport(latched[static_cast<size_t>(n)]).substr(23) +
                                   ", not " + TransmittedReport(WordOf(c, n)).substr(23));
        }
        // A timed case prints its ns_per_word line in place of one report per word, so there is no
        // text to compare.
        if (c.kind == "timed-calls" || c.kind == "timed-held") continue;
        const std::vector<std::string>& out = report.results.at(static_cast<int>(i + 1)).out;
        std::vector<std::string> expected;
        for (int n = 0; n < words; ++n) expected.push_back(TransmittedReport(WordOf(c, n)));
        // Compares the whole output, so a missing, extra or reordered line fails as well; the
        // message quotes just the first line of each side.
        if (out != expected)
            failures.push_back(Label(i, c) + ": the reports read '" +
                               (out.empty() ? std::string() : out[0]) + "'..., not '" +
                               expected[0] + "'...");
    }
    notes.push_back(std::to_string(cases.size()) + " cases latched");
    return failures;
}

std::vector<std::string> CheckClock(const std::vector<Case>& cases,
                                    const std::vector<Segment>& segments, const Report& report,
                                    std::vector<std::string>& notes) {
    std::vector<std::string> failures = CheckRun(cases, segments, report, notes);
    if (!failures.empty()) return failures;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Segment& s = segments[i];
        // The first call's open raises the clock the boot left low; later opens find it high.
        const std::vector<Span> words = WordSpans(s);
        // The predicate picks the transfers to judge: in the first case those inside a word,
        // elsewhere all of them. The expected number of clocks covers the whole case, so two
        // 16-bit words need 32 and a timed case of 8 bits needs 128.
        bootlog::CheckClockRules(
            s, [&](size_t k) { return c.kind != "first" || InWord(words, k); },
            c.bits * WordsOf(c), Label(i, c), "transfer", failures);
    }
    return failures;
}

std::vector<std::string> CheckTransfers(const std::vector<Case>& cases,
                                        const std::vector<Segment>& segments,
                                        const Report& report, std::vector<std::string>& notes) {
    std::vector<std::string> failures = CheckRun(cases, segments, report, notes);
    if (!failures.empty()) return failures;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Segment& s = segments[i];
        const int total = static_cast<int>(s.steps.size());
        // Two modem-control requests a bit; around them a call's open, line read, strobe
        // and close, a held word's strobe alone.
        const int callBound = 2 * c.bits + 10;
        // For 8 bits this is 19: 16 requests plus the break-off, the status read and the break-on.
        // The call bound of 26 adds six transfers for the open and one for the close.
        const int heldBound = 2 * c.bits + 3;
        if (c.kind == "call" || c.kind == "timed-calls") {
            // A timed case gives the average rounded down: 16 calls of 26 transfers make 416, and
            // 416 / 16 is 26.
            const int perCall = c.kind == "call" ? total : total / kTimedWords;
            notes.push_back(Label(i, c) + ": " + std::to_string(perCall) + " transfers a call");
            if (perCall > callBound)
                failures.push_back(Label(i, c) + ": " + std::to_string(perCall) +
                                   " transfers a setcom call, more than " +
                                   std::to_string(callBound));
        }
        if (Held(c)) {
            std::vector<int> words = TransfersPerHeldWord(s);
            // max_element on an empty vector returns end(), which must not be dereferenced, hence
            // the separate zero.
            const int most = words.empty() ? 0 : *std::max_element(words.begin(), words.end());
            notes.push_back(Label(i, c) + ": " + std::to_string(total) + " transfers for " +
                            std::to_string(WordsOf(c)) + " words, at most " +
                            std::to_string(most) + " a word");
            if (most > heldBound)
                failures.push_back(Label(i, c) + ": " + std::to_string(most) +
                                   " transfers for a word on a held port, more than " +
                                   std::to_string(heldBound));
        }
        // A word's own modem-control requests: each one moves a line, none is wasted.
        const std::vector<Span> words = WordSpans(s);
        // Runs for each kind of case, the first included. The open's raise lies outside the spans
        // and may find both lines already high, so it is not judged.
        for (size_t k = 0; k < s.steps.size(); ++k) {
            const Transfer& t = s.steps[k];
            if (InWord(words, k) && t.request == kSetModemCtrl && !t.DataMoved() && !t.ClockMoved())
                failures.push_back(Label(i, c) + ", transfer " + std::to_string(k + 1) +
                                   ": a modem-control request that moves no line");
        }
    }
    return failures;
}

std::vector<std::string> CheckRefused(const std::vector<Case>& cases,
                                      const std::vector<Segment>& segments, const Report& report,
                                      std::vector<std::string>& notes) {
    std::vector<std::string> failures = CheckRun(cases, segments, report, notes);
    if (!failures.empty()) return failures;
    int checked = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (c.kind != "refused") continue;
        ++checked;
        auto found = report.second.find(static_cast<int>(i + 1));
        // Without an entry the default stands in, with status -1 and no messages, so a second
        // opener that never reported fails both tests below.
        const SecondOpener second = found == report.second.end() ? SecondOpener() : found->second;
        if (second.status != 1)
            failures.push_back(Label(i, c) + ": the second opener exited " +
                               std::to_string(second.status) + ", not 1");
        bool inUse = false;
        for (const std::string& line : second.err) {
            inUse = inUse || line.find("in use by another program") != std::string::npos;
        }
        if (!inUse)
            failures.push_back(Label(i, c) + ": the second opener was not told the port is in use" +
                               (second.err.empty() ? "" : ": " + second.err[0]));
        // Between the holder's first word and its second, only the second opener could reach
        // the adapter.
        const Segment& s = segments[i];
        // Stops at the first word's break-on; the open's break-off comes earlier and cannot end
        // the count below.
        size_t k = 0;
        while (k < s.steps.size() && !BreakOn(s.steps[k])) ++k;
        int between = 0;
        // Starts after that break-on and counts up to the next break-off. On a quiet port the two
        // are neighbours and the count is 0. An open that begins with a reset counts at least 1
        // before its own break-off ends the loop.
        for (++k; k < s.steps.size() && !BreakOff(s.steps[k]); ++k) ++between;
        if (between != 0)
            failures.push_back(Label(i, c) + ": " + std::to_string(between) +
                               " transfers reached the adapter while it was held");
    }
    // Without this a table that has no refused row would pass with nothing checked.
    if (checked == 0) failures.push_back("no refused case in the table");
    return failures;
}

// Matches the exact name; a caller must test for null before calling the result.
Check CheckNamed(const std::string& name) {
    if (name == "run") return CheckRun;
    if (name == "latch") return CheckLatch;
    if (name == "clock") return CheckClock;
    if (name == "transfers") return CheckTransfers;
    if (name == "refused") return CheckRefused;
    return nullptr;
}

Figures FiguresOf(const std::vector<Case>& cases, const std::vector<Segment>& segments,
                  const Report& report) {
    Figures f;
    // Nothing has compared the table with the trace at this point, so the loop stops at the
    // shorter of the two.
    for (size_t i = 0; i < cases.size() && i < segments.size(); ++i) {
        const Case& c = cases[i];
        if (c.registers != 1) continue;
        const Segment& s = segments[i];
        // The figure is the worst case, not an average. A "first" case is left out because its
        // kind is not "call".
        if (c.kind == "call") f.callTransfers = std::max(f.callTransfers, static_cast<int>(s.steps.size()));
        if (Held(c)) {
            // Refused and timed-held cases count here too, since Held covers them.
            for (int n : TransfersPerHeldWord(s)) f.heldTransfers = std::max(f.heldTransfers, n);
        }
        auto result = report.results.find(static_cast<int>(i + 1));
        // A missing result leaves the time at -1, and the transfer counts gathered above still
        // stand.
        if (result == report.results.end()) continue;
        if (c.kind == "timed-calls") f.callNs = NsPerWord(result->second);
        if (c.kind == "timed-held") f.heldNs = NsPerWord(result->second);
    }
    return f;
}

}  // namespace usb
