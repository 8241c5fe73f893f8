#include "adapter_report.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "cd4094.h"

namespace adapters {

namespace {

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
    {"ch341", "ch341-uart", "break", kNotFtdi},  {"ch340-nobreak", "ch341-uart", "txd", kNotFtdi},
    {"cp2102", "cp210x", "break", kNotFtdi},     {"pl2303", "pl2303", "break", kNotFtdi},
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

// The text after the first `n` words, its own spacing kept.
std::string After(const std::string& line, int n) {
    size_t at = 0;
    for (int k = 0; k < n && at != std::string::npos; ++k) {
        at = line.find_first_not_of(' ', at);
        at = at == std::string::npos ? at : line.find(' ', at);
    }
    return at == std::string::npos ? "" : line.substr(at + 1);
}

std::string Hex(uint32_t word) {
    char text[16];
    snprintf(text, sizeof text, "%02X", word);
    return text;
}

std::string Label(size_t index, const Row& r) {
    return "case " + std::to_string(index + 1) + " " + r.name;
}

bool Mentions(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += (all.empty() ? "" : " | ") + line;
    return all;
}

int Status(const std::string& word) {
    return word.compare(0, 3, "rc=") == 0 ? atoi(word.c_str() + 3) : -1;
}

const Segment* SegmentOf(const ChipRun& run, int mark) {
    for (const Segment& s : run.segments)
        if (s.mark == mark) return &s;
    return nullptr;
}

// Where the call's own shifting starts: its first falling clock.
size_t FirstFallingClock(const Segment& s) {
    for (size_t k = 0; k < s.events.size(); ++k)
        if (s.events[k].FallingClock()) return k;
    return s.events.size();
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

}  // namespace

std::vector<Row> ParseRows(const std::string& text) {
    std::vector<Row> rows;
    for (const std::string& line : SplitLines(text)) {
        std::vector<std::string> w = Words(line);
        if (w.empty() || w[0][0] == '#') continue;
        if (w.size() != 3) throw std::runtime_error("case row needs 3 columns: " + line);
        static const char* const kKinds[] = {"first", "word", "refused", "gone", "replug",
                                             "bitbang-open", "bitbang", "bitbang-refused",
                                             "bitbang-close", "bitbang-once", "bitbang-gone"};
        if (std::find(std::begin(kKinds), std::end(kKinds), w[0]) == std::end(kKinds))
            throw std::runtime_error("unknown kind in: " + line);
        char* end = nullptr;
        unsigned long value = strtoul(w[2].c_str(), &end, 0);
        if (*end != '\0' || value > 0xFF) throw std::runtime_error("bad 8-bit value in: " + line);
        rows.push_back(Row{w[0], w[1], static_cast<uint32_t>(value)});
    }
    return rows;
}

GuestReport ParseGuest(const std::string& log) {
    GuestReport report;
    ChipRun* current = nullptr;
    std::map<std::string, sim::Cd4094Chain> chains;
    std::map<std::string, LineLevels> levels;
    for (const std::string& line : SplitLines(log)) {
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
            ModelEvent e;
            e.micros = atoll(w[2].c_str());
            e.kind = w[3];
            e.words.assign(w.begin() + 4, w.end());
            e.text = After(line, 4);
            sim::Cd4094Chain& chain = chains.emplace(w[1], sim::Cd4094Chain(1)).first->second;
            LineLevels& now = levels[w[1]];
            if (e.kind == "lines" && e.words.size() >= 5) {
                e.before = now;
                e.after = LineLevels{e.words[0] == "1", e.words[1] == "1", e.words[2] == "1"};
                e.outputs = static_cast<uint32_t>(strtoul(e.words[3].c_str(), nullptr, 16));
                now = e.after;
                chain.Drive(now.dtr, now.rts, now.strobe);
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
        } else if (current == nullptr) {
            continue;
        } else if (head == "driver" && w.size() == 3) {
            current->driver = w[2];
        } else if (head == "model" && w.size() == 3) {
            current->modelStatus = Status(w[2]);
        } else if (head == "model-err" && w.size() >= 2) {
            current->modelErrors.push_back(After(line, 2));
        } else if (head == "chip-done") {
            current->done = true;
        } else if ((head == "case" || head == "holder") && w.size() >= 3) {
            Result& r = (head == "case" ? current->results : current->holders)[atoi(w[1].c_str())];
            r.seen = true;
            r.status = Status(w.back());
        } else if ((head == "out" || head == "err" || head == "hout" || head == "herr") && w.size() >= 2) {
            std::string text = After(line, 2);
            if (text.empty()) continue;
            bool held = head[0] == 'h';
            Result& r = (held ? current->holders : current->results)[atoi(w[1].c_str())];
            (head.back() == 't' ? r.out : r.err).push_back(text);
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
    if (run.modelStatus != 0) failures.push_back("the chip model exited " + std::to_string(run.modelStatus));
    for (const std::string& error : run.modelErrors) failures.push_back("chip model: " + error);
    if (rows.empty()) failures.push_back("the case table is empty");
    for (size_t i = 0; i < rows.size(); ++i) {
        auto r = run.results.find(static_cast<int>(i + 1));
        if (r == run.results.end() || !r->second.seen)
            failures.push_back(Label(i, rows[i]) + ": no result from the guest");
        else if (!r->second.err.empty())
            notes.push_back(Label(i, rows[i]) + " stderr: " + Join(r->second.err));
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
    std::vector<std::string> failures = CheckBound(rows, run, notes);
    if (!failures.empty()) return failures;
    const Expectation* e = ExpectationOf(run.name);
    bool any = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const Segment& s = *SegmentOf(run, static_cast<int>(i + 1));
        const Segment& next = *SegmentOf(run, static_cast<int>(i + 2));
        if (Bitbang(row) && !TakesBitbang(*e)) {
            // Refused before anything reached the chip: no transfer, the outputs as they were.
            const Result& r = run.results.at(static_cast<int>(i + 1));
            int transfers = 0;
            for (const ModelEvent& event : s.events) transfers += event.Transfer();
            if (r.status != 1 || !Mentions(r.err, e->bitbangRefusal))
                failures.push_back(Label(i, row) + ": exit " + std::to_string(r.status) + " '" +
                                   Join(r.err) + "', want exit 1 and '" + e->bitbangRefusal + "'");
            if (transfers != 0)
                failures.push_back(Label(i, row) + ": " + std::to_string(transfers) +
                                   " USB transfers for a port refused");
            if (next.replayedAtMark != s.replayedAtMark)
                failures.push_back(Label(i, row) + ": the outputs moved from " + Hex(s.replayedAtMark) +
                                   " to " + Hex(next.replayedAtMark));
            continue;
        }
        const bool bitbang = BitbangWord(row, *e);
        if (!Shifts(row) && !bitbang) continue;
        any = true;
        notes.push_back(Label(i, row) + ": latched " + Hex(next.replayedAtMark) + ", want " + Hex(row.value));
        if (next.replayedAtMark != row.value)
            failures.push_back(Label(i, row) + ": latched " + Hex(next.replayedAtMark) + ", want " +
                               Hex(row.value));
        int strobes = 0;
        for (const ModelEvent& event : s.events) {
            if (!event.RisingStrobe()) continue;
            ++strobes;
            std::string cause = event.words.size() >= 5 ? event.words[4] : "";
            const std::string want = bitbang ? "pins" : e->strobeCause;
            if (cause != want)
                failures.push_back(Label(i, row) + ": the strobe rose by '" + cause + "', want '" +
                                   want + "'");
        }
        if (strobes != 1)
            failures.push_back(Label(i, row) + ": " + std::to_string(strobes) + " strobes, want 1");
        const Result& r = run.results.at(static_cast<int>(i + 1));
        std::string want = "zarn: data transmitted " + Hex(row.value);
        if (r.status != 0 || r.out != std::vector<std::string>{want})
            failures.push_back(Label(i, row) + ": exit " + std::to_string(r.status) + " '" +
                               Join(r.out) + "', want exit 0 '" + want + "'");
    }
    if (!any) failures.push_back("no word in the case table");
    return failures;
}

std::vector<std::string> CheckClock(const std::vector<Row>& rows, const ChipRun& run,
                                    std::vector<std::string>& notes) {
    std::vector<std::string> failures = CheckBound(rows, run, notes);
    if (!failures.empty()) return failures;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const Segment& s = *SegmentOf(run, static_cast<int>(i + 1));
        for (const ModelEvent& event : s.events) {
            if (event.RisingClock() && (event.before.strobe || event.after.strobe)) {
                failures.push_back(Label(i, row) + ": the clock rises while the strobe is high (" +
                                   std::to_string(event.micros) + " us)");
                break;
            }
        }
        const Expectation* e = ExpectationOf(run.name);
        const bool bitbang = BitbangWord(row, *e);
        if (!Shifts(row) && row.kind != "refused" && !bitbang) continue;
        if (bitbang) {
            int64_t last = -1, shortest = -1;
            for (const ModelEvent& event : s.events) {
                if (event.kind != "lines" || event.words.size() < 5 || event.words[4] != "pins") continue;
                if (last >= 0 && (shortest < 0 || event.micros - last < shortest)) shortest = event.micros - last;
                last = event.micros;
            }
            notes.push_back(Label(i, row) + ": the shortest pin state lasts " + std::to_string(shortest) + " us");
            if (shortest < kShortestPinStateMicros)
                failures.push_back(Label(i, row) + ": a pin state of " + std::to_string(shortest) +
                                   " us, want at least " + std::to_string(kShortestPinStateMicros));
        }
        size_t from = FirstFallingClock(s);
        if (from == s.events.size()) {
            failures.push_back(Label(i, row) + ": the clock never falls");
            continue;
        }
        int rising = 0;
        for (size_t k = from; k < s.events.size(); ++k) {
            const ModelEvent& event = s.events[k];
            if (!event.RisingClock()) continue;
            ++rising;
            if (event.DataMoves())
                failures.push_back(Label(i, row) + ": the data moves with the rising clock at " +
                                   std::to_string(event.micros) + " us");
        }
        if (rising != kBits)
            failures.push_back(Label(i, row) + ": " + std::to_string(rising) + " rising clocks for " +
                               std::to_string(kBits) + " bits");
    }
    return failures;
}

std::vector<std::string> CheckTransfers(const std::vector<Row>& rows, const ChipRun& run,
                                        std::vector<std::string>& notes) {
    std::vector<std::string> failures = CheckBound(rows, run, notes);
    if (!failures.empty()) return failures;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        if (!Shifts(row) && !BitbangWord(row, *ExpectationOf(run.name))) continue;
        const Segment& s = *SegmentOf(run, static_cast<int>(i + 1));
        int transfers = 0, changes = 0;
        for (const ModelEvent& event : s.events) {
            transfers += event.Transfer();
            changes += event.kind == "lines";
        }
        notes.push_back(Label(i, row) + ": " + std::to_string(transfers) + " USB transfers, " +
                        std::to_string(changes) + " line changes");
        if (row.kind == "bitbang" && BitbangWord(row, *ExpectationOf(run.name)) &&
            transfers != kBitbangTransfersPerWord)
            failures.push_back(Label(i, row) + ": " + std::to_string(transfers) +
                               " USB transfers for a word on a held chip, want " +
                               std::to_string(kBitbangTransfersPerWord) +
                               " (its pin states and the read of the pins)");
        // The model logs a request's line change just before the request itself.
        size_t from = FirstFallingClock(s);
        for (size_t k = from; k < s.events.size(); ++k) {
            const ModelEvent& event = s.events[k];
            if (!event.ModemRequest()) continue;
            const ModelEvent* change = k > 0 ? &s.events[k - 1] : nullptr;
            if (change == nullptr || change->kind != "lines" || change->micros != event.micros)
                failures.push_back(Label(i, row) + ": modem line request '" + event.text +
                                   "' at " + std::to_string(event.micros) + " us changed no line");
        }
    }
    return failures;
}

// While the holder keeps the chip its tty is gone (ftdi_sio let go of it): a second opener of
// either driver finds no port, and nothing reaches the chip.
void RefusedWhileBitbang(size_t i, const Row& row, const ChipRun& run,
                         std::vector<std::string>& failures) {
    const int n = static_cast<int>(i + 1);
    const Result& serial = run.results.at(n);
    const std::string want = std::string("zarn: ") + kPort + " not available.";
    if (serial.status != 1 || serial.out != std::vector<std::string>{want} ||
        !Mentions(serial.err, "no such serial device"))
        failures.push_back(Label(i, row) + ": the unprivileged opener exits " +
                           std::to_string(serial.status) + " '" + Join(serial.out) + "' '" +
                           Join(serial.err) + "', want exit 1 '" + want + "', no such serial device");
    auto second = run.holders.find(n);
    if (second == run.holders.end() || second->second.status != 1 ||
        !Mentions(second->second.err, "no such serial device"))
        failures.push_back(Label(i, row) + ": the second bit-bang opener was not refused for want of "
                                           "the port");
    const Segment& s = *SegmentOf(run, n);
    for (const ModelEvent& event : s.events) {
        if (event.Transfer()) {
            failures.push_back(Label(i, row) + ": a USB transfer while the holder keeps the chip: " +
                               event.text);
            break;
        }
    }
    if (SegmentOf(run, n + 1)->replayedAtMark != s.replayedAtMark)
        failures.push_back(Label(i, row) + ": the outputs moved");
}

std::vector<std::string> CheckRefused(const std::vector<Row>& rows, const ChipRun& run,
                                      std::vector<std::string>& notes) {
    std::vector<std::string> failures = CheckBound(rows, run, notes);
    if (!failures.empty()) return failures;
    bool any = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        if (row.kind == "bitbang-refused" && TakesBitbang(*ExpectationOf(run.name))) {
            RefusedWhileBitbang(i, row, run, failures);
            continue;
        }
        if (row.kind != "refused") continue;
        any = true;
        int n = static_cast<int>(i + 1);
        const Result& second = run.results.at(n);
        std::string want = std::string("zarn: ") + kPort + " not available.";
        if (second.status != 1 || second.out != std::vector<std::string>{want})
            failures.push_back(Label(i, row) + ": the second opener exits " + std::to_string(second.status) +
                               " '" + Join(second.out) + "', want exit 1 '" + want + "'");
        if (!Mentions(second.err, "in use"))
            failures.push_back(Label(i, row) + ": the second opener does not say the port is in use: " +
                               Join(second.err));
        auto holder = run.holders.find(n);
        std::string held = "zarn: data transmitted " + Hex(row.value);
        if (holder == run.holders.end() || holder->second.status != 0 ||
            holder->second.out != std::vector<std::string>{held})
            failures.push_back(Label(i, row) + ": the holder did not finish with '" + held + "'");
        const Segment& s = *SegmentOf(run, n);
        bool stopped = false, resumed = false;
        int during = 0, before = 0;
        for (const ModelEvent& event : s.events) {
            if (event.kind == "stopped") stopped = event.text != "none";
            else if (event.kind == "resumed") resumed = true;
            else if (event.Transfer() && stopped && !resumed) ++during;
            else if (event.ModemRequest() && !stopped) ++before;
        }
        if (!stopped) failures.push_back(Label(i, row) + ": the holder was never stopped");
        if (!resumed) failures.push_back(Label(i, row) + ": the holder was never let go on");
        if (during != 0)
            failures.push_back(Label(i, row) + ": " + std::to_string(during) +
                               " USB transfers while the holder was stopped");
        notes.push_back(Label(i, row) + ": the holder stopped after " + std::to_string(before) +
                        " modem line requests");
        uint32_t latched = SegmentOf(run, n + 1)->replayedAtMark;
        if (latched != row.value)
            failures.push_back(Label(i, row) + ": latched " + Hex(latched) + ", want the holder's " +
                               Hex(row.value));
    }
    if (!any) failures.push_back("no refused row in the case table");
    return failures;
}

std::vector<std::string> CheckGone(const std::vector<Row>& rows, const ChipRun& run,
                                   std::vector<std::string>& notes) {
    std::vector<std::string> failures = CheckBound(rows, run, notes);
    if (!failures.empty()) return failures;
    bool any = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const bool bitbang = row.kind == "bitbang-gone" && TakesBitbang(*ExpectationOf(run.name));
        if (row.kind != "gone" && !bitbang) continue;
        any = true;
        int n = static_cast<int>(i + 1);
        const Result& r = run.results.at(n);
        // The report is the contract's, whatever happened; the reason says it.
        std::string want = "zarn: data transmitted " + Hex(row.value);
        if (r.status != 1 || r.out != std::vector<std::string>{want})
            failures.push_back(Label(i, row) + ": exit " + std::to_string(r.status) + " '" + Join(r.out) +
                               "', want exit 1 '" + want + "'");
        if (!Mentions(r.err, "went away"))
            failures.push_back(Label(i, row) + ": the tool does not say the port went away: " + Join(r.err));
        const Segment& s = *SegmentOf(run, n);
        bool unplugged = false;
        int risingBefore = 0;
        for (const ModelEvent& event : s.events) {
            if (event.kind == "unplugged") {
                unplugged = true;
                if (event.text.find(" gone") == std::string::npos)
                    failures.push_back(Label(i, row) + ": the tty stayed after the unplug");
            } else if (!unplugged && event.RisingClock()) {
                ++risingBefore;
            } else if (unplugged && event.kind == "lines" && !event.FallingStrobe()) {
                failures.push_back(Label(i, row) + ": a line changed after the unplug: " + event.text);
            } else if (event.RisingStrobe()) {
                failures.push_back(Label(i, row) + ": the strobe rose");
            }
        }
        if (!unplugged) failures.push_back(Label(i, row) + ": never unplugged");
        // The bit-bang holder's open lowers the UART's clock before its word.
        if (risingBefore < 1 || risingBefore >= kBits)
            failures.push_back(Label(i, row) + ": unplugged after " + std::to_string(risingBefore) +
                               " bits, not mid-word");
        if (bitbang && !std::any_of(s.events.begin(), s.events.end(),
                                    [](const ModelEvent& e) { return e.kind == "cut"; }))
            failures.push_back(Label(i, row) + ": the chip's pin states were never cut off");
        notes.push_back(Label(i, row) + ": unplugged after " + std::to_string(risingBefore) + " bits");
        uint32_t before = s.replayedAtMark, after = SegmentOf(run, n + 1)->replayedAtMark;
        if (after != before)
            failures.push_back(Label(i, row) + ": the outputs moved from " + Hex(before) + " to " + Hex(after));
    }
    if (!any) failures.push_back("no gone row in the case table");
    return failures;
}

std::vector<std::string> CheckHandback(const std::vector<Row>& rows, const ChipRun& run,
                                       std::vector<std::string>& notes) {
    std::vector<std::string> failures = CheckBound(rows, run, notes);
    if (!failures.empty()) return failures;
    const Expectation* e = ExpectationOf(run.name);
    const std::string bound = std::string("driver ") + e->driver;
    bool any = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const int n = static_cast<int>(i + 1);
        const Result& r = run.results.at(n);
        if (row.kind == "replug") {
            if (r.status != 0 || r.out != std::vector<std::string>{bound})
                failures.push_back(Label(i, row) + ": exit " + std::to_string(r.status) + " '" +
                                   Join(r.out) + "', want the tty back with '" + bound + "'");
            continue;
        }
        if (row.kind == "bitbang-once" && TakesBitbang(*e)) {
            auto back = run.holders.find(n);
            if (back == run.holders.end() || back->second.out != std::vector<std::string>{bound})
                failures.push_back(Label(i, row) + ": after the call the tty is not back with '" +
                                   bound + "'");
            continue;
        }
        if (row.kind != "bitbang-close" || !TakesBitbang(*e)) continue;
        any = true;
        // Ended by SIGTERM: 128 plus the signal, the port closed all the same.
        if (r.status != 128 + 15 || r.out != std::vector<std::string>{bound})
            failures.push_back(Label(i, row) + ": the holder exits " + std::to_string(r.status) + " '" +
                               Join(r.out) + "', want exit 143 and the tty back with '" + bound + "'");
        const Segment& s = *SegmentOf(run, n);
        uint32_t after = SegmentOf(run, n + 1)->replayedAtMark;
        if (after != row.value || s.replayedAtMark != row.value)
            failures.push_back(Label(i, row) + ": the outputs went from " + Hex(s.replayedAtMark) + " to " +
                               Hex(after) + ", want " + Hex(row.value) + " held");
        bool reset = false;  // the holder's own close, not a kill: SET_BITMODE back to the UART
        for (const ModelEvent& event : s.events) {
            if (event.RisingStrobe() || event.RisingClock())
                failures.push_back(Label(i, row) + ": the close moved a line up: " + event.text);
            reset = reset || (event.kind == "setup" && event.text.compare(0, 13, "40 0B 0000 00") == 0);
        }
        if (!reset) failures.push_back(Label(i, row) + ": the holder never set the chip back to its UART");
    }
    if (TakesBitbang(*e) && !any) failures.push_back("no bitbang-close row in the case table");
    return failures;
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
    for (size_t i = 0; i < rows.size(); ++i) {
        // The chip given back by the bit-bang driver comes with the tty's settings reset: the
        // first call sets them again, a transfer more than any other call.
        if (rows[i].kind == "bitbang-close") break;
        if (rows[i].kind != "word") continue;
        const Segment* s = SegmentOf(run, static_cast<int>(i + 1));
        if (s == nullptr) continue;
        int changes = 0, transfers = 0, modem = 0;
        int64_t first = -1, last = -1;
        for (const ModelEvent& event : s->events) {
            // The end of the last call's simulated break is that call's, not this one's.
            if (event.kind == "lines" && !(event.FallingStrobe() && event.words.size() >= 5 &&
                                           event.words[4] == "txd"))
                ++changes;
            if (event.Transfer()) {
                ++transfers;
                if (first < 0) first = event.micros;
                last = event.micros;
            }
            modem += event.ModemRequest();
        }
        ++f.calls;
        f.lineChanges = std::max(f.lineChanges, changes);
        f.transfers = std::max(f.transfers, transfers);
        f.modemRequests = std::max(f.modemRequests, modem);
        if (first >= 0) f.longestCallMicros = std::max(f.longestCallMicros, last - first);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const Expectation* e = ExpectationOf(run.name);
        if (rows[i].kind != "bitbang" || e == nullptr || !BitbangWord(rows[i], *e)) continue;
        const Segment* s = SegmentOf(run, static_cast<int>(i + 1));
        if (s == nullptr) continue;
        int transfers = 0, bulk = 0;
        int64_t first = -1, last = -1;
        for (const ModelEvent& event : s->events) {
            if (!event.Transfer()) continue;
            ++transfers;
            bulk += event.kind == "bulk";
            if (first < 0) first = event.micros;
            last = event.micros;
        }
        ++f.bitbangWords;
        f.bitbangTransfers = std::max(f.bitbangTransfers, transfers);
        f.bitbangBulk = std::max(f.bitbangBulk, bulk);
        if (first >= 0) f.bitbangMicros = std::max(f.bitbangMicros, last - first);
    }
    // A strobe that rose with a byte and fell by itself.
    int64_t rose = -1;
    for (const Segment& s : run.segments) {
        for (const ModelEvent& event : s.events) {
            bool byByte = event.words.size() >= 5 && event.words[4] == "txd";
            if (event.RisingStrobe() && byByte) rose = event.micros;
            if (event.FallingStrobe() && byByte && rose >= 0) {
                f.strobePulseMicros = std::max(f.strobePulseMicros, event.micros - rose);
                rose = -1;
            }
        }
    }
    return f;
}

}  // namespace adapters
