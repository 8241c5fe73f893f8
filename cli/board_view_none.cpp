// Behind a real port the tool sees nothing but the report.
#include "board_view.h"

namespace board_view {

const char* PortHelp() {
    return "serial port (default COM1)";
}
const char* UsageOptions() {
    return "";
}
const char* UsageNotes() {
    return "";
}

// Fails whatever the machine has, and writes nothing to the output.
bool ListPorts(FILE*, std::string* error) {
    *error = "--list needs the native build";
    return false;
}

// No other program is started here: --simulate is refused, and everything else carries on.
bool HandOn(const cli::Options& options, char**, std::string* error) {
    if (!options.simulate) return true;
    *error = "--simulate needs the simulated boards (the host build)";
    return false;
}

// Cannot fail, so the error text stays untouched.
bool DefaultPort(std::string* port, std::string*) {
    *port = "COM1";
    return true;
}

// With both options given, the message names --trace.
bool Prepare(const cli::Options& options, std::string* error) {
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

// The report is the only evidence, so the reason is left as the caller had it.
bool Reached(const cli::Options&, bool transmitted, std::string*) {
    return transmitted;
}

bool Show(const cli::Options&, FILE*, std::string*) {
    return true;
}

}  // namespace board_view
