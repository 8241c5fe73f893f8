// What the tool can show of the board behind the port. The host build's ports are simulated
// boards it can watch (board_view_sim.cpp); behind a real port there is nothing to see
// (board_view_none.cpp).
#pragma once
#include <stdio.h>

#include <string>

#include "options.h"

namespace board_view {

// Help lines for the options this build adds, and notes on its ports; either may be empty.
const char* UsageOptions();
const char* UsageNotes();

// Before the call: false, with a message, when the options ask for more than this build can
// show or the diagram's file cannot be written. Nothing has been sent then.
bool Prepare(const cli::Options& options, std::string* error);

// After a call whose bits went out: the lamps, the trace and the diagram the options ask for.
bool Show(const cli::Options& options, FILE* out, std::string* error);

}  // namespace board_view
