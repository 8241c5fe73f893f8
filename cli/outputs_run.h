// The commands over single outputs (on, off, toggle, pulse, all-off, status) and a VALUE with
// --json: which port, which outputs, which way, and what is printed afterwards. Where a kavril
// serve on this machine serves the port, the change goes through it (through_server.h), so
// the page, the API and the tool agree; else the tool sends it itself and keeps the port's
// word in its own state file (own_port.h). Native and simulated builds only.
#pragma once
#include <stdio.h>

#include "config.h"
#include "options.h"

namespace outputs_run {

// Returns the tool's exit status.
int Run(const cli::Options& options, const config::Config& settings, FILE* out);

}  // namespace outputs_run
