// One output at a time: on, off, toggle, pulse, all-off and status, and where whole VALUEs
// go. Where a kavril serve on this machine serves the port (its Unix socket, served_port.h),
// every change goes through it, so the page, the API and the tool agree; else the tool keeps
// the port's word in its own state file (tool_state.h). Native and simulated builds only.
#pragma once
#include <stdio.h>

#include <string>

#include "config.h"
#include "options.h"
#include "tool_port.h"

namespace outputs_run {

// A command, or a VALUE with --json. Returns the tool's exit status.
int Run(const cli::Options& options, const config::Config& settings, FILE* out);

// VALUEs where a kavril serve serves the port: true, with the exit status in *status, when
// one does and they went to it; false when the tool is to send them itself.
bool SendThroughServer(const cli::Options& options, const cli::ToolPort& port,
                       const config::Config& settings, FILE* out, int* status);

// After the tool sent VALUEs itself: the last word in the state file once all went out; a
// word no longer known once some did and which is not certain.
// `now`: the port's word after the last word that went out, as the user means it.
void Remember(const cli::Options& options, const cli::ToolPort& port, int status,
              const kavril::Word& now, const std::string& report);

}  // namespace outputs_run
