/*
 * Joins port, reason, system error and hint into one message, leaving out the error when it is 0
 * and the hint when empty.
 */
#include "explain.h"

#include <string.h>

#include "kavril_failure.h"

namespace cli {

std::string Explain(const std::string& port, int reason, int error) {
    if (reason == KAVRIL_FAILURE_NONE) return std::string();
    std::string text = port + ": " + kavril_reason_text(reason);
    if (error != 0) text += std::string(" (") + strerror(error) + ")";
    const char* hint = kavril_reason_hint(reason);
    return hint[0] != '\0' ? text + ". " + hint : text;
}

}  // namespace cli
