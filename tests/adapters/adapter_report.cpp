#include "adapter_report.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "boot_text.h"
#include "case_table.h"
#include "cd4094.h"

namespace adapters {

namespace {

using bootlog::After;
using bootlog::Join;
using bootlog::Words;
using Failures = std::vector<std::string>;

const char kPort[] = "/dev/ttyUSB0";
const int kBits = 8;

// What each chip's run must show: the driver sysfs names, how the strobe rises (a held
// break, or the NUL byte of a simulated one), and whether the bit-bang driver takes it, or
// the reason it refuses it with.
struct Expectation {
    const char* chip;
    const char* driver;
    const char* strobeCause;
    const char* bitbangRefusal;  // null: the chip has bit-bang mode
};
const char kNotFtdi[] = "not an FTDI chip";
const Expectation kExpected[] = {
    {"ch341", "ch341-uart", "break", kNotFtdi},
    {"ch340-nobreak", "ch341-uart", "txd", kNotFtdi},
    {"cp2102", "cp210x", "break", kNotFtdi},
    {"pl2303", "pl2303", "break", kNotFtdi},
    {"ft232r", "ftdi_sio", "break", nullptr},
    {"ft232am", "ftdi_sio", "break", "no bit-bang mode"},
};

// A state the chip clocks out lasts this long at least: what takes the time is an RS-232
// transceiver's swing through the series resistors, a few microseconds, not the CD4094
// (0.2 us of data before the clock at 5 V).
const int64_t kShortestPinStateMicros = 5;
// A word on a held chip: its one bulk transfer, and the read of the pins once it is out.
const int kBitbangTransfersPerWord = 2;

const Expectation* ExpectationOf(const std::string& chip) {
    for (const Expectation& e : kExpected)
        if (chip == e.chip) return &e;
    return nullptr;
}

std::string Hex(uint32_t word) {
    char text[16];
    snprintf(text, sizeof text, "%02X", word);
    return text;
}

bool Mentions(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// What the tool reports for a word it sent, whatever happened on the port after.
std::string Transmitted(uint32_t value) {
    return "zarn: data transmitted " + Hex(value);
}

std::string NotAvailable() {
    return std::string("zarn: ") + kPort + " not available.";
}

// A run of a program ended with `status`, having written `out`, a line.
bool Ended(const Result& r, int status, const std::string& out) {
    return r.status == status && r.out == std::vector<std::string>{out};
}

void ExpectEnd(const std::string& who, const Result& r, int status, const std::string& out,
               std::vector<std::string>& failures) {
    if (!Ended(r, status, out))
        failures.push_back(who + ": exit " + std::to_string(r.status) + " '" + Join(r.out) +
                           "', want exit " + std::to_string(status) + " '" + out + "'");
}

const Segment* SegmentOf(const ChipRun& run, int mark) {
    for (const Segment& s : run.segments)
        if (s.mark == mark) return &s;
    return nullptr;
}

// The segment's events as the port's steps, index for index, for the CD4094's rules.
bootlog::Segment LineSteps(const Segment& s) {
    bootlog::Segment steps;
    steps.mark = s.mark;
    steps.steps.assign(s.events.begin(), s.events.end());
    return steps;
}

size_t FirstFallingClock(const Segment& s) {
    return bootlog::FirstFallingClock(LineSteps(s));
}

// The USB transfers of a segment, and the times of its first and last.
struct Transfers {
    int count = 0;
    int bulk = 0;
    int64_t first = -1, last = -1;
};

Transfers TransfersOf(const Segment& s) {
    Transfers t;
    for (const ModelEvent& event : s.events) {
        if (!event.Transfer()) continue;
        ++t.count;
        t.bulk += event.kind == "bulk";
        if (t.first < 0) t.first = event.micros;
        t.last = event.micros;
    }
    return t;
}

bool Shifts(const Row& r) {
    return r.kind == "first" || r.kind == "word";
}

bool Bitbang(const Row& r) {
    return r.kind.compare(0, 8, "bitbang-") == 0 || r.kind == "bitbang";
}

// A word of the bit-bang holder, on a chip that takes it.
bool BitbangWord(const Row& r, const Expectation& e) {
    return e.bitbangRefusal == nullptr &&
           (r.kind == "bitbang-open" || r.kind == "bitbang" || r.kind == "bitbang-once");
}

bool TakesBitbang(const Expectation& e) {
    return e.bitbangRefusal == nullptr;
}

// One row as a chip ran it, for the checks, which go row by row.
struct RowRun {
    const Row& row;
    const Expectation& chip;
    std::string label;
    const Result& result;
    Result holder;           // the holder's or the second opener's, if the row had one
    const Segment& during;   // from the row's mark to the next
    uint32_t outputsBefore;  // as the replayed chain had them at the row's mark
    uint32_t outputsAfter;   // at the next mark
};

// The run's checks on top of CheckBound: once it holds, `check` sees every row and says
// whether the row was one it is for; `none`, when given, fails a table without any.
Failures EachRow(const std::vector<Row>& rows, const ChipRun& run, std::vector<std::string>& notes,
                 const char* none, const std::function<bool(const RowRun&, Failures&)>& check) {
    Failures failures = CheckBound(rows, run, notes);
    if (!failures.empty()) return failures;
    const Expectation& chip = *ExpectationOf(run.name);
    bool any = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        const int n = static_cast<int>(i + 1);
        auto holder = run.holders.find(n);
        // CheckBound has seen a result for every row and a mark before each and after the last.
        const RowRun r{rows[i],
                       chip,
                       bootlog::Label(i, rows[i].name),
                       run.results.at(n),
                       holder == run.holders.end() ? Result() : holder->second,
                       run.segments[i],
                       run.segments[i].replayedAtMark,
                       run.segments[i + 1].replayedAtMark};
        any = check(r, failures) || any;
    }
    if (none != nullptr && !any) failures.push_back(none);
    return failures;
}

void ExpectHeld(const RowRun& r, Failures& failures) {
    if (r.outputsAfter != r.outputsBefore)
        failures.push_back(r.label + ": the outputs moved from " + Hex(r.outputsBefore) + " to " +
                           Hex(r.outputsAfter));
}

void ExpectLatched(const RowRun& r, const char* whose, Failures& failures) {
    if (r.outputsAfter != r.row.value)
        failures.push_back(r.label + ": latched " + Hex(r.outputsAfter) + ", want " + whose +
                           Hex(r.row.value));
}

void ExpectNoTransfer(const RowRun& r, const char* when, Failures& failures) {
    const int transfers = TransfersOf(r.during).count;
    if (transfers != 0)
        failures.push_back(r.label + ": " + std::to_string(transfers) + " USB transfers " + when);
}

// A bit-bang word's pin states each last long enough for the register to follow.
void CheckPinStates(const RowRun& r, std::vector<std::string>& notes, Failures& failures) {
    int64_t last = -1, shortest = -1;
    for (const ModelEvent& event : r.during.events) {
        if (event.Cause() != "pins") continue;
        if (last >= 0 && (shortest < 0 || event.micros - last < shortest))
            shortest = event.micros - last;
        last = event.micros;
    }
    notes.push_back(r.label + ": the shortest pin state lasts " + std::to_string(shortest) + " us");
    if (shortest < kShortestPinStateMicros)
        failures.push_back(r.label + ": a pin state of " + std::to_string(shortest) +
                           " us, want at least " + std::to_string(kShortestPinStateMicros));
}

// While the holder keeps the chip its tty is gone (ftdi_sio let go of it): a second opener of
// either driver finds no port, and nothing reaches the chip.
void RefusedWhileBitbang(const RowRun& r, Failures& failures) {
    ExpectEnd(r.label + ": the unprivileged opener", r.result, 1, NotAvailable(), failures);
    if (!Mentions(r.result.err, "no such serial device"))
        failures.push_back(r.label + ": the unprivileged opener does not say there is no such " +
                           "serial device: " + Join(r.result.err));
    if (r.holder.status != 1 || !Mentions(r.holder.err, "no such serial device"))
        failures.push_back(r.label +
                           ": the second bit-bang opener was not refused for want of "
                           "the port");
    ExpectNoTransfer(r, "while the holder keeps the chip", failures);
    ExpectHeld(r, failures);
}

}  // namespace

std::vector<Row> ParseRows(const std::string& text) {
    std::vector<Row> rows;
    for (const std::string& line : bootlog::SplitLines(text)) {
        std::vector<std::string> w = Words(line);
        if (w.empty() || w[0][0] == '#') continue;
        if (w.size() != 3) throw std::runtime_error("case row needs 3 columns: " + line);
        static const char* const kKinds[] = {
            "first",         "word",         "refused",     "gone",
            "replug",        "bitbang-open", "bitbang",     "bitbang-refused",
            "bitbang-close", "bitbang-once", "bitbang-gone"};
        if (std::find(std::begin(kKinds), std::end(kKinds), w[0]) == std::end(kKinds))
            throw std::runtime_error("unknown kind in: " + line);
        rows.push_back(Row{w[0], w[1], bootlog::WordBytes(w[2], 1)[0]});
    }
    return rows;
}

namespace {

// A model's log line "usb CHIP MICROS KIND WORDS...", with the levels it leaves in `now`, and
// every change driven through the chip's replayed `chain`.
void ReadModelLine(const std::string& line, const std::vector<std::string>& w, ChipRun& run,
                   bootlog::Lines& now, sim::Cd4094Chain& chain) {
    ModelEvent e;
    e.micros = atoll(w[2].c_str());
    e.kind = w[3];
    e.words.assign(w.begin() + 4, w.end());
    e.text = After(line, 4);
    e.before = now;
    e.after = now;
    if (e.kind == "lines" && e.words.size() >= 5) {
        e.after = bootlog::Lines{e.words[0] == "1", e.words[1] == "1", e.words[2] == "1"};
        e.outputs = static_cast<uint32_t>(strtoul(e.words[3].c_str(), nullptr, 16));
        now = e.after;
        chain.Drive(now.dtr, now.rts, now.brk);
    }
    if (e.kind == "mark" && e.words.size() >= 3) {
        Segment s;
        s.mark = atoi(e.words[0].c_str());
        s.outputsAtMark = static_cast<uint32_t>(strtoul(e.words[2].c_str(), nullptr, 16));
        s.replayedAtMark = chain.Outputs();
        run.segments.push_back(s);
    } else if (!run.segments.empty()) {
        run.segments.back().events.push_back(e);
    }
}

// "case N NAME rc=S" or "holder N rc=S", and "out", "err", "hout", "herr N TEXT": a line of
// the row's result or its holder's. False for any other line.
bool ReadResultLine(const std::string& line, const std::vector<std::string>& w, ChipRun& run) {
    const std::string& head = w[0];
    const bool held = head == "holder" || head == "hout" || head == "herr";
    int n = 0;
    std::string text;
    if (!bootlog::NumberedLine(line, head, n, text)) return false;
    Result& r = (held ? run.holders : run.results)[n];
    if ((head == "case" && w.size() == 4) || (head == "holder" && w.size() == 3)) {
        const int status = bootlog::StatusOf(w.back());
        r.seen = status >= 0;
        r.status = status;
    } else if (head == "out" || head == "hout") {
        r.out.push_back(text);
    } else if (head == "err" || head == "herr") {
        r.err.push_back(text);
    } else {
        return false;
    }
    return true;
}

}  // namespace

GuestReport ParseGuest(const std::string& log) {
    GuestReport report;
    ChipRun* current = nullptr;
    std::map<std::string, sim::Cd4094Chain> chains;
    std::map<std::string, bootlog::Lines> levels;
    for (const std::string& line : bootlog::SplitLines(log)) {
        std::vector<std::string> w = Words(line);
        if (w.empty()) continue;
        const std::string& head = w[0];
        if (head == "guest" && w.size() >= 2 && w[1] == "done") {
            report.done = true;
        } else if (head == "dmesg") {
            report.kernel.push_back(After(line, 1));
        } else if (head == "chip" && w.size() == 2) {
            current = &report.chips[w[1]];
            current->name = w[1];
        } else if (head == "usb" && w.size() >= 4) {
            ChipRun& run = report.chips[w[1]];
            run.name = w[1];
            ReadModelLine(line, w, run, levels[w[1]],
                          chains.emplace(w[1], sim::Cd4094Chain(1)).first->second);
        } else if (current == nullptr) {
            continue;
        } else if (head == "driver" && w.size() == 3) {
            current->driver = w[2];
        } else if (head == "model" && w.size() == 3) {
            current->modelStatus = bootlog::StatusOf(w[2]);
        } else if (head == "model-err" && w.size() >= 2) {
            current->modelErrors.push_back(After(line, 2));
        } else if (head == "chip-done") {
            current->done = true;
        } else {
            ReadResultLine(line, w, *current);
        }
    }
    return report;
}

std::vector<std::string> CheckBound(const std::vector<Row>& rows, const ChipRun& run,
                                    std::vector<std::string>& notes) {
    std::vector<std::string> failures;
    const Expectation* e = ExpectationOf(run.name);
    if (e == nullptr) return {"no expectations for chip '" + run.name + "'"};
    if (run.driver != e->driver)
        failures.push_back("the tty's driver is '" + run.driver + "', want '" + e->driver + "'");
    if (!run.done) failures.push_back("the guest did not finish this chip");
    if (run.modelStatus != 0)
        failures.push_back("the chip model exited " + std::to_string(run.modelStatus));
    for (const std::string& error : run.modelErrors) failures.push_back("chip model: " + error);
    if (rows.empty()) failures.push_back("the case table is empty");
    for (size_t i = 0; i < rows.size(); ++i) {
        auto r = run.results.find(static_cast<int>(i + 1));
        if (r == run.results.end() || !r->second.seen)
            failures.push_back(bootlog::Label(i, rows[i].name) + ": no result from the guest");
        else if (!r->second.err.empty())
            notes.push_back(bootlog::Label(i, rows[i].name) + " stderr: " + Join(r->second.err));
    }
    // A mark before each row and one after the last.
    if (run.segments.size() != rows.size() + 1)
        failures.push_back(std::to_string(run.segments.size()) + " case marks for " +
                           std::to_string(rows.size()) + " rows");
    for (size_t k = 0; k < run.segments.size(); ++k) {
        if (run.segments[k].mark != static_cast<int>(k + 1))
            failures.push_back("case mark " + std::to_string(k + 1) + " reads " +
                               std::to_string(run.segments[k].mark));
        if (run.segments[k].outputsAtMark != run.segments[k].replayedAtMark)
            failures.push_back("at mark " + std::to_string(k + 1) + " the model shows " +
                               Hex(run.segments[k].outputsAtMark) + ", its logged lines make " +
                               Hex(run.segments[k].replayedAtMark));
    }
    return failures;
}

std::vector<std::string> CheckLatch(const std::vector<Row>& rows, const ChipRun& run,
                                    std::vector<std::string>& notes) {
    return EachRow(
        rows, run, notes, "no word in the case table", [&](const RowRun& r, Failures& failures) {
            if (Bitbang(r.row) && !TakesBitbang(r.chip)) {
                // Refused before anything reached the chip: no transfer, the outputs as they were.
                if (r.result.status != 1 || !Mentions(r.result.err, r.chip.bitbangRefusal))
                    failures.push_back(r.label + ": exit " + std::to_string(r.result.status) +
                                       " '" + Join(r.result.err) + "', want exit 1 and '" +
                                       r.chip.bitbangRefusal + "'");
                ExpectNoTransfer(r, "for a port refused", failures);
                ExpectHeld(r, failures);
                return false;
            }
            const bool bitbang = BitbangWord(r.row, r.chip);
            if (!Shifts(r.row) && !bitbang) return false;
            notes.push_back(r.label + ": latched " + Hex(r.outputsAfter) + ", want " +
                            Hex(r.row.value));
            ExpectLatched(r, "", failures);
            int strobes = 0;
            const std::string want = bitbang ? "pins" : r.chip.strobeCause;
            for (const ModelEvent& event : r.during.events) {
                if (!event.RisingStrobe()) continue;
                ++strobes;
                if (event.Cause() != want)
                    failures.push_back(r.label + ": the strobe rose by '" + event.Cause() +
                                       "', want '" + want + "'");
            }
            if (strobes != 1)
                failures.push_back(r.label + ": " + std::to_string(strobes) + " strobes, want 1");
            ExpectEnd(r.label, r.result, 0, Transmitted(r.row.value), failures);
            return true;
        });
}

std::vector<std::string> CheckClock(const std::vector<Row>& rows, const ChipRun& run,
                                    std::vector<std::string>& notes) {
    return EachRow(rows, run, notes, nullptr, [&](const RowRun& r, Failures& failures) {
        const bool bitbang = BitbangWord(r.row, r.chip);
        const bool shifts = Shifts(r.row) || r.row.kind == "refused" || bitbang;
        const bootlog::Segment steps = LineSteps(r.during);
        const size_t from = shifts ? bootlog::FirstFallingClock(steps) : steps.steps.size();
        // The CD4094's rules below read the call's own shifting; before it (the open), and in a
        // row that shifts nothing, the clock must not rise under the strobe either.
        for (size_t k = 0; k < from; ++k) {
            const ModelEvent& event = r.during.events[k];
            if (event.RisingClock() && (event.before.brk || event.after.brk)) {
                failures.push_back(r.label + ": the clock rises while the strobe is high (" +
                                   std::to_string(event.micros) + " us)");
                break;
            }
        }
        if (!shifts) return false;
        if (bitbang) CheckPinStates(r, notes, failures);
        if (from == steps.steps.size()) {
            failures.push_back(r.label + ": the clock never falls");
            return true;
        }
        bootlog::CheckClockRules(
            steps, [&](size_t k) { return k >= from; }, kBits, r.label, "model event", failures);
        return true;
    });
}

std::vector<std::string> CheckTransfers(const std::vector<Row>& rows, const ChipRun& run,
                                        std::vector<std::string>& notes) {
    return EachRow(rows, run, notes, nullptr, [&](const RowRun& r, Failures& failures) {
        const bool bitbang = BitbangWord(r.row, r.chip);
        if (!Shifts(r.row) && !bitbang) return false;
        const std::vector<ModelEvent>& events = r.during.events;
        const int transfers = TransfersOf(r.during).count;
        const auto changes = std::count_if(events.begin(), events.end(),
                                           [](const ModelEvent& e) { return e.kind == "lines"; });
        notes.push_back(r.label + ": " + std::to_string(transfers) + " USB transfers, " +
                        std::to_string(changes) + " line changes");
        if (r.row.kind == "bitbang" && bitbang && transfers != kBitbangTransfersPerWord)
            failures.push_back(r.label + ": " + std::to_string(transfers) +
                               " USB transfers for a word on a held chip, want " +
                               std::to_string(kBitbangTransfersPerWord) +
                               " (its pin states and the read of the pins)");
        // The model logs a request's line change just before the request itself.
        for (size_t k = FirstFallingClock(r.during); k < events.size(); ++k) {
            const ModelEvent& event = events[k];
            if (!event.ModemRequest()) continue;
            const ModelEvent* change = k > 0 ? &events[k - 1] : nullptr;
            if (change == nullptr || change->kind != "lines" || change->micros != event.micros)
                failures.push_back(r.label + ": modem line request '" + event.text + "' at " +
                                   std::to_string(event.micros) + " us changed no line");
        }
        return true;
    });
}

std::vector<std::string> CheckRefused(const std::vector<Row>& rows, const ChipRun& run,
                                      std::vector<std::string>& notes) {
    return EachRow(
        rows, run, notes, "no refused row in the case table",
        [&](const RowRun& r, Failures& failures) {
            if (r.row.kind == "bitbang-refused" && TakesBitbang(r.chip)) {
                RefusedWhileBitbang(r, failures);
                return false;
            }
            if (r.row.kind != "refused") return false;
            ExpectEnd(r.label + ": the second opener", r.result, 1, NotAvailable(), failures);
            if (!Mentions(r.result.err, "in use"))
                failures.push_back(
                    r.label +
                    ": the second opener does not say the port is in use: " + Join(r.result.err));
            ExpectEnd(r.label + ": the holder", r.holder, 0, Transmitted(r.row.value), failures);
            bool stopped = false, resumed = false;
            int during = 0, before = 0;
            for (const ModelEvent& event : r.during.events) {
                if (event.kind == "stopped")
                    stopped = event.text != "none";
                else if (event.kind == "resumed")
                    resumed = true;
                else if (event.Transfer() && stopped && !resumed)
                    ++during;
                else if (event.ModemRequest() && !stopped)
                    ++before;
            }
            if (!stopped) failures.push_back(r.label + ": the holder was never stopped");
            if (!resumed) failures.push_back(r.label + ": the holder was never let go on");
            if (during != 0)
                failures.push_back(r.label + ": " + std::to_string(during) +
                                   " USB transfers while the holder was stopped");
            notes.push_back(r.label + ": the holder stopped after " + std::to_string(before) +
                            " modem line requests");
            ExpectLatched(r, "the holder's ", failures);
            return true;
        });
}

std::vector<std::string> CheckGone(const std::vector<Row>& rows, const ChipRun& run,
                                   std::vector<std::string>& notes) {
    return EachRow(
        rows, run, notes, "no gone row in the case table",
        [&](const RowRun& r, Failures& failures) {
            const bool bitbang = r.row.kind == "bitbang-gone" && TakesBitbang(r.chip);
            if (r.row.kind != "gone" && !bitbang) return false;
            // The report is the contract's, whatever happened; the reason says it.
            ExpectEnd(r.label, r.result, 1, Transmitted(r.row.value), failures);
            if (!Mentions(r.result.err, "went away"))
                failures.push_back(
                    r.label + ": the tool does not say the port went away: " + Join(r.result.err));
            bool unplugged = false;
            int risingBefore = 0;
            for (const ModelEvent& event : r.during.events) {
                if (event.kind == "unplugged") {
                    unplugged = true;
                    if (event.text.find(" gone") == std::string::npos)
                        failures.push_back(r.label + ": the tty stayed after the unplug");
                } else if (!unplugged && event.RisingClock()) {
                    ++risingBefore;
                } else if (unplugged && event.kind == "lines" && !event.FallingStrobe()) {
                    failures.push_back(r.label +
                                       ": a line changed after the unplug: " + event.text);
                } else if (event.RisingStrobe()) {
                    failures.push_back(r.label + ": the strobe rose");
                }
            }
            if (!unplugged) failures.push_back(r.label + ": never unplugged");
            // The bit-bang holder's open lowers the UART's clock before its word.
            if (risingBefore < 1 || risingBefore >= kBits)
                failures.push_back(r.label + ": unplugged after " + std::to_string(risingBefore) +
                                   " bits, not mid-word");
            if (bitbang && std::none_of(r.during.events.begin(), r.during.events.end(),
                                        [](const ModelEvent& e) { return e.kind == "cut"; }))
                failures.push_back(r.label + ": the chip's pin states were never cut off");
            notes.push_back(r.label + ": unplugged after " + std::to_string(risingBefore) +
                            " bits");
            ExpectHeld(r, failures);
            return true;
        });
}

std::vector<std::string> CheckHandback(const std::vector<Row>& rows, const ChipRun& run,
                                       std::vector<std::string>& notes) {
    const Expectation* e = ExpectationOf(run.name);
    const bool takes = e != nullptr && TakesBitbang(*e);
    const char* none = takes ? "no bitbang-close row in the case table" : nullptr;
    return EachRow(rows, run, notes, none, [&](const RowRun& r, Failures& failures) {
        const std::string bound = std::string("driver ") + r.chip.driver;
        if (r.row.kind == "replug") {
            ExpectEnd(r.label + ": the tty back", r.result, 0, bound, failures);
            return false;
        }
        if (r.row.kind == "bitbang-once" && takes) {
            if (r.holder.out != std::vector<std::string>{bound})
                failures.push_back(r.label + ": after the call the tty is not back with '" + bound +
                                   "'");
            return false;
        }
        if (r.row.kind != "bitbang-close" || !takes) return false;
        // Ended by SIGTERM: 128 plus the signal, the port closed all the same.
        ExpectEnd(r.label + ": the holder, the tty back", r.result, 128 + 15, bound, failures);
        if (r.outputsAfter != r.row.value || r.outputsBefore != r.row.value)
            failures.push_back(r.label + ": the outputs went from " + Hex(r.outputsBefore) +
                               " to " + Hex(r.outputsAfter) + ", want " + Hex(r.row.value) +
                               " held");
        bool reset = false;  // the holder's own close, not a kill: SET_BITMODE back to the UART
        for (const ModelEvent& event : r.during.events) {
            if (event.RisingStrobe() || event.RisingClock())
                failures.push_back(r.label + ": the close moved a line up: " + event.text);
            reset =
                reset || (event.kind == "setup" && event.text.compare(0, 13, "40 0B 0000 00") == 0);
        }
        if (!reset)
            failures.push_back(r.label + ": the holder never set the chip back to its UART");
        return true;
    });
}

Check CheckNamed(const std::string& name) {
    if (name == "handback") return CheckHandback;
    if (name == "bound") return CheckBound;
    if (name == "latch") return CheckLatch;
    if (name == "clock") return CheckClock;
    if (name == "transfers") return CheckTransfers;
    if (name == "refused") return CheckRefused;
    if (name == "gone") return CheckGone;
    return nullptr;
}

WordFigures FiguresOf(const std::vector<Row>& rows, const ChipRun& run) {
    WordFigures f;
    const Expectation* e = ExpectationOf(run.name);
    for (size_t i = 0; i < rows.size(); ++i) {
        // The chip given back by the bit-bang driver comes with the tty's settings reset: the
        // first call sets them again, a transfer more than any other call.
        if (rows[i].kind == "bitbang-close") break;
        if (rows[i].kind != "word") continue;
        const Segment* s = SegmentOf(run, static_cast<int>(i + 1));
        if (s == nullptr) continue;
        int changes = 0, modem = 0;
        for (const ModelEvent& event : s->events) {
            // The end of the last call's simulated break is that call's, not this one's.
            if (event.kind == "lines" && !(event.FallingStrobe() && event.Cause() == "txd"))
                ++changes;
            modem += event.ModemRequest();
        }
        const Transfers t = TransfersOf(*s);
        ++f.calls;
        f.lineChanges = std::max(f.lineChanges, changes);
        f.transfers = std::max(f.transfers, t.count);
        f.modemRequests = std::max(f.modemRequests, modem);
        if (t.first >= 0) f.longestCallMicros = std::max(f.longestCallMicros, t.last - t.first);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].kind != "bitbang" || e == nullptr || !BitbangWord(rows[i], *e)) continue;
        const Segment* s = SegmentOf(run, static_cast<int>(i + 1));
        if (s == nullptr) continue;
        const Transfers t = TransfersOf(*s);
        ++f.bitbangWords;
        f.bitbangTransfers = std::max(f.bitbangTransfers, t.count);
        f.bitbangBulk = std::max(f.bitbangBulk, t.bulk);
        if (t.first >= 0) f.bitbangMicros = std::max(f.bitbangMicros, t.last - t.first);
    }
    // A strobe that rose with a byte and fell by itself.
    int64_t rose = -1;
    for (const Segment& s : run.segments) {
        for (const ModelEvent& event : s.events) {
            if (event.RisingStrobe() && event.Cause() == "txd") rose = event.micros;
            if (event.FallingStrobe() && event.Cause() == "txd" && rose >= 0) {
                f.strobePulseMicros = std::max(f.strobePulseMicros, event.micros - rose);
                rose = -1;
            }
        }
    }
    return f;
}

}  // namespace adapters
