// The native build's device names: paths as given, COMn as Wine maps it, the rest under /dev.
#include <gtest/gtest.h>

#include <string>

#include "port_name.h"

// COMn counts from 1 and ttyS from 0, so "com12" opens /dev/ttyS11. A null or empty name stands
// for COM1. Only a name taken as a COM port is shown in capitals; "com1:", "COM0" and the number
// too long to hold are not, so they go under /dev with their case kept. A slash anywhere leaves
// the name whole, as "pts/3" shows.
TEST(PosixPortName, PathsBareNamesAndComPorts) {
    struct Row {
        const char* port;
        const char* device;
        const char* shown;
    };
    const Row rows[] = {
        {"COM1", "/dev/ttyS0", "COM1"},
        {"com12", "/dev/ttyS11", "COM12"},
        {nullptr, "/dev/ttyS0", "COM1"},
        {"", "/dev/ttyS0", "COM1"},
        {"ttyUSB0", "/dev/ttyUSB0", "ttyUSB0"},
        {"cu.usbserial-1", "/dev/cu.usbserial-1", "cu.usbserial-1"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/serial/by-id/usb-Maker_A1-if00-port0", "/dev/serial/by-id/usb-Maker_A1-if00-port0",
         "/dev/serial/by-id/usb-Maker_A1-if00-port0"},
        {"pts/3", "pts/3", "pts/3"},
        {"COM0", "/dev/COM0", "COM0"},
        {"COM", "/dev/COM", "COM"},
        {"com1:", "/dev/com1:", "com1:"},
        {"COM99999999999999999999", "/dev/COM99999999999999999999", "COM99999999999999999999"},
        {"Com3", "/dev/ttyS2", "COM3"},
        {"c", "/dev/c", "c"},
    };
    for (const Row& row : rows) {
        kavril::PortName name = kavril::PreparePortName(row.port);
        EXPECT_STREQ(name.device, row.device) << (row.port ? row.port : "(null)");
        EXPECT_STREQ(name.shown, row.shown) << (row.port ? row.port : "(null)");
    }
}

TEST(PosixPortName, AnyLengthOfNameIsKeptWhole) {
    std::string longName(10000, 'x');
    kavril::PortName name = kavril::PreparePortName(longName.c_str());
    EXPECT_EQ(name.device, "/dev/" + longName);
    EXPECT_EQ(name.shown, longName);
    // Follows a 10000-character name on purpose: a tail left over from it would make this short
    // device path compare unequal.
    EXPECT_STREQ(kavril::PreparePortName("ttyS1").device, "/dev/ttyS1") << "short after long";
}
