// The port cycle: open, configure, drive the three lines, close.
// Each step is one platform call on the Port it is given. A Port belongs to one caller at a
// time; different Ports may be driven from different threads at once.
#pragma once
#include <stdint.h>

namespace kavril {

// Each set of port operations has its own (port_win32.cpp, port_posix.cpp).
struct Port;

// The one port setcom drives: setcom is not reentrant.
Port& SetcomPort();

// A port of its own for the port-handle entry, closed; null when memory is short.
Port* NewPort();
void DeletePort(Port* port);  // closes it first

// Why the port's cycle reached no register since OpenPort (a kavril_failure_reason, none
// when its bits went out), and the errno behind it.
struct PortFailure {
    int reason;
    int error;
};
PortFailure FailureOf(const Port& port);

// Until a line call finds the device gone, or ClosePort.
bool IsOpen(const Port& port);

// Whether the open port's device is still there, driving no line: a USB adapter pulled out
// hangs its port up at once. A port found gone is closed, its failure KAVRIL_FAILURE_GONE.
bool StillThere(Port& port);

// What OpenPort would find of the device by its name alone, opening nothing: a reason, none
// when it looks like a port to open (whether it opens is only known by opening it).
PortFailure ExamineDevice(const char* deviceName);

bool OpenPort(Port& port, const char* deviceName);
bool SetTimeouts(Port& port);
bool SetQueues(Port& port, uint32_t inputSize, uint32_t outputSize);
bool SetLineState(Port& port, uint32_t baud);

void SetRts(Port& port, bool active);
void SetDtr(Port& port, bool active);
void ClearBreak(Port& port);
void SetBreak(Port& port);

void ClosePort(Port& port);

}  // namespace kavril
