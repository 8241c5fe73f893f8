// kavril: sends one word through setcom from the command line and prints the report.
// Exit status: 0 transmitted, 1 not transmitted (the port is not available, or the bits reached
// no register), 2 usage error, 3 transmitted but the diagram could not be written.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KAVRIL.h"
#include "explain.h"
#include "kavril_failure.h"
#include "options.h"
#include "serve.h"
#include "tool_build.h"

namespace {

const int kTransmitted = 0;
const int kNotTransmitted = 1;
const int kUsageError = 2;
const int kNotDrawn = 3;

int UsageError(const std::string& what) {
    fprintf(stderr, "kavril: %s\nTry 'kavril --help'.\n", what.c_str());
    return kUsageError;
}

int ListPorts() {
    std::string error;
    if (tool_build::ListPorts(stdout, &error)) return kTransmitted;
    fprintf(stderr, "kavril: %s\n", error.c_str());
    return kNotTransmitted;
}

// `kavril serve ...`: a server over the simulated boards is kavril-sim's, as a send is.
int Serve(int argc, char** argv) {
    cli::Options options;
    options.simulate = std::find(argv + 2, argv + argc, std::string("--simulate")) != argv + argc;
    std::string error;
    if (!tool_build::HandOn(options, argv, &error)) return UsageError(error);
    return serve::Run(argc - 2, argv + 2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "serve") == 0) return Serve(argc, argv);
    cli::Parsed parsed = cli::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.action) {
    case cli::Action::kHelp:
        fputs(
            cli::Usage(tool_build::PortHelp(), tool_build::UsageOptions(), tool_build::UsageNotes())
                .c_str(),
            stdout);
        return 0;
    case cli::Action::kVersion: printf("kavril %s\n", KAVRIL_VERSION); return 0;
    case cli::Action::kUsageError: return UsageError(parsed.error);
    case cli::Action::kList: return ListPorts();
    case cli::Action::kSend: break;
    }

    std::string error;
    cli::Options& options = parsed.options;
    if (!tool_build::HandOn(options, argv, &error)) return UsageError(error);
    if (options.port.empty() && !tool_build::DefaultPort(&options.port, &error)) {
        return UsageError(error);
    }
    if (!tool_build::Prepare(options, &error)) return UsageError(error);

    uint32_t word = options.value;
    const char* report = setcom(options.port.c_str(), &word, options.bits);
    printf("%s\n", report);
    fflush(stdout);
    const tool_build::Failure failure = tool_build::FailureOf(report);
    if (failure.reason != KAVRIL_FAILURE_NONE) {
        fprintf(stderr, "kavril: %s\n",
                cli::Explain(options.port, failure.reason, failure.error).c_str());
        return kNotTransmitted;
    }

    if (!tool_build::Show(options, stdout, &error)) {
        fprintf(stderr, "kavril: %s\n", error.c_str());
        return kNotDrawn;
    }
    return kTransmitted;
}
