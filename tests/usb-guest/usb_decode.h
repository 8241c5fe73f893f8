// Reads what one USB serial guest boot left behind: QEMU's trace of the control transfers its
// FTDI adapter (usb-serial) got, the guest's report on the debug console and the case table
// both sides ran. QEMU itself ignores the modem lines and the break, so they are decoded from
// the requests: DTR and RTS from SET_MODEM_CTRL, the break from bit 14 of SET_DATA; then they
// drive the CD4094 model and the checks below.
#pragma once
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "boot_report.h"
#include "line_steps.h"

namespace usb {

// The FTDI vendor requests, as QEMU's trace shows them (bmRequestType << 8 | bRequest).
const unsigned kReset = 0x4000;
const unsigned kSetModemCtrl = 0x4001;
const unsigned kSetData = 0x4004;
const unsigned kGetModemStatus = 0xC005;
const unsigned kBreakBit = 1u << 14;

struct Case {
    std::string kind;  // first, call, held, refused, timed-calls or timed-held
    std::string name;
    int registers = 1;
    int bits = 8;
    std::vector<std::string> values;  // as the tool takes them
    std::vector<std::vector<uint8_t>> words;  // the same, big-endian, (bits + 7) / 8 bytes
};

// Words the timed cases send, each the case's one value.
const int kTimedWords = 16;

// The rows of the case table; throws std::runtime_error on a malformed row.
std::vector<Case> ParseCases(const std::string& text);

// How many words a case sends, and which one the n-th is.
int WordsOf(const Case& c);
const std::vector<uint8_t>& WordOf(const Case& c, int n);

using bootlog::Lines;
using bootlog::Segment;
// One control transfer to the adapter and the lines just after it.
using Transfer = bootlog::Step;

bool BreakOff(const Transfer& t);
bool BreakOn(const Transfer& t);

// The trace's lines in order: usb_serial_handle_control lines are the transfers, serial_write
// lines to offset 7 (the 16550's scratch register) the case marks. Transfers before the first
// mark are the boot's and only set the starting levels.
std::vector<Segment> DecodeTrace(const std::string& trace);

// A refused case's second opener: its exit status and standard error.
struct SecondOpener {
    int status = -1;
    std::vector<std::string> err;
};

struct Report : bootlog::Report {
    std::map<int, SecondOpener> second;  // by case number
};

// The guest's debug-console log: "case N NAME rc=S", "out N TEXT", "err N TEXT", "second N rc=S",
// "serr N TEXT", "guest done N".
Report ParseReport(const std::string& log);

// The chain's outputs after each rising strobe of the segment, from cleared registers: one
// entry per latched word, register 0 (Q1..Q8) last, as the word's bytes are.
std::vector<std::vector<uint8_t>> LatchedWords(const Segment& segment, int registers);

// Transfers per word on a held port: from a break-off request to the next break-on one, both
// counted; one entry per word.
std::vector<int> TransfersPerHeldWord(const Segment& segment);

// Each check returns its failures, one line each; empty means it held. `notes` gets the
// figures behind it.
using Check = std::vector<std::string> (*)(const std::vector<Case>&, const std::vector<Segment>&,
                                           const Report&, std::vector<std::string>& notes);

// Marks, results and table agree: every row ran once, in order, and the guest finished.
std::vector<std::string> CheckRun(const std::vector<Case>&, const std::vector<Segment>&,
                                  const Report&, std::vector<std::string>& notes);
// Every word latches whole, in order, and its report says so.
std::vector<std::string> CheckLatch(const std::vector<Case>&, const std::vector<Segment>&,
                                    const Report&, std::vector<std::string>& notes);
// Data never moves with a rising clock, the clock never rises under the strobe, one rising
// clock per bit.
std::vector<std::string> CheckClock(const std::vector<Case>&, const std::vector<Segment>&,
                                    const Report&, std::vector<std::string>& notes);
// An 8-bit setcom call (after the first) costs at most 26 transfers, a word on a held port at
// most 19 (two more a bit for wider words), and every modem-control request of a word moves a
// line.
std::vector<std::string> CheckTransfers(const std::vector<Case>&, const std::vector<Segment>&,
                                        const Report&, std::vector<std::string>& notes);
// An unprivileged second opener is refused while the port is held, and reaches the adapter
// not at all: nothing goes to it between the holder's two words.
std::vector<std::string> CheckRefused(const std::vector<Case>&, const std::vector<Segment>&,
                                      const Report&, std::vector<std::string>& notes);

// The check of that name (run, latch, clock, transfers, refused), or null.
Check CheckNamed(const std::string& name);

struct Figures {
    int callTransfers = -1;  // the most an 8-bit setcom call after the first costs
    int heldTransfers = -1;  // the most an 8-bit word on a held port costs
    double callNs = -1;      // guest time per word, one setcom call each
    double heldNs = -1;      // guest time per word on a held port
};
Figures FiguresOf(const std::vector<Case>&, const std::vector<Segment>&, const Report&);

}  // namespace usb
