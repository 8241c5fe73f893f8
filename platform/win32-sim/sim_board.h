// Control of the simulated serial ports behind the host stand-in: which ports exist, how
// they misbehave, and what they saw. Every communications call is logged in order.
// Every call here and in comm_api.h takes the board's one lock, so ports held open on
// different threads may be driven at once; what Log and Trace return is only safe to read
// while nothing drives the board.
#pragma once
#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

namespace sim {

// Steps a port can be told to refuse (they return FALSE and change nothing).
enum Refuse : unsigned {
    kRefuseTimeouts = 1u << 0,
    kRefuseQueues = 1u << 1,
    kRefuseState = 1u << 2,
    kRefuseSetRts = 1u << 3,
    kRefuseClearRts = 1u << 4,
    kRefuseSetDtr = 1u << 5,
    kRefuseClearDtr = 1u << 6,
    kRefuseClearBreak = 1u << 7,
    kRefuseSetBreak = 1u << 8,
    kRefuseClose = 1u << 9,  // the handle is closed all the same, as Windows does
};

struct PortSetup {
    bool heldElsewhere = false;  // another program has it open
    unsigned refuse = 0;         // Refuse bits
    int registers = 1;           // CD4094s in the chain
    int vanishAfterCalls = -1;   // the device disappears after this many calls on its handle
};

struct Lines {
    bool dtr = false;
    bool rts = false;
    bool brk = false;  // transmit line in the break state
};

// One line primitive that reached a port, and the board just after it.
struct LineEvent {
    std::string call;
    Lines lines;
    uint32_t outputs;
    std::chrono::steady_clock::time_point at{};  // the board's clock: when it saw the change
};

void Reset();  // no ports, empty log; open handles are forgotten
void AddPort(const std::string& name, PortSetup setup = {});

const std::vector<std::string>& Log();
void ClearLog();
void SetLogging(bool on);  // off keeps long runs from growing the log

int OpenHandles();     // opened and not yet closed
int MostOpenAtOnce();  // the most handles open at one time since Reset: 1 when cycles never overlap
int OpenCount();    // successful opens since Reset
int CloseCount();   // handles closed since Reset

Lines LinesOf(const std::string& port);
uint32_t Outputs(const std::string& port);  // register 0's Q1..Q8 in bits 0..7, register 1 next
uint8_t OutputsOf(const std::string& port, int registerIndex);
const std::vector<LineEvent>& Trace(const std::string& port);

// The port's device goes, as a USB adapter pulled out: every call on its open handle fails,
// and it cannot be opened; Plug brings it back for the next open.
void Unplug(const std::string& port);
void Plug(const std::string& port);

}  // namespace sim
