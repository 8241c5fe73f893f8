// Where the port operations and the entry leave the reason a call reached no register.
#pragma once

#include "port.h"

namespace kavril {

// Replaces the last call's reason (kavril_failure_reason) and errno.
void RecordFailure(int reason, int error);

// The same with what the port's cycle met.
inline void RecordFailure(const PortFailure& failure) {
    RecordFailure(failure.reason, failure.error);
}

}  // namespace kavril
