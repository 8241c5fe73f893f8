// The port operations of the FTDI bit-bang driver, beside port.h's serial ones and named as
// they are, so that the port-handle entry drives a word through either the same way. The line
// calls only add pin states to the word in hand (port_ftdi_pins.h); SetBreak sends the whole
// word in one bulk transfer. port_ftdi.cpp is the driver over libftdi1, port_ftdi_none.cpp
// the stand-in of the builds without it, which refuses every open.
#pragma once
#include "port.h"

namespace kavril {

struct BitbangPort;

// Closed, with room for the longest word's pin states; null when memory is short.
BitbangPort* NewBitbangPort();
void DeleteBitbangPort(BitbangPort* port);  // closes it first

PortFailure FailureOf(const BitbangPort& port);
bool IsOpen(const BitbangPort& port);

// Finds the chip behind the serial device `deviceName`, takes it from ftdi_sio and sets its
// three pins up as outputs in bit-bang mode, every line inactive.
bool OpenPort(BitbangPort& port, const char* deviceName);

void SetRts(BitbangPort& port, bool active);
void SetDtr(BitbangPort& port, bool active);
void ClearBreak(BitbangPort& port);
void SetBreak(BitbangPort& port);

// Waits until the chip has clocked the last word out, and gives the chip back to ftdi_sio.
void ClosePort(BitbangPort& port);

}  // namespace kavril
