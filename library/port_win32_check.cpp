#include "kavril_failure.h"
#include "port.h"
#include "port_win32.h"

namespace kavril {

// Only an open tells absent, held and there apart.
PortFailure ExamineDevice(const char*) {
    return PortFailure{KAVRIL_FAILURE_NONE, 0};
}

// A removed device fails every call on its handle; asking for its errors changes nothing.
bool StillThere(Port& port) {
    if (!IsOpen(port)) return false;
    DWORD errors = 0;
    if (ClearCommError(port.handle, &errors, nullptr)) return true;
    ClosePort(port);
    port.gone = true;
    return false;
}

}  // namespace kavril
