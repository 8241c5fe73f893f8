// What this build of the tool has around the setcom call: its ports, what it can show of the
// board behind them, and how it learns whether the bits went out. One set of files per build:
// native_*.cpp (real serial ports), sim_build.cpp (the simulated boards, which it watches),
// windows_build.cpp (KAVRIL.dll, behind which there is only the report).
#pragma once
#include <stdio.h>

#include <string>

#include "options.h"

namespace tool_build {

// What -p means here, the help lines for the options this build adds, and notes on its
// ports; the last two may be empty.
const char* PortHelp();
const char* UsageOptions();
const char* UsageNotes();

// --list: the serial ports this build can reach, one a line, none of them opened.
bool ListPorts(FILE* out, std::string* error);

// Hands the whole command line to another program when the options ask for one this build
// is not (the native tool passes --simulate on to the simulated one). Returns only when it
// does not: true when nothing had to be handed on, false with a message when it failed.
bool HandOn(const cli::Options& options, char** argv, std::string* error);

// What an open would find of `device` by its name alone, opening nothing: a
// kavril_failure_reason (the kernel's console, no such device, ...), none where only an open
// can tell.
int Examine(const std::string& device);

// The port when -p was not given: false, with a message, where there is no default.
bool DefaultPort(std::string* port, std::string* error);

// Before the call: false, with a message, when the options ask for more than this build can
// show or the diagram's file cannot be written. Nothing has been sent then.
bool Prepare(const cli::Options& options, std::string* error);

// After the call: why its bits reached no register (a kavril_failure_reason, none when they
// went out) and the errno behind it.
struct Failure {
    int reason;
    int error;
};
Failure FailureOf(const char* report);

// One word's call: its report, in setcom's words, and why its bits reached no register.
struct Sent {
    std::string report;
    Failure failure{0, 0};
};

// After a call whose bits went out: the lamps, the trace and the diagram the options ask for.
bool Show(const cli::Options& options, FILE* out, std::string* error);

}  // namespace tool_build
