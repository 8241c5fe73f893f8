// What the guests' check tools share: reading the boot's files and saying how a check went.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace bootlog {

// The whole file; throws std::runtime_error naming the path when it cannot be read.
std::string ReadFile(const char* path);

// Prints the check's notes; when it failed, also `heading`, the dump a person reads the
// failure from, and the failures on standard error, a FAIL line each. The tool's exit
// status: 0 when the check held, else 1.
int Outcome(const std::vector<std::string>& notes, const std::vector<std::string>& failures,
            const char* heading, const std::function<void()>& dump);

}  // namespace bootlog
