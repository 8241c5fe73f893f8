// Reads what one adapter guest boot said: per chip, the driver that bound, the results of
// the case table's rows and the chip model's log, cut into one segment per case at the
// model's case marks. The checks hold them against the table.
#pragma once
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "boot_report.h"
#include "line_steps.h"

namespace adapters {

struct Row {
    std::string kind;  // first, word, refused, gone, replug, bitbang-... (cases.txt)
    std::string name;
    uint32_t value = 0;
};

// The rows of the case table; throws std::runtime_error on a malformed row.
std::vector<Row> ParseRows(const std::string& text);

using bootlog::Result;

// One line of a model's log after its chip name: "MICROS KIND WORDS...". As a step of the
// port its levels are the model's just before and after it; only a "lines" event moves them.
struct ModelEvent : bootlog::Step {
    int64_t micros = 0;
    std::string kind;  // setup, bulk, lines, mark, stopped, resumed, unplugged, ...
    std::vector<std::string> words;
    std::string text;      // the line after the kind
    uint32_t outputs = 0;  // kind "lines": the model's outputs after the change
    bool Transfer() const { return kind == "setup" || kind == "bulk"; }
    bool ModemRequest() const {
        return kind == "setup" && !words.empty() && words.back() == "modem";
    }
    // kind "lines": what moved them (dtr/rts, break, txd, pins), else empty.
    std::string Cause() const { return kind == "lines" && words.size() >= 5 ? words[4] : ""; }
};

// What happened from one case mark to the next.
struct Segment {
    int mark = 0;
    uint32_t outputsAtMark = 0;   // as the model said at the mark
    uint32_t replayedAtMark = 0;  // as a chain of our own, driven by every logged change, says
    std::vector<ModelEvent> events;
};

struct ChipRun {
    std::string name;
    std::string driver;  // as sysfs named the tty's driver
    bool done = false;
    int modelStatus = -1;
    std::vector<std::string> modelErrors;
    std::map<int, Result> results, holders;  // by case number, 1 first
    std::vector<Segment> segments;           // segments[k] starts at mark k + 1
};

struct GuestReport {
    bool done = false;
    std::map<std::string, ChipRun> chips;
    std::vector<std::string> kernel;  // the kernel's USB messages
};

GuestReport ParseGuest(const std::string& log);

// Each check returns its failures, one line each; empty means it held. `notes` gets the
// figures behind it.
using Check = std::vector<std::string> (*)(const std::vector<Row>&, const ChipRun&,
                                           std::vector<std::string>& notes);

// The driver bound, the model ran to the end, every row ran once, in order.
std::vector<std::string> CheckBound(const std::vector<Row>&, const ChipRun&,
                                    std::vector<std::string>&);
// Every word latches, through one rising strobe, and the tool reports it.
std::vector<std::string> CheckLatch(const std::vector<Row>&, const ChipRun&,
                                    std::vector<std::string>&);
// From the call's first falling clock: one rising clock per bit, data never moving with it,
// and no rising clock while the strobe is high, in the call or after it.
std::vector<std::string> CheckClock(const std::vector<Row>&, const ChipRun&,
                                    std::vector<std::string>&);
// Every modem line request of the call's own changes a line: no transfer is wasted.
std::vector<std::string> CheckTransfers(const std::vector<Row>&, const ChipRun&,
                                        std::vector<std::string>&);
// An unprivileged second opener is refused while the holder is stopped mid-word, without a
// transfer; the holder then finishes its word.
std::vector<std::string> CheckRefused(const std::vector<Row>&, const ChipRun&,
                                      std::vector<std::string>&);
// Unplugged mid-word: the tool says the port went away, exits 1, and no strobe follows.
std::vector<std::string> CheckGone(const std::vector<Row>&, const ChipRun&,
                                   std::vector<std::string>&);

// The bit-bang holder's close, on SIGTERM, leaves the outputs as they were, with no line
// raised, and the tty comes back with its driver, as after a call of its own and a replug.
std::vector<std::string> CheckHandback(const std::vector<Row>&, const ChipRun&,
                                       std::vector<std::string>&);

Check CheckNamed(const std::string& name);

// The figures of one chip's 8-bit word calls, most over the word rows.
struct WordFigures {
    int calls = 0;
    int lineChanges = 0;
    int transfers = 0;
    int modemRequests = 0;
    int64_t longestCallMicros = 0;
    int64_t strobePulseMicros = -1;  // a strobe that fell by itself (a simulated break), or -1
    // The bit-bang holder's words on a held chip (none on a chip that refuses them): the most
    // transfers, bulk ones among them, and the longest time from a word's first to its last.
    int bitbangWords = 0;
    int bitbangTransfers = 0;
    int bitbangBulk = 0;
    int64_t bitbangMicros = 0;
};
WordFigures FiguresOf(const std::vector<Row>&, const ChipRun&);

}  // namespace adapters
