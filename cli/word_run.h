// Several VALUEs, '-' or more than 32 bits: the words go out over one open of the port through
// the port-handle entry (kavril_port.h), of the native and simulated builds only.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "change.h"
#include "options.h"
#include "tool_build.h"

namespace word_run {

// Sends options.values, or the VALUEs read from `in` (one a line; blank lines skipped) when
// options.fromInput, in turn, printing each report on `out`, waiting options.intervalMs
// between two, and stopping at the first that did not go out (the reason on standard error).
// Each VALUE goes out as the port's rules make it (a named port's active-low outputs); *now is
// the port's word after the last one that went out, as the user means it. Returns the tool's
// exit status. On the bit-bang driver SIGINT, SIGTERM and SIGHUP end the words after the one
// under way, the port closed as always (exit status 128 plus the signal).
int Run(const cli::Options& options, const kavril::PortRules& rules, FILE* in, FILE* out,
        kavril::Word* now);

// One word of 1 to 32 bits, as the wire carries it, through the bit-bang driver
// (kavril_open_bitbang): opened, sent and closed again, as setcom does on the serial driver.
tool_build::Sent SendBitbang(const std::string& port, const kavril::Word& wire, int32_t bits);

}  // namespace word_run
