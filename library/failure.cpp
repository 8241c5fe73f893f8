#include "failure.h"

#include "kavril_failure.h"

namespace kavril {

// One value per process, like setcom's port: setcom is called one call at a time.
static int failure = KAVRIL_FAILURE_NONE;
static int failureErrno = 0;

void RecordFailure(int reason, int error) {
    failure = reason;
    failureErrno = error;
}

}  // namespace kavril

extern "C" int kavril_failure(void) {
    return kavril::failure;
}

extern "C" int kavril_failure_errno(void) {
    return kavril::failureErrno;
}
