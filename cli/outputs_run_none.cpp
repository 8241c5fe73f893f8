// kavril.exe keeps no state of its own and has no server to go through: it sends VALUEs only.
#include "outputs_run.h"

#include "exit_status.h"

namespace outputs_run {

int Run(const cli::Options& options, const config::Config&, FILE*) {
    fprintf(stderr,
            "kavril: %s needs the Linux or macOS build, which keeps each port's word; this one "
            "sends whole VALUEs only\n",
            options.json ? "--json" : cli::CommandName(options.command));
    return cli::kUsageError;
}

bool SendThroughServer(const cli::Options&, const cli::ToolPort&, const config::Config&, FILE*,
                       int*) {
    return false;
}

void Remember(const cli::Options&, const cli::ToolPort&, int, const kavril::Word&,
              const std::string&) {}

}  // namespace outputs_run
