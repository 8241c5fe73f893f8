// Reads what one guest boot left behind: QEMU's trace of the writes to the 16550, the
// guest's own report on the debug console and the case table both sides ran. Turns the
// register writes into line changes per case and checks them.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "boot_report.h"
#include "line_steps.h"

namespace guest {

using bootlog::Lines;
using bootlog::Report;
using bootlog::Result;
using bootlog::Segment;
// A register write that moved DTR, RTS or the break state (others are not changes).
using Change = bootlog::Step;

struct Case {
    std::string kind;  // first, word, refused, stty or speed0
    std::string name;
    int registers = 1;
    int bits = 8;
    uint32_t value = 0;
};

// The rows of the case table; throws std::runtime_error on a malformed row.
std::vector<Case> ParseCases(const std::string& text);

// The trace's serial_write lines in order: offset 4 (MCR) carries DTR and RTS, offset 3
// (LCR) the break, offset 7 (scratch) the case marks. Writes before the first mark are
// the boot's and only set the starting levels.
std::vector<Segment> DecodeTrace(const std::string& trace);

// The guest's debug-console log: "case N NAME rc=S", "out N TEXT", "err N TEXT", "guest done N".
using bootlog::ParseReport;

// The latched outputs a chain of `registers` CD4094s shows after the segment, starting
// from cleared registers.
uint32_t LatchedAfter(const Segment& segment, int registers);

// Each check returns its failures, one line each; empty means it held. `notes` gets the
// figures behind it.
using Check = std::vector<std::string> (*)(const std::vector<Case>&, const std::vector<Segment>&,
                                           const Report&, std::vector<std::string>& notes);

// Marks, results and table agree: every row ran once, in order, and the guest finished.
std::vector<std::string> CheckRun(const std::vector<Case>&, const std::vector<Segment>&,
                                  const Report&, std::vector<std::string>& notes);
// Every word latches its low bits and the tool reports it.
std::vector<std::string> CheckLatch(const std::vector<Case>&, const std::vector<Segment>&,
                                    const Report&, std::vector<std::string>& notes);
// Data never moves with a rising clock, the clock never rises under the strobe, one
// rising clock per bit.
std::vector<std::string> CheckClock(const std::vector<Case>&, const std::vector<Segment>&,
                                    const Report&, std::vector<std::string>& notes);
// An 8-bit word takes at most 19 line changes on the wire, counting the kernel's own raise at
// open, and at most 18 after that open: a change more in the library shows either way.
std::vector<std::string> CheckChanges(const std::vector<Case>&, const std::vector<Segment>&,
                                      const Report&, std::vector<std::string>& notes);
// A call while another process holds the port is refused and drives nothing.
std::vector<std::string> CheckRefused(const std::vector<Case>&, const std::vector<Segment>&,
                                      const Report&, std::vector<std::string>& notes);
// HUPCL stays cleared: the port shows -hupcl and no open makes a clock edge.
std::vector<std::string> CheckHupcl(const std::vector<Case>&, const std::vector<Segment>&,
                                    const Report&, std::vector<std::string>& notes);

// The check called NAME (latch, clock, changes, refused, hupcl), or null.
Check CheckNamed(const std::string& name);

// Most line changes any 8-bit word case took, or -1 without such a case; with `afterOpen`, not
// counting those before the call's first clock-low (the kernel's at open).
int MostChangesPerByte(const std::vector<Case>&, const std::vector<Segment>&,
                       bool afterOpen = false);

}  // namespace guest
