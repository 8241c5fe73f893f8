// Where the port operations and the entry leave the reason a call reached no register.
#pragma once

namespace kavril {

// Replaces the last call's reason (kavril_failure_reason) and errno.
void RecordFailure(int reason, int error);

}  // namespace kavril
