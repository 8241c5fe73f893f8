// The port operations over a POSIX terminal device, for Linux and macOS alike.
//
// The register only sees levels, so the lines are kept in a copy and a change goes out when
// it must: clock low and the new data bit leave together, a rising clock leaves on its own,
// and a change that changes nothing is not made: at most 18 changes for an 8-bit word. On a
// USB adapter each change is one USB transfer, so this is what a call costs.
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
#include "posix_line_settings.h"

namespace kavril {
namespace {

int PortFd = -1;
bool linesKnown = false;  // read once per cycle, at the first line primitive
bool hasLines = false;
int linesOut = 0;     // TIOCM bits as the device has them
int linesWanted = 0;  // as the library asked for them, maybe not out yet

// The one place EINTR is retried.
template <typename Call>
int Retrying(Call call) {
    int result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

int OpenFailure(int error) {
    switch (error) {
    case EACCES:
    case EPERM: return KAVRIL_FAILURE_PERMISSION;
    case EBUSY:
    case EWOULDBLOCK: return KAVRIL_FAILURE_BUSY;
    case EISDIR:
    case ENOTTY: return KAVRIL_FAILURE_NOT_SERIAL;
    default: return KAVRIL_FAILURE_NO_DEVICE;
    }
}

void CloseFd() {
    if (PortFd >= 0) close(PortFd);  // not retried: the descriptor is gone either way
    PortFd = -1;
}

// An open that did not go through: nothing but the open and the checks has touched it.
bool Refuse(int reason, int error) {
    RecordFailure(reason, error);
    CloseFd();
    return false;
}

// A device that went away mid-call (EIO, ENXIO) ends the cycle: no more calls on it.
bool Done(int result) {
    if (result == 0) return true;
    if (errno == EIO || errno == ENXIO || errno == ENODEV) {
        RecordFailure(KAVRIL_FAILURE_GONE, errno);
        CloseFd();
    }
    return false;
}

// Break calls too: a device without control lines gets none once that is known.
bool Ioctl(unsigned long request) {
    if (PortFd < 0 || (linesKnown && !hasLines)) return false;
    return Done(Retrying([request] { return ioctl(PortFd, request); }));
}

bool ReadLines() {
    linesKnown = true;
    int bits = 0;
    if (Retrying([&bits] { return ioctl(PortFd, TIOCMGET, &bits); }) != 0) {
        // A pseudo-terminal answers ENOTTY: it has no lines for a register to hang on.
        if (errno == ENOTTY || errno == EINVAL) {
            RecordFailure(KAVRIL_FAILURE_NO_LINES, errno);
        } else {
            Done(-1);
        }
        return false;
    }
    hasLines = true;
    linesOut = linesWanted = bits;
    return true;
}

// Sends what the library asked for and the device does not have yet, in one change.
void Flush() {
    if (PortFd < 0 || !hasLines || linesWanted == linesOut) return;
    int bits = linesWanted;
    if (Done(Retrying([&bits] { return ioctl(PortFd, TIOCMSET, &bits); }))) linesOut = bits;
}

void Want(int line, bool active) {
    if (PortFd >= 0 && !linesKnown) ReadLines();
    linesWanted = active ? (linesWanted | line) : (linesWanted & ~line);
}

}  // namespace

bool OpenPort(const char* deviceName) {
    linesKnown = false;
    hasLines = false;
    linesOut = linesWanted = 0;

    PortFd = Retrying([deviceName] { return open(deviceName, KAVRIL_OPEN_FLAGS); });
    if (PortFd < 0) return Refuse(OpenFailure(errno), errno);

    // Files, directories, FIFOs and /dev/null go back untouched.
    struct stat status;
    struct termios settings;
    if (fstat(PortFd, &status) != 0 || !S_ISCHR(status.st_mode)) {
        return Refuse(KAVRIL_FAILURE_NOT_SERIAL, ENOTTY);
    }
    if (tcgetattr(PortFd, &settings) != 0) return Refuse(KAVRIL_FAILURE_NOT_SERIAL, errno);

    // The lock stops everyone who asks for it, root too; TIOCEXCL stops the other openers.
    if (Retrying([] { return flock(PortFd, LOCK_EX | LOCK_NB); }) != 0) {
        return Refuse(KAVRIL_FAILURE_BUSY, errno);
    }
    if (Retrying([] { return ioctl(PortFd, TIOCEXCL); }) != 0) {
        return Refuse(OpenFailure(errno), errno);
    }
    return true;
}

// Nothing is ever read or written, so there are no timeouts and no queues to set.
bool SetTimeouts() {
    return PortFd >= 0;
}

bool SetQueues(uint32_t, uint32_t) {
    return PortFd >= 0;
}

// setcom only ever asks for 9600, and the speed does not matter to the register.
bool SetLineState(uint32_t) {
    struct termios settings;
    if (PortFd < 0 || !Done(tcgetattr(PortFd, &settings))) return false;
    kavril_line_settings(&settings);
    return Done(Retrying([&settings] { return tcsetattr(PortFd, TCSANOW, &settings); }));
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
    Ioctl(TIOCCBRK);
}

void SetBreak() {
    Flush();
    Ioctl(TIOCSBRK);
}

void ClosePort() {
    Flush();
    CloseFd();
}

}  // namespace kavril
