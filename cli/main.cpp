// kavril: reads the command line and does what it asks: VALUEs go to the port (values_run.h),
// the commands over single outputs are outputs_run.h's, and serve, config check, --list,
// --help and --version are answered here. The exit status is exit_status.h's.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config.h"
#include "exit_status.h"
#include "kavril_failure.h"
#include "options.h"
#include "outputs_run.h"
#include "serve.h"
#include "tool_build.h"
#include "values_run.h"

namespace {

using cli::kTransmitted;
using cli::kUsageError;
using cli::UsageError;

int ListPorts() {
    std::string error;
    if (tool_build::ListPorts(stdout, &error)) return kTransmitted;
    return cli::NotTransmitted(error);
}

std::vector<config::Source> SourcesOf(const cli::Options& options) {
    if (options.configFile.empty()) return config::StandardSources();
    return {{options.configFile, true}};
}

bool LoadConfig(const cli::Options& options, config::Config* settings) {
    config::Error error;
    if (config::Load(SourcesOf(options), settings, &error)) return true;
    fprintf(stderr, "kavril: %s\nNothing was sent. 'kavril config check' checks the files.\n",
            config::Text(error).c_str());
    return false;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

void PrintPort(const config::Port& port) {
    printf("port %s  %s  %d bits", port.name.c_str(), port.device.c_str(), port.bits);
    if (!port.outputs.empty()) printf("  outputs %s", Joined(port.outputs).c_str());
    if (!port.activeLow.IsZero()) {
        std::vector<std::string> low;
        for (int q = 0; q < port.bits; ++q) {
            if (port.activeLow.Test(q)) low.push_back("Q" + std::to_string(q + 1));
        }
        printf("  active low %s", Joined(low).c_str());
    }
    if (port.bitbang) printf("  driver ftdi-bitbang");
    for (const kavril::Interlock& group : port.interlocks) printf("  interlock %s", group.name.c_str());
    // The port is checked by its name alone: config check opens nothing.
    if (tool_build::Examine(port.device) == KAVRIL_FAILURE_CONSOLE) {
        printf("  warning: %s is the kernel's console, which is never driven: name another port",
               port.device.c_str());
    }
    printf("\n");
}

void PrintServe(const config::Serve& serve) {
    printf("serve");
    if (!serve.listen.empty()) printf("  listen %s", serve.listen.c_str());
    if (!serve.hosts.empty()) printf("  hosts %s", Joined(serve.hosts).c_str());
    if (!serve.tokenFile.empty()) printf("  token-file %s", serve.tokenFile.c_str());
    if (!serve.state.empty()) printf("  state %s", serve.state.c_str());
    if (!serve.socket.empty()) printf("  socket %s", serve.socket.c_str());
    printf("\n");
}

// `kavril config check`: what the files say, one port a line (its name first, for the shell's
// completion), or the first error with its line and column. Opens no port.
int CheckConfig(const cli::Options& options) {
    config::Config settings;
    if (!LoadConfig(options, &settings)) return kUsageError;
    for (const std::string& file : settings.files) printf("file %s\n", file.c_str());
    for (const config::Port& port : settings.ports) PrintPort(port);
    if (!settings.serve.file.empty()) PrintServe(settings.serve);
    if (settings.files.empty()) printf("no config file; the tool takes devices by their names\n");
    return kTransmitted;
}

// `kavril serve ...`: a server over the simulated boards is kavril-sim's, as a send is.
int Serve(int argc, char** argv) {
    cli::Options options;
    options.simulate = std::find(argv + 2, argv + argc, std::string("--simulate")) != argv + argc;
    std::string error;
    if (!tool_build::HandOn(options, argv, &error)) return UsageError(error);
    return serve::Run(argc - 2, argv + 2);
}

// VALUEs or a command: on this build, or handed on to the one the options ask for.
int SendOrChange(const cli::Parsed& parsed, char** argv) {
    std::string error;
    if (!tool_build::HandOn(parsed.options, argv, &error)) return UsageError(error);
    config::Config settings;
    if (!LoadConfig(parsed.options, &settings)) return kUsageError;
    if (parsed.action == cli::Action::kOutputs) {
        return outputs_run::Run(parsed.options, settings, stdout);
    }
    return values_run::Run(parsed.options, settings, stdin, stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const cli::Parsed parsed = cli::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
    const std::string usage =
        cli::Usage(tool_build::PortHelp(), tool_build::UsageOptions(), tool_build::UsageNotes());
    switch (parsed.action) {
    case cli::Action::kHelp: fputs(usage.c_str(), stdout); return 0;
    case cli::Action::kBareUsage: fputs(usage.c_str(), stderr); return kUsageError;
    case cli::Action::kServe: return Serve(argc, argv);
    case cli::Action::kConfigCheck: return CheckConfig(parsed.options);
    case cli::Action::kVersion: printf("kavril %s\n", KAVRIL_VERSION); return 0;
    case cli::Action::kUsageError: return UsageError(parsed.error);
    case cli::Action::kList: return ListPorts();
    case cli::Action::kSend:
    case cli::Action::kOutputs: break;
    }
    return SendOrChange(parsed, argv);
}
