// The port operations over a POSIX terminal device, for Linux and macOS alike.
//
// The register only sees levels, so the lines are kept in a copy and a change goes out when
// it must: clock low and the new data bit leave together, a rising clock leaves on its own,
// and a change that changes nothing is not made: at most 18 changes for an 8-bit word. On a
// USB adapter each change is one USB transfer, so this is what a call costs.
//
// Only a terminal is opened, never the console, and one without control lines is closed
// again as it was found. A line call that fails ends the cycle before the strobe, so the
// outputs keep the last word they latched.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <new>

#include "kavril_failure.h"
#include "port.h"
#include "posix_device_check.h"
#include "posix_line_settings.h"

namespace kavril {

struct Port {
    int fd = -1;
    bool exclusive = false;  // TIOCEXCL is ours to clear
    struct termios found;    // the settings the port had when it was opened
    int linesOut = 0;        // TIOCM bits as the device has them
    int linesWanted = 0;     // as the library asked for them, maybe not out yet
    PortFailure failure = {KAVRIL_FAILURE_NONE, 0};
};

namespace {

const char kSysfs[] = "/sys";

// The one place EINTR is retried.
template <typename Call>
int Retrying(Call call) {
    int result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

// Exclusive mode outlives the descriptor while anyone else has the port open (a pty's, while
// its master is), and would lock every later opener but root out.
void CloseFd(Port& port) {
    if (port.fd < 0) return;
    if (port.exclusive) Retrying([&port] { return ioctl(port.fd, TIOCNXCL); });
    port.exclusive = false;
    close(port.fd);  // not retried: the descriptor is gone either way
    port.fd = -1;
}

// The cycle ends here: nothing more is called on the port but its close.
void End(Port& port, int reason, int error) {
    port.failure = PortFailure{reason, error};
    CloseFd(port);
}

bool Refuse(Port& port, int reason, int error) {
    End(port, reason, error);
    return false;
}

// EPROTO and ESHUTDOWN: a USB adapter pulled out while one of its transfers was under way.
bool Gone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EPROTO ||
           error == ESHUTDOWN;
}

// A line call: one that failed ends the cycle before the strobe, told as the device gone or
// as a refused line change.
bool LineCall(Port& port, int result) {
    if (result == 0) return true;
    int error = errno;
    End(port, Gone(error) ? KAVRIL_FAILURE_GONE : KAVRIL_FAILURE_LINE_FAILED, error);
    return false;
}

// A pseudo-terminal or a console answers ENOTTY: it has no lines for a register to hang on.
bool ReadLines(Port& port) {
    int bits = 0;
    int result = Retrying([&port, &bits] { return ioctl(port.fd, TIOCMGET, &bits); });
    if (result != 0 && (errno == ENOTTY || errno == EINVAL)) {
        End(port, KAVRIL_FAILURE_NO_LINES, errno);
        return false;
    }
    if (!LineCall(port, result)) return false;
    port.linesOut = port.linesWanted = bits;
    return true;
}

// Sends what the library asked for and the device does not have yet, in one change.
void Flush(Port& port) {
    if (port.fd < 0 || port.linesWanted == port.linesOut) return;
    int bits = port.linesWanted;
    if (LineCall(port, Retrying([&port, &bits] { return ioctl(port.fd, TIOCMSET, &bits); }))) {
        port.linesOut = bits;
    }
}

void Want(Port& port, int line, bool active) {
    port.linesWanted = active ? (port.linesWanted | line) : (port.linesWanted & ~line);
}

void Break(Port& port, unsigned long request) {
    if (port.fd >= 0) LineCall(port, Retrying([&port, request] { return ioctl(port.fd, request); }));
}

}  // namespace

Port& SetcomPort() {
    static Port port;
    return port;
}

Port* NewPort() {
    return new (std::nothrow) Port;
}

void DeletePort(Port* port) {
    if (port != nullptr) ClosePort(*port);
    delete port;
}

PortFailure FailureOf(const Port& port) {
    return port.failure;
}

bool IsOpen(const Port& port) {
    return port.fd >= 0;
}

bool StillThere(Port& port) {
    if (port.fd < 0) return false;
    struct pollfd watched = {port.fd, 0, 0};  // a hang-up is told whatever is asked
    const int ready = Retrying([&watched] { return poll(&watched, 1, 0); });
    if (ready > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        End(port, KAVRIL_FAILURE_GONE, ENODEV);
        return false;
    }
    return true;
}

PortFailure ExamineDevice(const char* deviceName) {
    struct stat named;
    int error = 0;
    const int reason = kavril_check_device(deviceName, kSysfs, &named, &error);
    return PortFailure{reason, error};
}

// A port without lines, or lost at the first look at them, still counts as opened: the report
// is the one the contract gives, and the reason tells what happened.
bool OpenPort(Port& port, const char* deviceName) {
    CloseFd(port);
    port.linesOut = port.linesWanted = 0;
    port.failure = PortFailure{KAVRIL_FAILURE_NONE, 0};

    struct stat named;
    int error = 0;
    int reason = kavril_check_device(deviceName, kSysfs, &named, &error);
    if (reason != KAVRIL_FAILURE_NONE) return Refuse(port, reason, error);

    port.fd = Retrying([deviceName] { return open(deviceName, KAVRIL_OPEN_FLAGS); });
    if (port.fd < 0) return Refuse(port, kavril_open_failure(errno), errno);

    // The name may have been pointed at another device since it was checked.
    struct stat opened;
    if (fstat(port.fd, &opened) != 0 || !kavril_same_device(&named, &opened)) {
        return Refuse(port, KAVRIL_FAILURE_NOT_SERIAL, ENOTTY);
    }
    memset(&port.found, 0, sizeof port.found);  // padding too: the settings are compared whole
    if (tcgetattr(port.fd, &port.found) != 0) return Refuse(port, KAVRIL_FAILURE_NOT_SERIAL, errno);

    // The lock stops everyone who asks for it, root too; TIOCEXCL stops the other openers, and
    // another program's TIOCEXCL stops us, root or not.
    if (Retrying([&port] { return flock(port.fd, LOCK_EX | LOCK_NB); }) != 0) {
        return Refuse(port, KAVRIL_FAILURE_BUSY, errno);
    }
    if (kavril_held_exclusively(port.fd)) return Refuse(port, KAVRIL_FAILURE_BUSY, EBUSY);
    if (Retrying([&port] { return ioctl(port.fd, TIOCEXCL); }) != 0) {
        return Refuse(port, kavril_open_failure(errno), errno);
    }
    port.exclusive = true;

    // Before any setting changes, so that a terminal without lines is left as it was.
    ReadLines(port);
    return true;
}

// Nothing is ever read or written, so there are no timeouts and no queues to set.
bool SetTimeouts(Port& port) {
    return port.fd >= 0;
}

bool SetQueues(Port& port, uint32_t, uint32_t) {
    return port.fd >= 0;
}

// setcom only ever asks for 9600, and the speed does not matter to the register. Settings that
// are already right are not set again: on a USB adapter that is a transfer saved. A port left
// at speed 0 gets DTR and RTS raised by its driver as it leaves it: read them again.
bool SetLineState(Port& port, uint32_t) {
    if (port.fd < 0) return false;
    struct termios settings = port.found;
    kavril_line_settings(&settings);
    if (kavril_line_settings_are(&port.found, &settings)) return true;
    if (Retrying([&port, &settings] { return tcsetattr(port.fd, TCSANOW, &settings); }) != 0) {
        if (Gone(errno)) End(port, KAVRIL_FAILURE_GONE, errno);
        return false;
    }
    bool wasSpeedZero = cfgetospeed(&port.found) == B0;
    port.found = settings;
    return !wasSpeedZero || ReadLines(port);
}

void SetRts(Port& port, bool active) {
    // Data must be settled before the register takes it on the rising clock.
    if (active) Flush(port);
    Want(port, TIOCM_RTS, active);
    if (active) Flush(port);
}

void SetDtr(Port& port, bool active) {
    Want(port, TIOCM_DTR, active);
}

// The idle lines may wait for the first bit: lowering the clock and the data cannot move the
// register, strobe or no strobe, so they leave together with that bit's data.
void ClearBreak(Port& port) {
    Break(port, TIOCCBRK);
}

void SetBreak(Port& port) {
    Flush(port);
    Break(port, TIOCSBRK);
}

void ClosePort(Port& port) {
    Flush(port);
    CloseFd(port);
}

}  // namespace kavril
