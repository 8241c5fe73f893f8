// The one table of reasons in words, for the tool, the server and the Python wrapper alike.
#include "kavril_failure.h"

namespace {

// Both pointers are to string literals, so they stay valid for the whole run and the callers have
// nothing to free.
struct Reason {
    const char* text;
    // What the user can do about it; empty for success and for an unknown number, so a caller can
    // test for "" before printing it.
    const char* hint;
};

// Indexed by kavril_failure_reason.
const Reason kReasons[] = {
    {"", ""},
    {"no such serial device", "'kavril --list' shows the ports this machine has."},
    {"permission denied",
     "Add your user to the port's group, usually dialout (sudo usermod -aG dialout $USER), "
     "then log in again."},
    {"in use by another program", "Close it and try again."},
    {"not a serial port", "Name a device such as /dev/ttyUSB0; 'kavril --list' shows them."},
    {"no control lines", "Nothing reached a register: it has no DTR and RTS (a pseudo-terminal?). "
                         "Use a serial port or a USB serial adapter."},
    {"went away during the call",
     "The outputs may be half set. Plug the adapter in again and resend."},
    {"not available", "Check the port's name, and close any program that holds it."},
    {"no data word", "Pass the address of the word to send."},
    {"out of memory", "Nothing was sent; try again when memory is free."},
    {"line change failed",
     "The outputs keep the last word they latched. Check the adapter and resend."},
    {"is the system console",
     "The kernel's console is never driven; name another port ('kavril --list' marks it)."},
    {"bad argument", "Nothing was sent: pass a port, the bits and a count of 1 to 4096."},
    {"not an FTDI chip",
     "Bit-bang needs an adapter on an FTDI chip (FT232R, FT231X); drop --bitbang for this one."},
    {"no bit-bang mode",
     "This FTDI chip cannot clock pins out by itself; drop --bitbang for it."},
    {"no bit-bang driver",
     "This build has no libftdi1; drop --bitbang, or build with libftdi1-dev installed."},
    {"refused by the device policy",
     "The file's mode allows it, but this process may not open such devices: under systemd, the "
     "unit's DeviceAllow= list was fixed when it started, before the adapter's driver was "
     "loaded. Restart the service (sudo systemctl restart kavril-serve), or load the driver "
     "before it starts."},
};

// Signed, to match the reason it is compared with: a size_t here would turn a negative reason into
// a huge number in that comparison.
const int kReasonCount = sizeof kReasons / sizeof kReasons[0];
const Reason kUnknown = {"unknown reason", ""};

// Takes any int, since the number comes in through the C entry points: with 17 rows, 16 finds the
// device policy row, while 17 and -1 both get kUnknown.
const Reason& Find(int reason) {
    return reason >= 0 && reason < kReasonCount ? kReasons[reason] : kUnknown;
}

// Stops the build when a row is added or dropped without its constant. Only the count is compared,
// so a new row must also stand at its constant's index, and a reason added after the device policy
// has to take its place here.
static_assert(sizeof kReasons / sizeof kReasons[0] == KAVRIL_FAILURE_DEVICE_POLICY + 1,
              "every reason has its words");

}  // namespace

// C linkage keeps the name unmangled for callers outside C++. The result is never null, and is ""
// for reason 0.
extern "C" const char* kavril_reason_text(int reason) {
    return Find(reason).text;
}

extern "C" const char* kavril_reason_hint(int reason) {
    return Find(reason).hint;
}
