/*
 * Prints the reason to standard error and returns the status without exiting, so callers write
 * `return UsageError(error)`.
 */
#include "exit_status.h"

#include <stdio.h>

namespace cli {

int UsageError(const std::string& what) {
    fprintf(stderr, "kavril: %s\nTry 'kavril --help'.\n", what.c_str());
    return kUsageError;
}

int NotTransmitted(const std::string& what) {
    fprintf(stderr, "kavril: %s\n", what.c_str());
    return kNotTransmitted;
}

}  // namespace cli
