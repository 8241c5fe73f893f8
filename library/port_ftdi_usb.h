// The USB device behind a serial device, found through sysfs without opening anything: the
// bit-bang driver opens the chip by its bus and address, not through the tty.
#pragma once
#include <stdint.h>

#include <string>

namespace kavril {

struct UsbSerial {
    std::string driver;  // the usb-serial driver holding the tty: ftdi_sio, ch341-uart, ...
    uint8_t bus = 0;
    uint8_t address = 0;
    int interfaceNumber = 0;  // which port of a chip with several (FT2232: 0 and 1)
    unsigned bcdDevice = 0;   // the chip's kind, to an FTDI driver: 0x600 an FT232R
    bool serialNumber = false;  // whether the device names one
};

// KAVRIL_FAILURE_NONE with `usb` filled in, or why `deviceName` is no port to take: the
// device checks of the serial driver (no such device, not a serial port, the console), or
// KAVRIL_FAILURE_NOT_FTDI for a tty that is not on a USB serial chip at all. `sys` is where
// sysfs is mounted, so that tests can give a tree of their own.
int FindUsbSerial(const char* deviceName, const char* sys, UsbSerial* usb, int* error);

}  // namespace kavril
