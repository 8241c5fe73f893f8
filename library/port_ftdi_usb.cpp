// sysfs links a tty's device number to its device: /sys/dev/char/188:0 leads to
// .../1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0, whose device is the usb-serial port ttyUSB0, whose
// parent is the USB interface (bInterfaceNumber) and its parent the USB device (busnum, devnum).
#include "port_ftdi_usb.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "kavril_failure.h"
#include "posix_device_check.h"

namespace kavril {
namespace {

// The real path `link` leads to, or "" when it leads nowhere.
std::string Resolved(const std::string& link) {
    char real[PATH_MAX];
    return realpath(link.c_str(), real) != nullptr ? std::string(real) : std::string();
}

std::string LastPart(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

std::string Parent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The number in a one-line sysfs file, in `base`; false when there is none.
bool ReadNumber(const std::string& file, int base, long* value) {
    FILE* in = fopen(file.c_str(), "re");
    if (in == nullptr) return false;
    char text[32] = "";
    bool read = fgets(text, sizeof text, in) != nullptr;
    fclose(in);
    char* end = nullptr;
    *value = strtol(text, &end, base);
    return read && end != text;
}

}  // namespace

int FindUsbSerial(const char* deviceName, const char* sys, UsbSerial* usb, int* error) {
    struct stat named;
    int reason = kavril_check_device(deviceName, sys, &named, error);
    if (reason != KAVRIL_FAILURE_NONE) return reason;

    char link[PATH_MAX];
    snprintf(link, sizeof link, "%s/dev/char/%u:%u/device", sys, major(named.st_rdev),
             minor(named.st_rdev));
    // A pseudo-terminal has no device, a 16550 one that is not on USB.
    const std::string port = Resolved(link);
    const bool usbSerial = !port.empty() && LastPart(Resolved(port + "/subsystem")) == "usb-serial";
    const std::string interface = Parent(port);
    const std::string device = Parent(interface);
    long number = 0, bus = 0, address = 0, release = 0;
    if (!usbSerial || !ReadNumber(interface + "/bInterfaceNumber", 16, &number) ||
        !ReadNumber(device + "/busnum", 10, &bus) || !ReadNumber(device + "/devnum", 10, &address)) {
        *error = ENOTTY;
        return KAVRIL_FAILURE_NOT_FTDI;
    }
    usb->driver = LastPart(Resolved(port + "/driver"));
    usb->bus = static_cast<uint8_t>(bus);
    usb->address = static_cast<uint8_t>(address);
    usb->interfaceNumber = static_cast<int>(number);
    usb->bcdDevice = ReadNumber(device + "/bcdDevice", 16, &release) ? static_cast<unsigned>(release) : 0;
    struct stat serial;
    usb->serialNumber = stat((device + "/serial").c_str(), &serial) == 0;
    return KAVRIL_FAILURE_NONE;
}

}  // namespace kavril
