// The command line of `kavril`: what to send, where, and what to show of it.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace cli {

struct Options {
    std::string port;  // empty: not given, the build's default applies
    int32_t bits = 8;  // as the panel sends
    uint32_t value = 0;
    bool trace = false;
    std::string svgFile;  // empty: no diagram
    bool simulate = false;  // the simulated boards rather than a real port
};

enum class Action { kSend, kList, kHelp, kVersion, kUsageError };

struct Parsed {
    Action action = Action::kUsageError;
    Options options;
    std::string error;  // for kUsageError: what was wrong, naming the argument
};

// 0xA5, 165 or 0b10100101; underscores may separate digits. False for anything else and for
// values that need more than 32 bits.
bool ParseValue(const std::string& text, uint32_t* value);

Parsed ParseArgs(const std::vector<std::string>& args);  // without the program name

// The help text, with what -p means on this build and the options and notes only it has.
std::string Usage(const std::string& portHelp, const std::string& buildOptions,
                  const std::string& buildNotes);

}  // namespace cli
