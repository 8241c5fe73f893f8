// The tool's exit status, as its help text gives it, and its two ways of saying on standard
// error why it stopped.
#pragma once
#include <string>

namespace cli {

const int kTransmitted = 0;
const int kNotTransmitted = 1;  // the port is not available, or the bits reached no register
const int kUsageError = 2;      // a usage error or a bad config file: nothing was sent
const int kNotDrawn = 3;        // transmitted, but the diagram could not be written

// "kavril: WHAT" and the way to the help text; returns kUsageError.
int UsageError(const std::string& what);

// "kavril: WHAT"; returns kNotTransmitted.
int NotTransmitted(const std::string& what);

}  // namespace cli
