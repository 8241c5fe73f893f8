// What setcom costs beyond the port calls it must make: the same stand-in calls are made
// once through setcom and once written out by hand. Run under callgrind (bench/bench.sh),
// which counts instructions inside RunSetcom and RunBare only.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "KAVRIL.h"
#include "comm_api.h"
#include "sim_board.h"

// C linkage gives callgrind a plain name to select, and noinline keeps the function from
// dissolving into main, where its instructions could not be told apart.
extern "C" __attribute__((noinline)) void RunSetcom(int calls) {
    uint32_t word = 0xA5;
    for (int i = 0; i < calls; ++i) setcom("COM1", &word, 8);
}

// Opens, configures and closes the port for every word, so that the port calls are weighed against
// those of one setcom.
static void SendBare(uint32_t word) {
    HANDLE port = CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (port == INVALID_HANDLE_VALUE) return;
    COMMTIMEOUTS timeouts = {1, 0, 1, 2, 2};
    SetCommTimeouts(port, &timeouts);
    SetupComm(port, 2048, 512);
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 9600;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ByteSize = 8;
    dcb.StopBits = ONE5STOPBITS;
    dcb.XonChar = 0x0B;
    dcb.XoffChar = 0x0D;
    dcb.wReserved1 = 0x41;
    SetCommState(port, &dcb);
    EscapeCommFunction(port, CLRRTS);
    EscapeCommFunction(port, CLRDTR);
    ClearCommBreak(port);
    // Highest bit first: 0xA5 sets DTR for bits 7, 5, 2 and 0 and clears it for the others. DTR
    // changes only while RTS is low, and RTS then rises with the data already in place.
    for (int k = 7; k >= 0; --k) {
        EscapeCommFunction(port, CLRRTS);
        EscapeCommFunction(port, (word >> k) & 1 ? SETDTR : CLRDTR);
        EscapeCommFunction(port, SETRTS);
    }
    SetCommBreak(port);
    CloseHandle(port);
}

extern "C" __attribute__((noinline)) void RunBare(int calls) {
    for (int i = 0; i < calls; ++i) SendBare(0xA5);
}

// The port is added and logging turned off before either loop runs. The exit status is 1 if a
// handle is still open afterwards.
int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: setcom_bench setcom|bare CALLS\n");
        return 2;
    }
    int calls = atoi(argv[2]);
    sim::AddPort("COM1");
    sim::SetLogging(false);
    if (strcmp(argv[1], "setcom") == 0) RunSetcom(calls);
    else RunBare(calls);
    return sim::OpenHandles() == 0 ? 0 : 1;
}
