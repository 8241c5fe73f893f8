// The command line of `kavril`: what to send, where, and what to show of it.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "word.h"

namespace cli {

// The most bits -n takes: what one word on a held port may have.
const int32_t kMostBits = 4096;

// One VALUE as typed.
struct Value {
    std::string text;   // as typed, for messages
    kavril::Word word;  // as the user means it
};

// What the tool does with the port: send VALUEs, or one of the commands over single outputs.
enum class Command { kValue, kOn, kOff, kToggle, kPulse, kAllOff, kStatus };

struct Options {
    std::string port;           // empty: not given, the build's default applies
    int32_t bits = 8;           // as the panel sends
    bool bitsGiven = false;     // -n wins over a named port's bits
    std::vector<Value> values;  // every VALUE, in order
    // Without -n, a VALUE wider than 32 bits waits for the port's bits (a config port's may
    // take it): the usage error it gets on a port of 32 bits or fewer; empty when none.
    std::string narrowError;
    bool fromInput = false;  // VALUE '-': one VALUE a line from standard input
    int intervalMs = 0;      // --interval: the wait between two VALUEs
    bool trace = false;
    std::string svgFile;     // empty: no diagram
    bool simulate = false;   // the simulated boards rather than a real port
    bool bitbang = false;    // --bitbang: an FTDI chip's bit-bang mode clocks each word out
    std::string configFile;  // empty: the standard places
    Command command = Command::kValue;
    std::vector<std::string> outputs;  // the command's OUTPUTs: config names or numbers from 1
    int pulseMs = 0;                   // pulse's DURATION
    bool json = false;                 // --json: one JSON object for scripts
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
    kOutputs,      // on, off, toggle, pulse, all-off or status (outputs_run.h)
};

struct Parsed {
    Action action = Action::kUsageError;
    Options options;
    std::string error;     // for kUsageError: what was wrong, naming the argument
    size_t serveArgs = 0;  // for kServe: how many arguments at the end are serve's
};

// VALUE for a word of BITS bits: 0xA5, 165 or 0b10100101, underscores between digits, at most
// 32 bits; for BITS over 32, hexadecimal and binary VALUEs of up to kMostBits bits. False with
// the usage error.
bool ParseValue(const std::string& text, int32_t bits, Value* value, std::string* error);

// "200ms", "1.5s" or "0" in milliseconds, at most a day; false for anything else.
bool ParseInterval(const std::string& text, int* milliseconds);

// A pulse's length: "500ms", "2s", "1.5s" or "1m", more than nothing and at most a day.
bool ParseDuration(const std::string& text, int* milliseconds);

// The command's name as typed: "on", "all-off", ...
const char* CommandName(Command command);

// Whether the VALUEs go out over one open of the port (the port-handle entry): more than
// one, '-', more than 32 bits, or the bit-bang driver, which only that entry has. One VALUE of
// at most 32 bits on the serial driver goes through setcom.
bool HeldOpen(const Options& options);

Parsed ParseArgs(const std::vector<std::string>& args);  // without the program name

// Empty when VALUE fits in BITS, else the usage error that says so. Checked once the port,
// and so its bits, are known.
std::string WidthError(const Value& value, int32_t bits);

// The usage error of the VALUEs to send, once the options are aimed at the port (tool_port.h):
// each must fit its bits, and --svg draws one of at most 32. Empty when there is none.
std::string ValuesError(const Options& options);

// The help text, with what -p means on this build and the options and notes only it has.
std::string Usage(const std::string& portHelp, const std::string& buildOptions,
                  const std::string& buildNotes);

}  // namespace cli
