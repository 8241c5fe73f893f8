// POSIX names: a name with a slash is a path, COMn is /dev/ttyS(n-1) as Wine maps it, and any
// other name is looked up under /dev. Reports show the name as given, COMn upper-cased.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "port_name.h"
#include "text_buffer.h"

namespace kavril {

static const char kDevFolder[] = "/dev/";
static const unsigned long kLargestComPort = 1ul << 20;

// The n of "COMn" (any case) with n from 1 on, or 0 when `name` is not such a name.
static unsigned long ComNumber(const char* name) {
    if (strncasecmp(name, "COM", 3) != 0 || name[3] == '\0') return 0;
    unsigned long n = 0;
    for (const char* c = name + 3; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        n = n * 10 + static_cast<unsigned long>(*c - '0');
        if (n > kLargestComPort) return 0;
    }
    return n;
}

PortName PreparePortName(const char* port, TextBuffer& storage) {
    if (port == nullptr || port[0] == '\0') port = "COM1";
    size_t length = strlen(port);
    // Room for the shown name and for the longest device name made of it.
    size_t deviceRoom = sizeof kDevFolder + (length > 24 ? length : 24);
    if (length > (size_t)-1 / 2 || !Reserve(storage, length + 1 + deviceRoom)) {
        return PortName{nullptr, nullptr};
    }
    char* shown = storage.data;
    char* device = shown + length + 1;
    memcpy(shown, port, length + 1);

    if (unsigned long n = ComNumber(port)) {
        UpperName(shown, shown);
        snprintf(device, deviceRoom, "%sttyS%lu", kDevFolder, n - 1);
    } else if (strchr(port, '/') != nullptr) {
        memcpy(device, port, length + 1);
    } else {
        memcpy(device, kDevFolder, sizeof kDevFolder - 1);
        memcpy(device + sizeof kDevFolder - 1, port, length + 1);
    }
    return PortName{device, shown};
}

}  // namespace kavril
