// The options the native tool takes beyond a send, and the ones it leaves to kavril-sim: there
// is no board to watch behind a real port.
#include "tool_build.h"

namespace tool_build {

const char* UsageOptions() {
    return "  --list      list the serial ports this machine has (opens none)\n"
           "  --bitbang   drive an FTDI adapter (FT232R, FT231X) in bit-bang mode: the chip\n"
           "              clocks each word out itself, in one USB transfer (driver =\n"
           "              \"ftdi-bitbang\" in kavril.toml does the same)\n"
           "  --simulate  drive the simulated boards COM1 to COM4 instead, with lamps\n"
           "  --trace     with --simulate: also list every line change the board saw\n"
           "  --svg FILE  with --simulate: also write the call's timing diagram to FILE\n";
}
const char* UsageNotes() {
    return "A port with no control lines, or one that went away during the call, exits 1 with\n"
           "the report and the reason on standard error. 'kavril serve --help': the outputs\n"
           "as a web page and an HTTP API.\n";
}

bool Prepare(const cli::Options& options, std::string* error) {
    if (options.trace) {
        *error = "--trace needs the simulated boards: add --simulate";
        return false;
    }
    if (!options.svgFile.empty()) {
        *error = "--svg needs the simulated boards: add --simulate";
        return false;
    }
    return true;
}

bool Show(const cli::Options&, FILE*, std::string*) {
    return true;
}

}  // namespace tool_build
