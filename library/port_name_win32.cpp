// Windows names: COMn opens in the device namespace, everything else as given.
#include "port_name.h"

#include <string.h>

#include "text_buffer.h"

namespace kavril {

static const char kDevicePrefix[] = "\\\\.\\";
static const size_t kDevicePrefixLength = sizeof(kDevicePrefix) - 1;

static bool IsNumberedComPort(const char* name) {
    if (strncmp(name, "COM", 3) != 0 || name[3] == '\0') return false;
    for (const char* c = name + 3; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    return true;
}

PortName PreparePortName(const char* port, TextBuffer& storage) {
    if (port == nullptr || port[0] == '\0') port = "COM1";
    size_t length = strlen(port);
    if (length > (size_t)-1 - kDevicePrefixLength - 1 ||
        !Reserve(storage, kDevicePrefixLength + length + 1)) {
        return PortName{nullptr, nullptr};
    }
    char* shown = storage.data + kDevicePrefixLength;
    UpperName(port, shown);

    // "\\.\" prefix: ports above COM9 open only in the device namespace, and it suits every number.
    if (!IsNumberedComPort(shown)) return PortName{shown, shown};
    memcpy(storage.data, kDevicePrefix, kDevicePrefixLength);
    return PortName{storage.data, shown};
}

}  // namespace kavril
