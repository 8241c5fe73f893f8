// Modem lines for pseudo-terminals, so that the native build can be tested without a serial
// port. A program runs under a seccomp filter that hands its modem-line ioctls (TIOCMGET,
// TIOCMSET, TIOCMBIS, TIOCMBIC, TIOCSBRK, TIOCCBRK) and its closes to this process. On a
// supervised pty they are answered from a kept line state that drives a CD4094 chain: DTR is
// the data, RTS the clock, break the strobe. Everything else (open, termios, TIOCEXCL, flock)
// runs for real on the pty, and modem calls on any other descriptor go on to the kernel. The
// supervisor never changes the pty's own state (its TIOCEXCL included): what a program leaves
// there, the next one finds.
//
// Descriptors of a port are followed from the first notified call on them until their close
// or the program's exit; a program that dups them or execs with them open is not followed.
#pragma once
#include <errno.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "cd4094.h"

namespace native {

enum Line : unsigned { kDtr = 1u, kRts = 2u, kBreak = 4u };

struct Levels {
    bool dtr = false;
    bool rts = false;
    bool brk = false;
};

// One modem ioctl on a supervised port, as the program got it back.
struct ModemCall {
    unsigned long request = 0;
    uint64_t order = 0;     // its place among the run's modem calls on every port, from 1
    bool answered = false;  // false: passed on to the pty, which knows no modem lines
    int error = 0;          // when answered: the errno the program got, 0 for success
};

// One call that drove the lines: those it changed (0 for none), then the levels and the
// chain's outputs (Cd4094Chain::Outputs) after it.
struct LineChange {
    unsigned long request = 0;
    unsigned changed = 0;
    Levels after;
    uint32_t outputs = 0;
};

// What one port saw during one run.
struct PortRun {
    std::vector<ModemCall> calls;
    std::vector<LineChange> changes;
    int opens = 0;                  // descriptors of the port the program had
    int closes = 0;                 // of those, closed by the program itself
    int callsWithoutExclusive = 0;  // modem calls made while the pty was not in TIOCEXCL mode
    bool leftExclusive = false;     // the pty still in TIOCEXCL mode once the program ended
};

struct Fault {
    enum Kind { kNone, kGoneAtCall, kFailsAtCall, kNoLines };
    Kind kind = kNone;
    int call = 0;
    int error = 0;

    // The adapter is unplugged: modem call `call` (from 1) and every later one get EIO.
    static Fault GoneAtCall(int call) { return Fault{kGoneAtCall, call, EIO}; }
    // An adapter that stopped answering once: modem call `call` gets `error` (ETIMEDOUT), and
    // the calls after it are answered again.
    static Fault FailsAtCall(int call, int error) { return Fault{kFailsAtCall, call, error}; }
    // A plain pty: every modem call goes on to the kernel (ENOTTY, or nothing for breaks).
    static Fault NoLines() { return Fault{kNoLines, 0, 0}; }
};

struct RunOptions {
    int timeoutMs = 10000;         // then the program is killed
    std::vector<Fault> faults;     // by port index, for this run only; missing ones are kNone
    std::vector<std::string> env;  // NAME=VALUE, added to the environment
    std::string input;             // standard input, then its end (at most a pipe's 64 KiB)
    bool otherUser = false;        // run as uid/gid with no supplementary groups
    uid_t uid = 0;
    gid_t gid = 0;
    // When set, a folder the program sees as /sys, in a mount namespace of its own.
    std::string sysfs;
};

struct RunResult {
    int status = -1;  // exit status; 128 + the signal when killed by one
    bool timedOut = false;
    std::string out;
    std::string err;
    std::vector<PortRun> ports;  // by port index
};

// A pseudo-terminal: the master stays open with it, so its slave can be opened.
struct Pty {
    int master = -1;
    std::string path;  // of the slave

    Pty() = default;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    Pty(Pty&& other) noexcept;
    Pty& operator=(Pty&& other) noexcept;
    ~Pty();
};

// A new pty in /dev/pts; path is empty when none could be made.
Pty OpenPty();

// One session: the ports' lines and chains persist across the runs of programs in it.
class LineSupervisor {
public:
    LineSupervisor();
    ~LineSupervisor();
    LineSupervisor(const LineSupervisor&) = delete;
    LineSupervisor& operator=(const LineSupervisor&) = delete;

    // Supervises the pty slave at `path`, lines low, a chain of `registers` dark registers.
    // Returns the port's index, or -1 (with errno) when the slave cannot be opened.
    int AddPort(const std::string& path, int registers = 1);

    // Follows a file that is no port (/dev/null, a FIFO) without opening it: the descriptors of
    // it the program had are counted as a port's are, and its calls are left to the kernel.
    // Returns its index among the ports, or -1 (with errno) when there is no such file.
    int Watch(const std::string& path);

    // Where to write the port's state after every change and close, before the program goes
    // on: lines of "name value" (outputs in hex, dtr, rts, break, calls, changes, opens, closes),
    // the counts for the current run. Lets a supervised program look at what it did.
    bool WriteStateTo(int port, const std::string& path);

    // Runs argv[0] (looked up in PATH) to its end and returns what it did.
    RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = RunOptions());

    Levels LinesOf(int port) const;
    const sim::Cd4094Chain& ChainOf(int port) const;

private:
    struct Port;
    struct Session;
    std::vector<std::unique_ptr<Port>> ports_;
};

// The six modem requests by name ("TIOCMSET"), for messages.
const char* RequestName(unsigned long request);

}  // namespace native
