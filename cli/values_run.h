// Whole VALUEs to the port -p names: through a kavril serve that serves it, so the server
// knows them (through_server.h); else sent by the tool itself, one through setcom
// (setcom_run.h) or several over a held port (word_run.h), recorded in its state file
// (own_port.h) and shown as this build shows a board (tool_build.h).
#pragma once
#include <stdio.h>

#include "config.h"
#include "options.h"

namespace values_run {

// With '-', the VALUEs are read from `in`; the reports, lamps and trace go to `out`. Returns
// the tool's exit status.
int Run(const cli::Options& options, const config::Config& settings, FILE* in, FILE* out);

}  // namespace values_run
