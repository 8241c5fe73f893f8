// The native build drives real serial ports. It has no default port (on a PC, /dev/ttyS0 may
// well be the console), can list the ports it finds, and says why a call reached no register.
// --simulate hands the command line to kavril-sim, the build over the simulated boards, which
// sits in the same folder.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board_view.h"
#include "kavril_failure.h"
#include "port_list.h"

namespace board_view {
namespace {

// A file name alone; HandOn puts this program's own folder in front of it.
const char kSimulatedTool[] = "kavril-sim";

// The folder of the running program with its trailing slash, so a file name can be appended
// directly: /opt/k/kavril gives /opt/k/. The link /proc/self/exe names the real file even when the
// shell found it through PATH. argv0 stands in only when readlink gives nothing, and without a
// slash in it the result is empty, which HandOn must check for.
std::string OwnFolder(const char* argv0) {
    char self[PATH_MAX];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = length > 0 ? std::string(self, static_cast<size_t>(length)) : argv0;
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The result brings its own leading space and parentheses, and 0 gives an empty string, so Why can
// put it into a sentence without asking whether there was a system error.
std::string SystemText(int error) {
    return error != 0 ? std::string(" (") + strerror(error) + ")" : std::string();
}

// The reason, and what a person can do about it.
std::string Why(const std::string& port, int failure, int error) {
    const std::string detail = SystemText(error);
    switch (failure) {
    case KAVRIL_FAILURE_NO_DEVICE:
        return port + ": no such serial device" + detail +
               ". 'kavril --list' shows the ports this machine has.";
    case KAVRIL_FAILURE_PERMISSION:
        return port + ": permission denied" + detail +
               ". Add your user to the port's group, usually dialout "
               "(sudo usermod -aG dialout $USER), then log in again.";
    case KAVRIL_FAILURE_BUSY:
        return port + ": in use by another program" + detail + ". Close it and try again.";
    case KAVRIL_FAILURE_NOT_SERIAL:
        return port + " is not a serial port" + detail +
               ". Name a device such as /dev/ttyUSB0; 'kavril --list' shows them.";
    case KAVRIL_FAILURE_NO_LINES:
        return port + " has no control lines (DTR, RTS)" + detail +
               ", so nothing reached a register. A pseudo-terminal? Use a serial port or a "
               "USB serial adapter.";
    case KAVRIL_FAILURE_GONE:
        return port + " went away during the call" + detail +
               "; the outputs may be half set. Plug the adapter in again and resend.";
    // No failure, or a reason without a sentence here, leaves the text empty.
    default: return std::string();
    }
}

}  // namespace

const char* PortHelp() {
    return "serial port: a path (/dev/ttyUSB0), a name under /dev (ttyUSB0) or COMn\n"
           "              (/dev/ttyS(n-1)); no default: give -p or set KAVRIL_PORT";
}
const char* UsageOptions() {
    return "  --list      list the serial ports this machine has (opens none)\n"
           "  --simulate  drive the simulated boards COM1 to COM4 instead, with lamps\n"
           "  --trace     with --simulate: also list every line change the board saw\n"
           "  --svg FILE  with --simulate: also write the call's timing diagram to FILE\n";
}
const char* UsageNotes() {
    return "A port with no control lines, or one that went away during the call, exits 1 with\n"
           "the report and the reason on standard error. 'kavril serve --help': the outputs\n"
           "as a web page and an HTTP API.\n";
}

bool ListPorts(FILE* out, std::string* error) {
    std::vector<port_list::Port> ports = port_list::Find("/sys", "/dev");
    // An empty list counts as a failure, so the caller has a message to print instead of silence.
    if (ports.empty()) {
        *error = "no serial ports found. Plug in a USB serial adapter, or see 'dmesg'.";
        return false;
    }
    for (const port_list::Port& port : ports) fprintf(out, "%s\n", port_list::Line(port).c_str());
    return true;
}

// With --simulate set this either replaces the process or returns false, so a caller that stops on
// false never goes on to a real port with that option.
bool HandOn(const cli::Options& options, char** argv, std::string* error) {
    if (!options.simulate) return true;
    // Only ever beside this program: a bare name would run whatever the current folder holds.
    const std::string folder = OwnFolder(argv[0]);
    if (folder.empty()) {
        *error = std::string("--simulate: cannot tell which folder kavril is in; run ") +
                 kSimulatedTool + " by its path";
        return false;
    }
    const std::string tool = folder + kSimulatedTool;
    // On success execv does not return, so what follows runs only on failure. The arguments go
    // over unchanged, --simulate included, and since the path holds a folder, PATH is not
    // searched.
    execv(tool.c_str(), argv);
    *error = "--simulate needs " + tool + SystemText(errno);
    return false;
}

// KAVRIL_PORT set to an empty string counts as not set. The port is written only on success and
// the message only on failure.
bool DefaultPort(std::string* port, std::string* error) {
    const char* named = getenv("KAVRIL_PORT");
    if (named != nullptr && named[0] != '\0') {
        *port = named;
        return true;
    }
    *error =
        "no port: name one with -p PORT (for example -p /dev/ttyUSB0) or KAVRIL_PORT; "
        "'kavril --list' shows the ports";
    return false;
}

// Both options need a board that can be watched. Refusing them here, before the call, means that a
// request which cannot be met changes no outputs.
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

// The transmitted report alone is not enough: the library must also have recorded no failure. The
// reason is written in both cases and is empty after a call without a failure, so the caller's
// earlier text does not survive.
bool Reached(const cli::Options& options, bool transmitted, std::string* why) {
    int failure = kavril_failure();
    *why = Why(options.port, failure, kavril_failure_errno());
    return transmitted && failure == KAVRIL_FAILURE_NONE;
}

// Prepare has already refused --trace and --svg, so nothing is left to show.
bool Show(const cli::Options&, FILE*, std::string*) {
    return true;
}

}  // namespace board_view
