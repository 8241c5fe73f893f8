// One VALUE of at most 32 bits on the serial driver: setcom opens the port, sends the word and
// closes the port again. KAVRIL.dll has no other call, and every build sends one word so.
#pragma once
#include <stdio.h>

#include <string>

#include "change.h"
#include "options.h"
#include "tool_build.h"

namespace setcom_run {

// One word of 1 to 32 bits, as the wire carries it, through setcom.
tool_build::Sent SendOne(const std::string& port, const kavril::Word& wire, int32_t bits);

// Sends options.values[0] to options.port as the port's rules make it, each report printed on
// `out` and why it failed on standard error. *report: the last report; *now: the port's word
// after the last word that went out, as the user means it. Returns the tool's exit status.
int Run(const cli::Options& options, const kavril::PortRules& rules, FILE* out, std::string* report,
        kavril::Word* now);

}  // namespace setcom_run
