// The port operations over the Win32 communications API (and the host stand-in of it).
#include "port.h"

#include <stdlib.h>

#include "comm_api.h"
#include "kavril_failure.h"
#include "port_win32.h"

namespace kavril {

Port& SetcomPort() {
    static Port port = {INVALID_HANDLE_VALUE, false, false};
    return port;
}

// calloc, which the DLL imports already: the link drops this function from the DLL, which has
// no entry that calls it, but keeps the imports it named.
Port* NewPort() {
    Port* port = static_cast<Port*>(calloc(1, sizeof(Port)));
    if (port != nullptr) *port = Port{INVALID_HANDLE_VALUE, false, false};
    return port;
}

void DeletePort(Port* port) {
    if (port == nullptr) return;
    if (IsOpen(*port)) ClosePort(*port);
    free(port);
}

// Absent or held elsewhere: telling them apart would take a call the sequence does not make.
PortFailure FailureOf(const Port& port) {
    if (port.gone) return PortFailure{KAVRIL_FAILURE_GONE, 0};
    return PortFailure{port.opened ? KAVRIL_FAILURE_NONE : KAVRIL_FAILURE_NOT_AVAILABLE, 0};
}

bool IsOpen(const Port& port) {
    return port.handle != INVALID_HANDLE_VALUE;
}

bool OpenPort(Port& port, const char* deviceName) {
    port.handle = CreateFileA(deviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    port.opened = IsOpen(port);
    port.gone = false;
    return port.opened;
}


bool SetTimeouts(Port& port) {
    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = 1;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 1;
    timeouts.WriteTotalTimeoutMultiplier = 2;
    timeouts.WriteTotalTimeoutConstant = 2;
    return SetCommTimeouts(port.handle, &timeouts) != FALSE;
}

bool SetQueues(Port& port, uint32_t inputSize, uint32_t outputSize) {
    return SetupComm(port.handle, inputSize, outputSize) != FALSE;
}

// Every field set on purpose, the odd ones included: 1.5 stop bits, XON 0x0B, XOFF 0x0D.
bool SetLineState(Port& port, uint32_t baud) {
    DCB dcb;
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = baud;
    dcb.fBinary = 1;
    dcb.fParity = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fTXContinueOnXoff = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    dcb.fAbortOnError = 0;
    dcb.fDummy2 = 0;
    dcb.wReserved = 0;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONE5STOPBITS;
    dcb.XonChar = 0x0B;
    dcb.XoffChar = 0x0D;
    dcb.ErrorChar = 0;
    dcb.EofChar = 0;
    dcb.EvtChar = 0;
    dcb.wReserved1 = 0x41;
    return SetCommState(port.handle, &dcb) != FALSE;
}

void SetRts(Port& port, bool active) {
    EscapeCommFunction(port.handle, active ? SETRTS : CLRRTS);
}

void SetDtr(Port& port, bool active) {
    EscapeCommFunction(port.handle, active ? SETDTR : CLRDTR);
}

void ClearBreak(Port& port) {
    ClearCommBreak(port.handle);
}

void SetBreak(Port& port) {
    SetCommBreak(port.handle);
}

void ClosePort(Port& port) {
    CloseHandle(port.handle);
    port.handle = INVALID_HANDLE_VALUE;
}

}  // namespace kavril
