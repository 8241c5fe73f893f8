// The Win32 port object, shared by the port operations (port_win32.cpp) and the check between
// words (port_win32_check.cpp), which only the held-port libraries have: the DLL imports no
// call it never makes.
#pragma once
#include "comm_api.h"

namespace kavril {

// The handle is only valid between a successful OpenPort and the ClosePort that follows it.
// What each line call returns is not looked at, so the only failure is the open's.
struct Port {
    HANDLE handle;
    bool opened;
    bool gone;  // found gone between words; only StillThere looks
};

}  // namespace kavril
