// The command line of `kavril`: what to send, where, and what to show of it.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace cli {

struct Options {
    std::string port;  // empty: not given, the build's default applies
    int32_t bits = 8;  // as the panel sends
    bool bitsGiven = false;  // -n wins over a named port's bits
    uint32_t value = 0;
    std::string valueText;  // as typed, for messages
    bool trace = false;
    std::string svgFile;  // empty: no diagram
    bool simulate = false;  // the simulated boards rather than a real port
    std::string configFile;  // empty: the standard places
};

enum class Action {
    kSend,
    kList,
    kHelp,
    kVersion,
    kUsageError,
    kBareUsage,    // nothing at all on the command line
    kConfigCheck,  // kavril config check
    kServe,        // kavril serve ARGS..., ARGS its own
};

struct Parsed {
    Action action = Action::kUsageError;
    Options options;
    std::string error;  // for kUsageError: what was wrong, naming the argument
    size_t serveArgs = 0;  // for kServe: how many arguments at the end are serve's
};

// 0xA5, 165 or 0b10100101; underscores may separate digits. False for anything else and for
// values that need more than 32 bits.
bool ParseValue(const std::string& text, uint32_t* value);

Parsed ParseArgs(const std::vector<std::string>& args);  // without the program name

// Empty when VALUE fits in BITS, else the usage error that says so. Checked once the port,
// and so its bits, are known.
std::string WidthError(const Options& options);

// The help text, with what -p means on this build and the options and notes only it has.
std::string Usage(const std::string& portHelp, const std::string& buildOptions,
                  const std::string& buildNotes);

}  // namespace cli
