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
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "failure.h"
#include "kavril_failure.h"
#include "port.h"
#include "posix_device_check.h"
#include "posix_line_settings.h"

namespace kavril {
namespace {

const char kSysfs[] = "/sys";

int PortFd = -1;
bool exclusive = false;  // TIOCEXCL is ours to clear
struct termios found;    // the settings the port had when it was opened
int linesOut = 0;        // TIOCM bits as the device has them
int linesWanted = 0;     // as the library asked for them, maybe not out yet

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
void CloseFd() {
    if (PortFd < 0) return;
    if (exclusive) Retrying([] { return ioctl(PortFd, TIOCNXCL); });
    exclusive = false;
    close(PortFd);  // not retried: the descriptor is gone either way
    PortFd = -1;
}

// The cycle ends here: nothing more is called on the port but its close.
void End(int reason, int error) {
    RecordFailure(reason, error);
    CloseFd();
}

bool Refuse(int reason, int error) {
    End(reason, error);
    return false;
}

bool Gone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

// A line call: one that failed ends the cycle before the strobe, told as the device gone or
// as a refused line change.
bool LineCall(int result) {
    if (result == 0) return true;
    int error = errno;
    End(Gone(error) ? KAVRIL_FAILURE_GONE : KAVRIL_FAILURE_LINE_FAILED, error);
    return false;
}

// A pseudo-terminal or a console answers ENOTTY: it has no lines for a register to hang on.
bool ReadLines() {
    int bits = 0;
    int result = Retrying([&bits] { return ioctl(PortFd, TIOCMGET, &bits); });
    if (result != 0 && (errno == ENOTTY || errno == EINVAL)) {
        End(KAVRIL_FAILURE_NO_LINES, errno);
        return false;
    }
    if (!LineCall(result)) return false;
    linesOut = linesWanted = bits;
    return true;
}

// Sends what the library asked for and the device does not have yet, in one change.
void Flush() {
    if (PortFd < 0 || linesWanted == linesOut) return;
    int bits = linesWanted;
    if (LineCall(Retrying([&bits] { return ioctl(PortFd, TIOCMSET, &bits); }))) linesOut = bits;
}

void Want(int line, bool active) {
    linesWanted = active ? (linesWanted | line) : (linesWanted & ~line);
}

void Break(unsigned long request) {
    if (PortFd >= 0) LineCall(Retrying([request] { return ioctl(PortFd, request); }));
}

}  // namespace

// A port without lines, or lost at the first look at them, still counts as opened: the report
// is the one the contract gives, and the reason tells what happened.
bool OpenPort(const char* deviceName) {
    linesOut = linesWanted = 0;
    exclusive = false;

    struct stat named;
    int error = 0;
    int reason = kavril_check_device(deviceName, kSysfs, &named, &error);
    if (reason != KAVRIL_FAILURE_NONE) return Refuse(reason, error);

    PortFd = Retrying([deviceName] { return open(deviceName, KAVRIL_OPEN_FLAGS); });
    if (PortFd < 0) return Refuse(kavril_open_failure(errno), errno);

    // The name may have been pointed at another device since it was checked.
    struct stat opened;
    if (fstat(PortFd, &opened) != 0 || !kavril_same_device(&named, &opened)) {
        return Refuse(KAVRIL_FAILURE_NOT_SERIAL, ENOTTY);
    }
    if (tcgetattr(PortFd, &found) != 0) return Refuse(KAVRIL_FAILURE_NOT_SERIAL, errno);

    // The lock stops everyone who asks for it, root too; TIOCEXCL stops the other openers, and
    // another program's TIOCEXCL stops us, root or not.
    if (Retrying([] { return flock(PortFd, LOCK_EX | LOCK_NB); }) != 0) {
        return Refuse(KAVRIL_FAILURE_BUSY, errno);
    }
    if (kavril_held_exclusively(PortFd)) return Refuse(KAVRIL_FAILURE_BUSY, EBUSY);
    if (Retrying([] { return ioctl(PortFd, TIOCEXCL); }) != 0) {
        return Refuse(kavril_open_failure(errno), errno);
    }
    exclusive = true;

    // Before any setting changes, so that a terminal without lines is left as it was.
    ReadLines();
    return true;
}

// Nothing is ever read or written, so there are no timeouts and no queues to set.
bool SetTimeouts() {
    return PortFd >= 0;
}

bool SetQueues(uint32_t, uint32_t) {
    return PortFd >= 0;
}

// setcom only ever asks for 9600, and the speed does not matter to the register. A port left
// at speed 0 gets DTR and RTS raised by its driver as it leaves it: read them again.
bool SetLineState(uint32_t) {
    if (PortFd < 0) return false;
    struct termios settings = found;
    kavril_line_settings(&settings);
    if (Retrying([&settings] { return tcsetattr(PortFd, TCSANOW, &settings); }) != 0) {
        if (Gone(errno)) End(KAVRIL_FAILURE_GONE, errno);
        return false;
    }
    return cfgetospeed(&found) != B0 || ReadLines();
}

void SetRts(bool active) {
    // Data must be settled before the register takes it on the rising clock.
    if (active) Flush();
    Want(TIOCM_RTS, active);
    if (active) Flush();
}

void SetDtr(bool active) {
    Want(TIOCM_DTR, active);
}

// The idle lines may wait for the first bit: lowering the clock and the data cannot move the
// register, strobe or no strobe, so they leave together with that bit's data.
void ClearBreak() {
    Break(TIOCCBRK);
}

void SetBreak() {
    Flush();
    Break(TIOCSBRK);
}

void ClosePort() {
    Flush();
    CloseFd();
}

}  // namespace kavril
