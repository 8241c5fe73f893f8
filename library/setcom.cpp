#include "KAVRIL.h"

#include "failure.h"
#include "kavril_failure.h"
#include "port.h"
#include "port_cycle.h"
#include "port_name.h"
#include "report.h"

namespace kavril {

// Positions wrap, so counts above 32 send the word's low bits again.
static bool BitAt(uint32_t word, uint32_t k) {
    return ((word >> (k % 32)) & 1u) != 0;
}

}  // namespace kavril

using namespace kavril;

extern "C" const char* KAVRIL_CALL setcom(const char* port, const uint32_t* data, int32_t count) {
    RecordFailure(KAVRIL_FAILURE_NONE, 0);
    if (data == nullptr) {
        RecordFailure(KAVRIL_FAILURE_NO_DATA, 0);
        return NoDataReport();
    }

    // All the memory a call needs is there before the port is opened: a call that drove the
    // port always reports it.
    PortName name = PreparePortName(port);
    if (name.device == nullptr || !MakeRoomForReports(name.shown)) {
        RecordFailure(KAVRIL_FAILURE_NO_MEMORY, 0);
        return NoMemoryReport();
    }
    if (count == 0) count = 8;

    Port& serial = SetcomPort();
    if (!OpenPort(serial, name.device)) {
        RecordFailure(FailureOf(serial));
        return NotAvailableReport(name.shown);
    }
    SetUpPort(serial);

    SetRts(serial, false);
    SetDtr(serial, false);
    ClearBreak(serial);

    // The word is read again for every bit: it is the caller's, not ours.
    for (uint32_t k = count > 0 ? static_cast<uint32_t>(count) : 0; k-- > 0;) {
        ShiftBit(serial, BitAt(*data, k));
    }

    // The strobe stays raised through the close.
    SetBreak(serial);
    ClosePort(serial);
    RecordFailure(FailureOf(serial));

    return TransmittedReport(*data);
}
