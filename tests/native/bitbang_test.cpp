// The bit-bang driver without a chip: the pin states a word becomes, run through the CD4094
// model as an RS-232 transceiver would pass them on, the USB device found behind a tty in a
// sysfs tree of the test's own, and kavril_open_bitbang's refusals of what is not an FTDI
// chip. The chip itself is driven in the adapter guest (tests/adapters).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cd4094.h"
#include "kavril_failure.h"
#include "kavril_port.h"
#include "port_cycle.h"
#include "port_ftdi_pins.h"
#include "port_ftdi_usb.h"

namespace {

using kavril::PinStates;

// A low pin is an active line.
struct Levels {
    bool data, clock, strobe;
};
Levels LevelsOf(uint8_t pins) {
    return Levels{(pins & kavril::kPinData) == 0, (pins & kavril::kPinClock) == 0,
                  (pins & kavril::kPinStrobe) == 0};
}

struct Played {
    std::vector<uint8_t> states;
    uint32_t latched = 0;
    int risingClocks = 0;
    int dataWithRisingClock = 0;
    int clockWithStrobeHigh = 0;
};

// What the port-handle entry makes of a word (the strobe off, the bits, the strobe on), from
// the pins as `start` left them, played into one register.
Played Play(uint32_t word, int bits, uint8_t start, sim::Cd4094Chain& chain) {
    std::vector<uint8_t> storage(kavril::kMostPinStates);
    PinStates states(storage.data(), start);
    kavril::ClearBreak(states);
    for (int k = bits; k-- > 0;) kavril::ShiftBit(states, ((word >> k) & 1u) != 0);
    kavril::SetBreak(states);

    Played played;
    played.states.assign(states.States(), states.States() + states.Count());
    Levels before = LevelsOf(start);
    for (uint8_t pins : played.states) {
        Levels now = LevelsOf(pins);
        if (!before.clock && now.clock) {
            ++played.risingClocks;
            played.dataWithRisingClock += before.data != now.data;
            played.clockWithStrobeHigh += before.strobe || now.strobe;
        }
        chain.Drive(now.data, now.clock, now.strobe);
        before = now;
    }
    played.latched = chain.Outputs();
    return played;
}

TEST(BitbangPins, EachWordLatchesInTwoStatesABitAndTheStrobes) {
    struct Row {
        uint32_t word;
        size_t states;  // after a word that left the clock high and the strobe on
    };
    const Row rows[] = {{0xA5, 18}, {0x01, 18}, {0x80, 18}, {0x0F, 18},
                        {0x3C, 18}, {0x00, 18}, {0x33, 18}, {0x44, 18}};
    sim::Cd4094Chain chain(1);
    std::vector<uint8_t> storage(kavril::kMostPinStates);
    uint8_t pins = kavril::kPinsIdle;
    for (const Row& row : rows) {
        Played played = Play(row.word, 8, pins, chain);
        EXPECT_EQ(played.latched, row.word) << std::hex << row.word;
        EXPECT_EQ(played.risingClocks, 8) << std::hex << row.word;
        EXPECT_EQ(played.dataWithRisingClock, 0) << std::hex << row.word;
        EXPECT_EQ(played.clockWithStrobeHigh, 0) << std::hex << row.word;
        // From the open's idle pins the strobe is already low: one state less.
        EXPECT_EQ(played.states.size(), row.states - (pins == kavril::kPinsIdle ? 1 : 0))
            << std::hex << row.word;
        for (uint8_t state : played.states) {
            EXPECT_EQ(state & ~kavril::kPinsOut, 0) << "only the three pins move";
        }
        pins = played.states.back();
        EXPECT_EQ(pins & (kavril::kPinClock | kavril::kPinStrobe), 0)
            << "the word ends with the clock high and the strobe on";
    }
}

TEST(BitbangPins, TheLongestWordFitsItsStorage) {
    sim::Cd4094Chain chain(KAVRIL_PORT_MOST_BITS / 8);
    std::vector<uint8_t> storage(kavril::kMostPinStates);
    PinStates states(storage.data(), 0);  // the strobe on, so the first state lowers it
    kavril::ClearBreak(states);
    for (int k = KAVRIL_PORT_MOST_BITS; k-- > 0;) kavril::ShiftBit(states, k % 2 == 0);
    kavril::SetBreak(states);
    EXPECT_EQ(states.Count(), kavril::kMostPinStates);
}

// A tree of the test's own, shaped as sysfs shapes a USB serial adapter's tty.
class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kavril-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        pty_ = ptsname(master_);
        struct stat status;
        ASSERT_EQ(stat(pty_.c_str(), &status), 0);
        rdev_ = std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
    }
    void TearDown() override {
        if (master_ >= 0) close(master_);
        std::string command = "rm -rf '" + root_ + "'";
        (void)!system(command.c_str());
    }

    // The pty's device number leads to a usb-serial port of `driver` on interface `number`
    // of USB device BUS-ADDRESS.
    void Adapter(const std::string& driver, const std::string& number, const std::string& bus,
                 const std::string& address, const std::string& bcdDevice = "0600",
                 bool serialNumber = true) {
        const std::string device = root_ + "/devices/pci0000:00/usb1/1-1";
        const std::string port = device + "/1-1:1." + number + "/ttyUSB0";
        Make(port + "/tty/ttyUSB0");
        Make(root_ + "/bus/usb-serial/drivers/" + driver);
        Make(root_ + "/dev/char");
        Write(device + "/busnum", bus + "\n");
        Write(device + "/devnum", address + "\n");
        Write(device + "/bcdDevice", bcdDevice + "\n");
        if (serialNumber) Write(device + "/serial", "A50285BI\n");
        Write(device + "/1-1:1." + number + "/bInterfaceNumber", number + "\n");
        Link(root_ + "/bus/usb-serial", port + "/subsystem");
        Link(root_ + "/bus/usb-serial/drivers/" + driver, port + "/driver");
        Link(port, port + "/tty/ttyUSB0/device");
        Link(port + "/tty/ttyUSB0", root_ + "/dev/char/" + rdev_);
    }

    int Find(kavril::UsbSerial* usb, int* error) {
        return kavril::FindUsbSerial(pty_.c_str(), root_.c_str(), usb, error);
    }

    std::string root_, pty_, rdev_;
    int master_ = -1;

private:
    static void Make(const std::string& folder) {
        std::string command = "mkdir -p '" + folder + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    static void Write(const std::string& file, const std::string& text) {
        std::ofstream(file) << text;
    }
    static void Link(const std::string& target, const std::string& link) {
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
    }
};

TEST_F(FakeSysfs, FindsTheBusAddressAndInterfaceOfTheChipBehindATty) {
    struct Row {
        const char* driver;
        const char* number;
        const char* bus;
        const char* address;
        int interfaceNumber;
        const char* bcdDevice;
        bool serialNumber;
    };
    for (const Row& row : {Row{"ftdi_sio", "00", "1", "7", 0, "0600", true},
                           Row{"ftdi_sio", "01", "3", "12", 1, "0700", true},
                           Row{"ftdi_sio", "00", "1", "9", 0, "0200", false},
                           Row{"ch341-uart", "00", "2", "4", 0, "0254", false}}) {
        TearDown();
        SetUp();
        Adapter(row.driver, row.number, row.bus, row.address, row.bcdDevice, row.serialNumber);
        kavril::UsbSerial usb;
        int error = -1;
        ASSERT_EQ(Find(&usb, &error), KAVRIL_FAILURE_NONE) << row.driver;
        EXPECT_EQ(usb.driver, row.driver);
        EXPECT_EQ(usb.bus, atoi(row.bus));
        EXPECT_EQ(usb.address, atoi(row.address));
        EXPECT_EQ(usb.interfaceNumber, row.interfaceNumber);
        EXPECT_EQ(usb.bcdDevice, strtoul(row.bcdDevice, nullptr, 16));
        EXPECT_EQ(usb.serialNumber, row.serialNumber);
        EXPECT_EQ(error, 0);
    }
}

TEST_F(FakeSysfs, ATtyThatIsNoUsbSerialPortIsNotAnFtdiChip) {
    kavril::UsbSerial usb;
    int error = 0;
    EXPECT_EQ(Find(&usb, &error), KAVRIL_FAILURE_NOT_FTDI) << "no device behind the pty";
    EXPECT_EQ(error, ENOTTY);
}

TEST_F(FakeSysfs, WhatIsNoTerminalIsRefusedAsTheSerialDriverRefusesIt) {
    kavril::UsbSerial usb;
    int error = 0;
    EXPECT_EQ(kavril::FindUsbSerial("/dev/null", root_.c_str(), &usb, &error),
              KAVRIL_FAILURE_NOT_SERIAL);
    EXPECT_EQ(kavril::FindUsbSerial((root_ + "/absent").c_str(), root_.c_str(), &usb, &error),
              KAVRIL_FAILURE_NO_DEVICE);
    EXPECT_EQ(error, ENOENT);
}

// Through the library's entry, on the machine's own sysfs: only ptys and /dev/null here.
TEST(BitbangOpen, RefusesWhatIsNotAnFtdiAdapterAndTouchesNothing) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string pty = ptsname(master);
    struct Row {
        const char* behaviour;
        const char* name;
        int reason;
    };
    const Row rows[] = {
        {"a pty is on no USB chip", pty.c_str(), KAVRIL_FAILURE_NOT_FTDI},
        {"/dev/null is no terminal", "/dev/null", KAVRIL_FAILURE_NOT_SERIAL},
        {"an absent adapter", "/dev/ttyUSB97", KAVRIL_FAILURE_NO_DEVICE},
        {"no name", "", KAVRIL_FAILURE_BAD_ARGUMENT},
    };
    for (const Row& row : rows) {
        int reason = -1, error = -1;
        EXPECT_EQ(kavril_open_bitbang(row.name, &reason, &error), nullptr) << row.behaviour;
        EXPECT_EQ(reason, row.reason) << row.behaviour;
    }
    EXPECT_EQ(kavril_open_bitbang(nullptr, nullptr, nullptr), nullptr);
    close(master);
}

}  // namespace
