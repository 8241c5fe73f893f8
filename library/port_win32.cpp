// The port operations over the Win32 communications API (and the host stand-in of it).
#include "port.h"

#include "comm_api.h"
#include "failure.h"
#include "kavril_failure.h"

namespace kavril {

// Only valid between a successful OpenPort and the ClosePort that follows it.
static HANDLE PortHandle = INVALID_HANDLE_VALUE;

bool OpenPort(const char* deviceName) {
    PortHandle = CreateFileA(deviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (PortHandle != INVALID_HANDLE_VALUE) return true;
    // Absent or held elsewhere: telling them apart would take a call the sequence does not make.
    RecordFailure(KAVRIL_FAILURE_NOT_AVAILABLE, 0);
    return false;
}

bool SetTimeouts() {
    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = 1;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 1;
    timeouts.WriteTotalTimeoutMultiplier = 2;
    timeouts.WriteTotalTimeoutConstant = 2;
    return SetCommTimeouts(PortHandle, &timeouts) != FALSE;
}

bool SetQueues(uint32_t inputSize, uint32_t outputSize) {
    return SetupComm(PortHandle, inputSize, outputSize) != FALSE;
}

// Every field set on purpose, the odd ones included: 1.5 stop bits, XON 0x0B, XOFF 0x0D.
bool SetLineState(uint32_t baud) {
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
    return SetCommState(PortHandle, &dcb) != FALSE;
}

void SetRts(bool active) {
    EscapeCommFunction(PortHandle, active ? SETRTS : CLRRTS);
}

void SetDtr(bool active) {
    EscapeCommFunction(PortHandle, active ? SETDTR : CLRDTR);
}

void ClearBreak() {
    ClearCommBreak(PortHandle);
}

void SetBreak() {
    SetCommBreak(PortHandle);
}

void ClosePort() {
    CloseHandle(PortHandle);
    PortHandle = INVALID_HANDLE_VALUE;
}

}  // namespace kavril
