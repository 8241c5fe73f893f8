#include "guest_decode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <stdexcept>

#include "cd4094.h"

namespace guest {

namespace {

const char kPort[] = "/dev/ttyS0";
// An 8-bit word on the wire: the kernel's own raise of DTR at open, then the call's changes
// from its first clock-low through its close (the library's 18 less its break clear, which the
// last close did already, plus the driver's own break clear at this close).
const int kMostWireChangesPerByte = 19;
const int kMostChangesAfterOpenPerByte = 18;

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

int Number(const std::string& text, int lowest, int highest, const std::string& what) {
    char* end = nullptr;
    long n = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || n < lowest || n > highest)
        throw std::runtime_error("bad " + what + " '" + text + "'");
    return static_cast<int>(n);
}

std::string Hex(uint32_t word) {
    char text[16];
    snprintf(text, sizeof text, "%02X", word);
    return text;
}

std::string Label(size_t index, const Case& c) {
    return "case " + std::to_string(index + 1) + " " + c.name;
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
    return kept >= 32 ? c.value : c.value & ((1u << kept) - 1);
}

// The call's own shifting starts where it first lowers the clock; before that is the open.
size_t FirstFallingClock(const Segment& s) {
    for (size_t k = 0; k < s.changes.size(); ++k)
        if (s.changes[k].FallingClock()) return k;
    return s.changes.size();
}

std::string Join(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += (all.empty() ? "" : " | ") + line;
    return all;
}

}  // namespace

std::vector<Case> ParseCases(const std::string& text) {
    std::vector<Case> cases;
    for (const std::string& line : SplitLines(text)) {
        std::vector<std::string> w = Words(line);
        if (w.empty() || w[0][0] == '#') continue;
        if (w.size() != 5) throw std::runtime_error("case row needs 5 columns: " + line);
        Case c;
        c.kind = w[0];
        c.name = w[1];
        if (c.kind != "first" && c.kind != "word" && c.kind != "refused" && c.kind != "stty" &&
            c.kind != "speed0")
            throw std::runtime_error("unknown kind in: " + line);
        c.registers = Number(w[2], 1, 4, "register count");
        c.bits = w[3] == "-" ? 8 : Number(w[3], 1, 32, "bit count");
        char* end = nullptr;
        unsigned long value = strtoul(w[4].c_str(), &end, 0);
        if (*end != '\0' || value > 0xFFFFFFFFul) throw std::runtime_error("bad value in: " + line);
        c.value = static_cast<uint32_t>(value);
        cases.push_back(c);
    }
    return cases;
}

std::vector<Segment> DecodeTrace(const std::string& trace) {
    std::vector<Segment> segments;
    Lines now;
    for (const std::string& line : SplitLines(trace)) {
        size_t at = line.find("serial_write");
        if (at == std::string::npos) continue;
        at = line.find("addr ", at);
        unsigned offset = 0, value = 0;
        if (at == std::string::npos ||
            sscanf(line.c_str() + at, "addr %x val %x", &offset, &value) != 2)
            throw std::runtime_error("unreadable trace line: " + line);

        Lines next = now;
        if (offset == 7) {
            segments.push_back(Segment{static_cast<int>(value), now, {}});
            continue;
        } else if (offset == 4) {
            // In loopback the 16550 holds its modem outputs inactive.
            bool loop = (value & 0x10) != 0;
            next.dtr = !loop && (value & 0x01) != 0;
            next.rts = !loop && (value & 0x02) != 0;
        } else if (offset == 3) {
            next.brk = (value & 0x40) != 0;
        } else {
            continue;
        }
        if (next.dtr == now.dtr && next.rts == now.rts && next.brk == now.brk) continue;
        if (!segments.empty()) segments.back().changes.push_back(Change{now, next});
        now = next;
    }
    return segments;
}

Report ParseReport(const std::string& log) {
    Report report;
    for (const std::string& line : SplitLines(log)) {
        std::vector<std::string> w = Words(line);
        if (w.size() >= 2 && w[0] == "guest" && w[1] == "done") {
            report.done = true;
        } else if (w.size() == 4 && w[0] == "case" && w[3].compare(0, 3, "rc=") == 0) {
            Result& r = report.results[atoi(w[1].c_str())];
            r.seen = true;
            r.status = atoi(w[3].c_str() + 3);
        } else if (w.size() >= 2 && (w[0] == "out" || w[0] == "err")) {
            // "out N TEXT": TEXT keeps its own spacing.
            size_t start = line.find(' ', line.find(' ') + 1);
            std::string text = start == std::string::npos ? "" : line.substr(start + 1);
            if (text.empty()) continue;
            Result& r = report.results[atoi(w[1].c_str())];
            (w[0] == "out" ? r.out : r.err).push_back(text);
        }
    }
    return report;
}

uint32_t LatchedAfter(const Segment& segment, int registers) {
    sim::Cd4094Chain chain(registers);
    // A cleared chain shifts its zeros in place if the clock already stands high.
    chain.Drive(false, segment.atMark.rts, segment.atMark.brk);
    for (const Change& c : segment.changes) chain.Drive(c.after.dtr, c.after.rts, c.after.brk);
    return chain.Outputs();
}

std::vector<std::string> CheckRun(const std::vector<Case>& cases,
                                  const std::vector<Segment>& segments, const Report& report,
                                  std::vector<std::string>& notes) {
    std::vector<std::string> failures;
    if (cases.empty()) failures.push_back("the case table is empty");
    if (!report.done) failures.push_back("the guest did not finish its cases");
    if (segments.size() != cases.size())
        failures.push_back("the trace has " + std::to_string(segments.size()) + " case marks for " +
                           std::to_string(cases.size()) + " cases");
    for (size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].mark != static_cast<int>(i + 1))
            failures.push_back("case mark " + std::to_string(i + 1) + " reads " +
                               std::to_string(segments[i].mark));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        auto r = report.results.find(static_cast<int>(i + 1));
        if (r == report.results.end() || !r->second.seen)
            failures.push_back(Label(i, cases[i]) + ": no result from the guest");
        else if (!r->second.err.empty())
            notes.push_back(Label(i, cases[i]) + " stderr: " + Join(r->second.err));
    }
    return failures;
}

std::vector<std::string> CheckLatch(const std::vector<Case>& cases,
                                    const std::vector<Segment>& segments, const Report& report,
                                    std::vector<std::string>& notes) {
    std::vector<std::string> failures = CheckRun(cases, segments, report, notes);
    if (!failures.empty()) return failures;
    bool any = false;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (!Latches(c)) continue;
        any = true;
        const Segment& s = segments[i];
        const Result& r = report.results.at(static_cast<int>(i + 1));
        uint32_t latched = LatchedAfter(s, c.registers);
        notes.push_back(Label(i, c) + ": latched " + Hex(latched) + ", want " + Hex(Expected(c)));
        if (latched != Expected(c))
            failures.push_back(Label(i, c) + ": latched " + Hex(latched) + ", want " +
                               Hex(Expected(c)));

        // The outputs move once: one strobe, and no shifting under it.
        int strobes = 0;
        for (const Change& change : s.changes) {
            if (change.Brk() && change.after.brk) ++strobes;
            if (change.RisingClock() && (change.before.brk || change.after.brk)) {
                failures.push_back(Label(i, c) + ": the clock rises while the strobe is high");
                break;
            }
        }
        if (strobes != 1)
            failures.push_back(Label(i, c) + ": " + std::to_string(strobes) + " strobes, want 1");
        // Else the case proves nothing about a port that starts at speed 0.
        if (c.kind == "speed0" &&
            (s.changes.empty() || !s.changes[0].FallingClock() || s.changes[0].after.dtr))
            failures.push_back(Label(i, c) + ": speed 0 did not drop DTR and RTS first");

        std::string want = "zarn: data transmitted " + Hex(c.value);
        if (r.status != 0 || r.out != std::vector<std::string>{want})
            failures.push_back(Label(i, c) + ": exit " + std::to_string(r.status) + " '" +
                               Join(r.out) + "', want exit 0 '" + want + "'");
    }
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
        if (!Shifts(c)) continue;
        const Segment& s = segments[i];
        size_t from = FirstFallingClock(s);
        if (from == s.changes.size()) {
            failures.push_back(Label(i, c) + ": the clock never falls");
            continue;
        }
        int rising = 0;
        for (size_t k = from; k < s.changes.size(); ++k) {
            const Change& change = s.changes[k];
            if (!change.RisingClock()) continue;
            ++rising;
            if (change.Dtr())
                failures.push_back(Label(i, c) + ": line change " + std::to_string(k + 1) +
                                   " moves the data with the rising clock");
        }
        if (rising != c.bits)
            failures.push_back(Label(i, c) + ": " + std::to_string(rising) + " rising clocks for " +
                               std::to_string(c.bits) + " bits");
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
        int n = static_cast<int>(s.changes.size());
        // Split as the kernel's open (before the first clock-low) and close (after the strobe).
        int open = static_cast<int>(FirstFallingClock(s)), close = 0;
        for (size_t k = s.changes.size();
             k-- > 0 && !(s.changes[k].Brk() && s.changes[k].after.brk);)
            ++close;
        notes.push_back(Label(i, c) + ": " + std::to_string(n) + " line changes for " +
                        std::to_string(c.bits) + " bits (open " + std::to_string(open) +
                        ", close " + std::to_string(close) + ")");
        // The first call's open is the boot's HUPCL at work, not the tool's.
        if (c.kind != "word" || c.bits != 8) continue;
        if (n > kMostWireChangesPerByte)
            failures.push_back(Label(i, c) + ": " + std::to_string(n) +
                               " line changes, want <= " + std::to_string(kMostWireChangesPerByte));
        if (n - open > kMostChangesAfterOpenPerByte)
            failures.push_back(Label(i, c) + ": " + std::to_string(n - open) +
                               " line changes after the open, want <= " +
                               std::to_string(kMostChangesAfterOpenPerByte));
    }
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
        std::string want = std::string("zarn: ") + kPort + " not available.";
        if (r.status != 1 || r.out != std::vector<std::string>{want})
            failures.push_back(Label(i, c) + ": exit " + std::to_string(r.status) + " '" +
                               Join(r.out) + "', want exit 1 '" + want + "'");
        // The holder's open may raise DTR; nothing else may move.
        for (const Change& change : segments[i].changes) {
            if (change.Rts() || change.Brk() || (change.Dtr() && !change.after.dtr)) {
                failures.push_back(Label(i, c) + ": the refused call moved the lines");
                break;
            }
        }
        notes.push_back(Label(i, c) + ": " + std::to_string(segments[i].changes.size()) +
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
            for (const std::string& line : r.out)
                for (const std::string& w : Words(line)) cleared = cleared || w == "-hupcl";
            if (r.status != 0 || !cleared)
                failures.push_back(Label(i, c) + ": stty shows no -hupcl: " + Join(r.out));
            for (const Change& change : s.changes) {
                if (change.Rts() || change.Brk()) {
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
            for (size_t k = 0; k < from; ++k) {
                if (s.changes[k].RisingClock()) {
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
    return nullptr;
}

int MostChangesPerByte(const std::vector<Case>& cases, const std::vector<Segment>& segments,
                       bool afterOpen) {
    int most = -1;
    for (size_t i = 0; i < cases.size() && i < segments.size(); ++i) {
        if (cases[i].kind != "word" || cases[i].bits != 8) continue;
        int n = static_cast<int>(segments[i].changes.size());
        if (afterOpen) n -= static_cast<int>(FirstFallingClock(segments[i]));
        if (n > most) most = n;
    }
    return most;
}

}  // namespace guest
