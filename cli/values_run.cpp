/*
 * Settles the port and checks the options before anything is sent, offers the VALUEs to a server,
 * and only when that declines sends them itself, then records and shows the result.
 */
#include "values_run.h"

#include "exit_status.h"
#include "own_port.h"
#include "setcom_run.h"
#include "through_server.h"
#include "tool_build.h"
#include "tool_port.h"
#include "word_run.h"

namespace values_run {

int Run(const cli::Options& given, const config::Config& settings, FILE* in, FILE* out) {
    std::string typed = given.port;
    std::string error;
    if (typed.empty() && !tool_build::DefaultPort(&typed, &error)) return cli::UsageError(error);
    const cli::ToolPort port = cli::ResolvePort(given, typed, settings);
    const cli::Options options = cli::AimedAt(given, port);
    error = cli::ValuesError(options);
    if (!error.empty()) return cli::UsageError(error);
    if (!tool_build::Prepare(options, &error)) return cli::UsageError(error);

    int status = cli::kTransmitted;
    // True means the server's side dealt with the VALUEs, even if status is a failure; going on
    // would send them twice.
    if (through_server::SendValues(options, port, settings, in, out, &status)) return status;
    std::string report;
    kavril::Word now;
    status = cli::HeldOpen(options) ? word_run::Run(options, port.rules, in, out, &now)
                                    : setcom_run::Run(options, port.rules, out, &report, &now);
    // Comes before the status check because a run of several VALUEs can fail after some went out,
    // and now holds the last of those.
    own_port::Remember(options, port, status, now, report);
    if (status != cli::kTransmitted) return status;
    if (!tool_build::Show(options, out, &error)) {
        fprintf(stderr, "kavril: %s\n", error.c_str());
        return cli::kNotDrawn;
    }
    return cli::kTransmitted;
}

}  // namespace values_run
