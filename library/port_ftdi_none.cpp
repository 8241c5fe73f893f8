// The bit-bang driver of the builds without libftdi1 (the boards, whose Debian has no
// multi-arch libftdi1-dev) and of the simulated boards: every open is refused, saying why.
#include <errno.h>

#include <new>

#include "kavril_failure.h"
#include "port_ftdi.h"

namespace kavril {

struct BitbangPort {};

BitbangPort* NewBitbangPort() {
    return new (std::nothrow) BitbangPort;
}

void DeleteBitbangPort(BitbangPort* port) {
    delete port;
}

PortFailure FailureOf(const BitbangPort&) {
    return PortFailure{KAVRIL_FAILURE_NO_BITBANG_DRIVER, ENOTSUP};
}

bool IsOpen(const BitbangPort&) {
    return false;
}

bool OpenPort(BitbangPort&, const char*) {
    return false;
}

void SetRts(BitbangPort&, bool) {}
void SetDtr(BitbangPort&, bool) {}
void ClearBreak(BitbangPort&) {}
void SetBreak(BitbangPort&) {}
void ClosePort(BitbangPort&) {}

}  // namespace kavril
