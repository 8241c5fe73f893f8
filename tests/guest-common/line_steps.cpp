/*
 * Cuts a serial trace into one segment per case mark and judges how the clock moves inside a
 * segment. SegmentsOf carries the current levels through the whole trace, marks included, so a
 * step starts from the levels the last accepted step left. Which writes count as steps is up to
 * the caller's reader. CheckClockRules then works on the finished segments and appends to the
 * caller's list, so one list can collect failures from several cases.
 */
#include "line_steps.h"

#include <stdio.h>

#include <stdexcept>

#include "boot_text.h"

namespace bootlog {

namespace {

const unsigned kMarkOffset = 7;

}  // namespace

bool ReadSerialWrite(const std::string& line, unsigned& offset, unsigned& value) {
    size_t at = line.find("serial_write");
    if (at == std::string::npos) return false;
    at = line.find("addr ", at);
    // A line that names serial_write but does not parse throws instead of being skipped, so it
    // cannot pass for a quiet port. %x takes the numbers with their 0x prefix.
    if (at == std::string::npos ||
        sscanf(line.c_str() + at, "addr %x val %x", &offset, &value) != 2)
        throw std::runtime_error("unreadable trace line: " + line);
    return true;
}

std::vector<Segment> SegmentsOf(const std::string& trace, StepReader read) {
    std::vector<Segment> segments;
    Lines now;
    for (const std::string& line : SplitLines(trace)) {
        unsigned offset = 0, value = 0;
        if (ReadSerialWrite(line, offset, value) && offset == kMarkOffset) {
            segments.push_back(Segment{static_cast<int>(value), now, {}});
            continue;
        }
        Step step;
        step.before = now;
        step.after = now;
        if (!read(line, step)) continue;
        if (!segments.empty()) segments.back().steps.push_back(step);
        // Updated before the first mark too, when there is no segment to hold the step; that is
        // how the boot's writes reach the first atMark.
        now = step.after;
    }
    return segments;
}

size_t FirstFallingClock(const Segment& s) {
    for (size_t k = 0; k < s.steps.size(); ++k)
        if (s.steps[k].FallingClock()) return k;
    // Without a falling clock the result is one past the last step, so loops bounded by it walk
    // the whole segment.
    return s.steps.size();
}

void CheckClockRules(const Segment& s, const std::function<bool(size_t k)>& counts, int bits,
                     const std::string& label, const std::string& noun,
                     std::vector<std::string>& failures) {
    int rising = 0;
    for (size_t k = 0; k < s.steps.size(); ++k) {
        const Step& step = s.steps[k];
        if (!step.RisingClock() || !counts(k)) continue;
        ++rising;
        // K counts from 1 over all steps of the segment, not just the picked ones.
        const std::string at = label + ", " + noun + " " + std::to_string(k + 1);
        if (step.DataMoved()) failures.push_back(at + ": the data moves with the rising clock");
        if (step.before.brk || step.after.brk)
            failures.push_back(at + ": the clock rises under the strobe");
    }
    if (rising != bits)
        failures.push_back(label + ": " + std::to_string(rising) + " rising clocks for " +
                           std::to_string(bits) + " bits");
}

std::string LevelsText(const Lines& l) {
    return std::string(1, l.dtr ? 'D' : 'd') + (l.rts ? 'R' : 'r') + (l.brk ? 'S' : 's');
}

}  // namespace bootlog
