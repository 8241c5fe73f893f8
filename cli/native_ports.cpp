// Which port the native tool drives: there is no default (on a PC, /dev/ttyS0 may well be the
// console), and --list shows what the machine has without opening any of it.
#include <stdlib.h>

#include "kavril_port.h"
#include "port_list.h"
#include "tool_build.h"

namespace tool_build {

const char* PortHelp() {
    return "serial port: a path (/dev/ttyUSB0), a name under /dev (ttyUSB0) or COMn\n"
           "              (/dev/ttyS(n-1)); no default: give -p or set KAVRIL_PORT";
}

bool ListPorts(FILE* out, std::string* error) {
    std::vector<port_list::Port> ports = port_list::Find("/sys", "/dev");
    if (ports.empty()) {
        *error = "no serial ports found. Plug in a USB serial adapter, or see 'dmesg'.";
        return false;
    }
    for (const port_list::Port& port : ports) fprintf(out, "%s\n", port_list::Line(port).c_str());
    return true;
}

int Examine(const std::string& device) {
    return kavril_examine(device.c_str(), nullptr);
}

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

}  // namespace tool_build
