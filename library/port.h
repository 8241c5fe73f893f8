// The port cycle: open, configure, drive the three lines, close.
// One device at a time; each step is one platform call on PortHandle.
#pragma once
#include <stdint.h>

namespace kavril {

bool OpenPort(const char* deviceName);
bool SetTimeouts();
bool SetQueues(uint32_t inputSize, uint32_t outputSize);
bool SetLineState(uint32_t baud);

void SetRts(bool active);
void SetDtr(bool active);
void ClearBreak();
void SetBreak();

void ClosePort();

}  // namespace kavril
