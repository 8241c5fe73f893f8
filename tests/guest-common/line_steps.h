// The port's three lines as a guest's trace shows them moving, cut at the case marks: each
// case mark is a write of the case number to the 16550's scratch register (offset 7), which
// both guests have, whatever port their cases drive.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace bootlog {

struct Lines {
    bool dtr = false;  // data
    bool rts = false;  // shift clock
    bool brk = false;  // strobe
};

// One thing the guest did to the port (a register write, a control transfer) and the lines
// just before and after it.
struct Step {
    unsigned request = 0;  // the register's offset, or the transfer's request
    unsigned value = 0;
    Lines before;
    Lines after;
    bool DataMoved() const { return before.dtr != after.dtr; }
    bool ClockMoved() const { return before.rts != after.rts; }
    bool StrobeMoved() const { return before.brk != after.brk; }
    bool RisingClock() const { return !before.rts && after.rts; }
    bool FallingClock() const { return before.rts && !after.rts; }
    bool RisingStrobe() const { return !before.brk && after.brk; }
    bool FallingStrobe() const { return before.brk && !after.brk; }
};

// What happened on the port from one case mark to the next.
struct Segment {
    int mark = 0;
    Lines atMark;
    std::vector<Step> steps;
};

// A trace line "serial_write ... addr OFFSET val VALUE": false for any other line; throws
// std::runtime_error on one it cannot read.
bool ReadSerialWrite(const std::string& line, unsigned& offset, unsigned& value);

// Reads a trace line that is no case mark: true when it is a step of the port, with the
// request, the value and the lines after it filled in (`step.after` comes as `now`).
using StepReader = bool (*)(const std::string& line, Step& step);

// The trace cut at its case marks. Steps before the first mark are the boot's and only set
// the starting levels.
std::vector<Segment> SegmentsOf(const std::string& trace, StepReader read);

// Where the call's own shifting starts: its first falling clock; before it is the open.
size_t FirstFallingClock(const Segment& s);

// The CD4094's clock rules on the steps `counts` picks by index: the data never moves with a
// rising clock, the clock never rises under the strobe (high before or after the step: a
// chip's pins can move both at once), and it rises once for each of `bits`.
// Adds a failure per broken rule, naming the step "LABEL, NOUN K".
void CheckClockRules(const Segment& s, const std::function<bool(size_t k)>& counts, int bits,
                     const std::string& label, const std::string& noun,
                     std::vector<std::string>& failures);

// The levels as three letters, d r s for data, clock and strobe, upper case when high.
std::string LevelsText(const Lines& l);

}  // namespace bootlog
