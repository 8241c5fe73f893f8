#include <string.h>

#include "kavril_failure.h"
#include "setcom_link.h"

namespace serve {

CallResult ResultOfCall(std::string report) {
    CallResult result;
    result.report = std::move(report);
    const int failure = kavril_failure();
    result.transmitted = failure == KAVRIL_FAILURE_NONE;
    if (!result.transmitted) {
        result.reason = kavril_reason_text(failure);
        if (kavril_failure_errno() != 0) {
            result.reason += std::string(": ") + strerror(kavril_failure_errno());
        }
        result.hint = kavril_reason_hint(failure);
    }
    return result;
}

}  // namespace serve
