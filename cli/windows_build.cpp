// kavril.exe over KAVRIL.dll: behind a real port the tool sees nothing but the report, whose
// text is the DLL's whole contract.
#include <string.h>

#include "kavril_failure.h"
#include "tool_build.h"

namespace tool_build {

const char* PortHelp() {
    return "serial port (default COM1)";
}
const char* UsageOptions() {
    return "";
}
const char* UsageNotes() {
    return "";
}

bool ListPorts(FILE*, std::string* error) {
    *error = "--list needs the native build";
    return false;
}

bool HandOn(const cli::Options& options, char**, std::string* error) {
    if (!options.simulate) return true;
    *error = "--simulate needs the simulated boards (the host build)";
    return false;
}

// KAVRIL.dll looks at a port only by opening it.
int Examine(const std::string&) {
    return KAVRIL_FAILURE_NONE;
}

bool DefaultPort(std::string* port, std::string*) {
    *port = "COM1";
    return true;
}

bool Prepare(const cli::Options& options, std::string* error) {
    if (options.bitbang) {
        *error = "--bitbang drives an FTDI chip through libftdi1, which only the Linux build has";
        return false;
    }
    if (options.trace) {
        *error = "--trace needs the simulated board (the host build)";
        return false;
    }
    if (!options.svgFile.empty()) {
        *error = "--svg needs the simulated board (the host build)";
        return false;
    }
    return true;
}

// The DLL exports setcom alone: its report is the only answer there is.
Failure FailureOf(const char* report) {
    static const char sent[] = "zarn: data transmitted ";
    if (strncmp(report, sent, sizeof sent - 1) == 0) return Failure{KAVRIL_FAILURE_NONE, 0};
    if (strcmp(report, "zarn: no data word.") == 0) return Failure{KAVRIL_FAILURE_NO_DATA, 0};
    if (strcmp(report, "zarn: out of memory.") == 0) return Failure{KAVRIL_FAILURE_NO_MEMORY, 0};
    return Failure{KAVRIL_FAILURE_NOT_AVAILABLE, 0};
}

bool Show(const cli::Options&, FILE*, std::string*) {
    return true;
}

}  // namespace tool_build
