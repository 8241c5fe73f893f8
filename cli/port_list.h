// The serial ports a machine has, found without opening any: on Linux the /sys/class/tty
// entries that have a device behind them, with the /dev/serial/by-id names that point at
// them, and whether the kernel's console is on one; elsewhere (macOS) the /dev/cu.* devices.
#pragma once
#include <string>
#include <vector>

namespace port_list {

struct Port {
    std::string device;             // "/dev/ttyUSB0"
    std::string driver;             // "ftdi_sio", or empty when sysfs does not say
    std::vector<std::string> byId;  // "/dev/serial/by-id/usb-...-port0"
    bool console = false;           // the kernel's console is on it: the library never drives it
};

// `sys` and `dev` are the roots to look in ("/sys", "/dev"), so tests can give their own.
std::vector<Port> Find(const std::string& sys, const std::string& dev);

// "/dev/ttyUSB0  ftdi_sio  /dev/serial/by-id/usb-...": the device, its driver, its names;
// "/dev/ttyS0  console  serial8250" for the console's.
std::string Line(const Port& port);

// "ttyS2" before "ttyS10".
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace port_list
