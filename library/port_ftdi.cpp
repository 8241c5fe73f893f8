// The bit-bang driver over libftdi1. The chip's asynchronous bit-bang mode puts one byte of the
// bulk OUT stream on its pins every period, so a whole word (its strobe, two states a bit,
// the strobe again) goes out in one USB transfer, paced by the chip.
//
// While the port is held, ftdi_sio is detached from the chip (libftdi1 gives it back as the
// interface is released), so its tty is gone and no other program can reach the pins.
#include <errno.h>
#include <ftdi.h>
#include <libusb.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include "kavril_failure.h"
#include "port_ftdi.h"
#include "port_ftdi_pins.h"
#include "port_ftdi_usb.h"

namespace kavril {

struct BitbangPort {
    ftdi_context* ftdi = nullptr;  // open while not null
    uint8_t* storage = nullptr;    // kMostPinStates bytes
    PinStates word{nullptr, kPinsIdle};
    struct timespec clockedOut = {0, 0};  // when the chip will have the last word on its pins
    PortFailure failure = {KAVRIL_FAILURE_NONE, 0};
};

namespace {

const char kSysfs[] = "/sys";
const char kFtdiDriver[] = "ftdi_sio";

// libftdi1 asks the chip for four times this in bit-bang mode, and the chip clocks a pin state
// at 16 times the rate it is set to: 64,000 states a second, 15.6 us each. The CD4094 wants
// 0.2 us of data before the clock at 5 V; what takes the time is an RS-232 transceiver's
// swing through the series resistors, a few microseconds.
const int kBitbangBaud = 1000;
const long kStatesPerSecond = 64000;
// A word's transfer waits for the chip's FIFO to take it: its whole time, and a second more.
const unsigned kTransferMarginMs = 1000;

// The SIO and the FT8U232AM came before bit-bang mode. libftdi1 tells an FT8U232AM (bcdDevice
// 2.00 with a serial number) from an FT232BM whose EEPROM is blank (2.00 without one).
bool HasBitbang(const UsbSerial& usb) {
    return usb.bcdDevice >= 0x400 || (usb.bcdDevice == 0x200 && !usb.serialNumber);
}

int ErrnoOf(int usbError) {
    switch (usbError) {
    case LIBUSB_ERROR_ACCESS: return EACCES;
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    case LIBUSB_ERROR_NOT_FOUND: return ENOENT;
    case LIBUSB_ERROR_BUSY: return EBUSY;
    case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
    case LIBUSB_ERROR_PIPE: return EPIPE;
    case LIBUSB_ERROR_NO_MEM: return ENOMEM;
    default: return EIO;
    }
}

void Release(BitbangPort& port) {
    if (port.ftdi == nullptr) return;
    ftdi_usb_close(port.ftdi);  // releases the interface: ftdi_sio takes the chip again
    ftdi_free(port.ftdi);
    port.ftdi = nullptr;
}

bool Refuse(BitbangPort& port, int reason, int error) {
    port.failure = PortFailure{reason, error};
    Release(port);
    return false;
}

// ftdi_usb_open_bus_addr's codes: -3 no such device, -4 it could not be opened, -5 its
// interface is claimed (by another program, or a driver that would not let go).
int OpenFailure(int code, int error) {
    switch (code) {
    case -3: return KAVRIL_FAILURE_NO_DEVICE;
    case -4: return error == EACCES || error == EPERM ? KAVRIL_FAILURE_PERMISSION
                                                      : KAVRIL_FAILURE_NOT_AVAILABLE;
    case -5: return KAVRIL_FAILURE_BUSY;
    default: return KAVRIL_FAILURE_NOT_AVAILABLE;
    }
}

// One bulk transfer of `count` states, on the endpoint libftdi1 writes to (its in_ep).
int WriteStates(BitbangPort& port, const uint8_t* states, size_t count) {
    int done = 0;
    const unsigned timeout =
        static_cast<unsigned>(count * 1000 / kStatesPerSecond) + kTransferMarginMs;
    int result = libusb_bulk_transfer(port.ftdi->usb_dev, static_cast<unsigned char>(port.ftdi->in_ep),
                                      const_cast<uint8_t*>(states), static_cast<int>(count), &done,
                                      timeout);
    if (result == 0 && done != static_cast<int>(count)) result = LIBUSB_ERROR_IO;
    if (result == 0) {
        // The FIFO has the last of them; the chip still clocks them out.
        clock_gettime(CLOCK_MONOTONIC, &port.clockedOut);
        long nanos = static_cast<long>(count) * (1000000000L / kStatesPerSecond);
        port.clockedOut.tv_sec += nanos / 1000000000L;
        port.clockedOut.tv_nsec += nanos % 1000000000L;
        if (port.clockedOut.tv_nsec >= 1000000000L) {
            port.clockedOut.tv_sec += 1;
            port.clockedOut.tv_nsec -= 1000000000L;
        }
    }
    return result;
}

// A word that failed ends the cycle; the port is opened again for the next one. A chip that
// is still there gets its UART back.
void EndWord(BitbangPort& port, int result) {
    const bool gone = result == LIBUSB_ERROR_NO_DEVICE || result == LIBUSB_ERROR_IO;
    if (gone) {
        Release(port);
    } else {
        ClosePort(port);
    }
    port.failure = PortFailure{gone ? KAVRIL_FAILURE_GONE : KAVRIL_FAILURE_LINE_FAILED, ErrnoOf(result)};
}

void WaitUntilClockedOut(const BitbangPort& port) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &port.clockedOut, nullptr) == EINTR) {
    }
}

// The transfer's end says only that the chip's FIFO took the states. Once they are clocked
// out, the pins must read as the last of them: else the strobe never came (the adapter was
// pulled out while it clocked), and the reason must say so.
int CheckPins(BitbangPort& port) {
    WaitUntilClockedOut(port);
    uint8_t pins = 0;
    int result = libusb_control_transfer(port.ftdi->usb_dev, FTDI_DEVICE_IN_REQTYPE,
                                         SIO_READ_PINS_REQUEST, 0,
                                         static_cast<uint16_t>(port.ftdi->index), &pins, 1,
                                         port.ftdi->usb_read_timeout);
    if (result < 0) return result;
    if (result != 1) return LIBUSB_ERROR_IO;
    return (pins & kPinsOut) == port.word.Last() ? 0 : LIBUSB_ERROR_OTHER;
}

}  // namespace

BitbangPort* NewBitbangPort() {
    BitbangPort* port = new (std::nothrow) BitbangPort;
    if (port == nullptr) return nullptr;
    port->storage = static_cast<uint8_t*>(malloc(kMostPinStates));
    if (port->storage == nullptr) {
        delete port;
        return nullptr;
    }
    port->word = PinStates(port->storage, kPinsIdle);
    return port;
}

void DeleteBitbangPort(BitbangPort* port) {
    if (port == nullptr) return;
    ClosePort(*port);
    free(port->storage);
    delete port;
}

PortFailure FailureOf(const BitbangPort& port) {
    return port.failure;
}

bool IsOpen(const BitbangPort& port) {
    return port.ftdi != nullptr;
}

bool OpenPort(BitbangPort& port, const char* deviceName) {
    ClosePort(port);
    port.failure = PortFailure{KAVRIL_FAILURE_NONE, 0};
    port.word.Reset(kPinsIdle);

    UsbSerial usb;
    int error = 0;
    int reason = FindUsbSerial(deviceName, kSysfs, &usb, &error);
    if (reason != KAVRIL_FAILURE_NONE) return Refuse(port, reason, error);
    if (usb.driver != kFtdiDriver) return Refuse(port, KAVRIL_FAILURE_NOT_FTDI, ENOTTY);
    // Before ftdi_sio lets go: a chip the driver cannot use keeps its tty.
    if (!HasBitbang(usb)) return Refuse(port, KAVRIL_FAILURE_NO_BITBANG, EOPNOTSUPP);

    port.ftdi = ftdi_new();
    if (port.ftdi == nullptr) return Refuse(port, KAVRIL_FAILURE_NO_MEMORY, ENOMEM);
    port.ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    ftdi_set_interface(port.ftdi, static_cast<ftdi_interface>(INTERFACE_A + usb.interfaceNumber));
    errno = 0;
    int code = ftdi_usb_open_bus_addr(port.ftdi, usb.bus, usb.address);
    if (code < 0) {
        error = errno != 0 ? errno : EIO;
        ftdi_free(port.ftdi);  // nothing of it was opened
        port.ftdi = nullptr;
        return Refuse(port, OpenFailure(code, error), error);
    }
    // The pins become inputs first (pulled up: every line inactive, so only falling edges
    // reach the register), take the idle state, and only then are driven: a chip's pins
    // would otherwise jump to whatever its output latch held.
    const uint8_t idle = kPinsIdle;
    if (ftdi_set_bitmode(port.ftdi, 0, BITMODE_BITBANG) < 0 || WriteStates(port, &idle, 1) != 0 ||
        ftdi_set_bitmode(port.ftdi, kPinsOut, BITMODE_BITBANG) < 0 ||
        ftdi_set_baudrate(port.ftdi, kBitbangBaud) < 0) {
        return Refuse(port, KAVRIL_FAILURE_NO_BITBANG, EIO);
    }
    return true;
}

void SetRts(BitbangPort& port, bool active) {
    SetRts(port.word, active);
}

void SetDtr(BitbangPort& port, bool active) {
    SetDtr(port.word, active);
}

void ClearBreak(BitbangPort& port) {
    ClearBreak(port.word);
}

// The whole word goes out here, in one transfer.
void SetBreak(BitbangPort& port) {
    SetBreak(port.word);
    if (port.ftdi == nullptr) return;
    int result = WriteStates(port, port.word.States(), port.word.Count());
    port.word.Clear();
    if (result == 0) result = CheckPins(port);
    if (result != 0) EndWord(port, result);
}

// The last word ends with the clock high, and the UART is told to keep it high and the break
// off: as the pins go back to it only the strobe can move, and it falls, so the outputs hold.
void ClosePort(BitbangPort& port) {
    if (port.ftdi == nullptr) return;
    WaitUntilClockedOut(port);
    ftdi_setrts(port.ftdi, 1);
    ftdi_set_line_property2(port.ftdi, BITS_8, STOP_BIT_1, NONE, BREAK_OFF);
    ftdi_set_bitmode(port.ftdi, 0, BITMODE_RESET);
    Release(port);
}

}  // namespace kavril
