// kavril.exe keeps no state of its own and has no server to go through: it sends VALUEs only.
#include "exit_status.h"
#include "outputs_run.h"
#include "own_port.h"
#include "through_server.h"

namespace outputs_run {

int Run(const cli::Options& options, const config::Config&, FILE*) {
    fprintf(stderr,
            "kavril: %s needs the Linux or macOS build, which keeps each port's word; this one "
            "sends whole VALUEs only\n",
            options.json ? "--json" : cli::CommandName(options.command));
    return cli::kUsageError;
}

}  // namespace outputs_run

namespace through_server {

bool SendValues(const cli::Options&, const cli::ToolPort&, const config::Config&, FILE*, FILE*,
                int*) {
    return false;
}

}  // namespace through_server

namespace own_port {

void Remember(const cli::Options&, const cli::ToolPort&, int, const kavril::Word&,
              const std::string&) {}

}  // namespace own_port
