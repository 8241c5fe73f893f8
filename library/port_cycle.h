// The steps setcom and the port-handle entry share, in the order the port takes them.
#pragma once
#include "port.h"

namespace kavril {

const uint32_t kBaud = 9600;
const uint32_t kInputQueue = 2048;
const uint32_t kOutputQueue = 512;

// Once the port is open. What each configuration step returns is deliberately not looked at.
inline void SetUpPort(Port& port) {
    SetTimeouts(port);
    SetQueues(port, kInputQueue, kOutputQueue);
    SetLineState(port, kBaud);
}

// The register takes the data on the rising clock. Either driver's port: the serial one
// (port.h) or the bit-bang one (port_ftdi.h).
template <typename AnyPort>
inline void ShiftBit(AnyPort& port, bool bit) {
    SetRts(port, false);
    SetDtr(port, bit);
    SetRts(port, true);
}

}  // namespace kavril
