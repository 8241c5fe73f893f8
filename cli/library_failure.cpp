// The native and simulated libraries say themselves why a call reached no register.
#include "kavril_failure.h"
#include "tool_build.h"

namespace tool_build {

Failure FailureOf(const char*) {
    return Failure{kavril_failure(), kavril_failure_errno()};
}

}  // namespace tool_build
