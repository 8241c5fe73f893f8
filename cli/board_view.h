// What this build of the tool has around the setcom call: its ports, and what it can show of
// the board behind them. The simulated build watches its boards (board_view_sim.cpp); the
// native build drives real ports and knows why a call reached nothing (board_view_native.cpp);
// behind the Windows build's real port there is only the report (board_view_none.cpp).
#pragma once
#include <stdio.h>

#include <string>

#include "options.h"

namespace board_view {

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

// The port when -p was not given: false, with a message, where there is no default.
bool DefaultPort(std::string* port, std::string* error);

// Before the call: false, with a message, when the options ask for more than this build can
// show or the diagram's file cannot be written. Nothing has been sent then.
bool Prepare(const cli::Options& options, std::string* error);

// After the call: whether the bits reached a register, and if not, why, as far as this build
// knows (a transmitted report from a port without control lines reached none).
bool Reached(const cli::Options& options, bool transmitted, std::string* why);

// After a call whose bits went out: the lamps, the trace and the diagram the options ask for.
bool Show(const cli::Options& options, FILE* out, std::string* error);

}  // namespace board_view
