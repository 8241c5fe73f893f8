// Why the tool reached no register, each from a real cause where there is one (a lock, file
// modes, names), and from the supervisor where a pty has none (no lines, an adapter gone).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>

#include <fstream>

#include "native_fixture.h"

namespace {

using native::Fault;

// A default Fault() injects no failure: a word sent with one goes through. Tests pass it here when
// all they want is the time limit.
native::RunOptions With(const Fault& fault) {
    native::RunOptions options;
    options.faults = {fault};
    options.timeoutMs = 5000;  // a call that hangs fails, it does not stall the suite
    return options;
}

// Tests compare this with the whole of stdout, so `name` has to be spelled as the tool prints it:
// `com1` is reported as COM1.
std::string NotAvailable(const std::string& name) {
    return "zarn: " + name + " not available.\n";
}

std::string Calls(const native::PortRun& run) {
    std::string calls;
    for (const native::ModemCall& call : run.calls) {
        calls += native::RequestName(call.request) + std::string(" ");
    }
    return calls;
}

// Every byte of the terminal's settings, as tcgetattr gives them.
std::string Settings(int fd) {
    struct termios settings;
    // The result is compared byte for byte, padding included, so bytes that tcgetattr does not
    // fill must not hold whatever was on the stack.
    memset(&settings, 0, sizeof settings);
    if (tcgetattr(fd, &settings) != 0) return "tcgetattr: " + std::string(strerror(errno));
    // The length is given because the settings contain zero bytes, and a string built from the
    // pointer alone would end at the first one.
    return std::string(reinterpret_cast<const char*>(&settings), sizeof settings);
}

using NativeToolReasons = SupervisedPty;

// `kavril -p $(tty)` must not leave the user's own terminal raw.
TEST_F(NativeToolReasons, APtyWithoutControlLinesIsLeftAsItWasFound) {
    // Settings belong to the terminal, not to one descriptor, so slave_ shows what the tool
    // changed through its own open of the pty.
    const std::string before = Settings(slave_);
    native::RunResult result = Send(0xA5, 8, With(Fault::NoLines()));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, Transmitted("A5")) << "the report stays the same";
    EXPECT_TRUE(Mentions(result.err, "no control lines")) << result.err;
    EXPECT_TRUE(Settings(slave_) == before) << "the terminal's settings changed";
    const native::PortRun& run = result.ports.at(0);
    // The one call is the TIOCMGET that finds no lines. Nothing may follow it, and the ASSERT also
    // guards the index into calls below.
    ASSERT_EQ(run.calls.size(), 1u) << "modem calls: " << Calls(run);
    EXPECT_EQ(run.calls[0].request, static_cast<unsigned long>(TIOCMGET));
    EXPECT_EQ(run.opens, 1);
    EXPECT_EQ(run.closes, 1);
    EXPECT_FALSE(run.leftExclusive);
}

// The chosen calls cover each kind of step: 1 reads the lines, 2 clears the strobe, 3 and 4 are
// the first bit's data and rising clock, 11 sets up the fifth bit, 18 is the last rising clock and
// 19 the strobe.
TEST_F(NativeToolReasons, AdapterGoneAtAnyCallEndsTheCallThereAndClosesThePort) {
    // 0xA5 from idle lines: 1 TIOCMGET, 2 TIOCCBRK, 3..18 the bits, 19 TIOCSBRK.
    for (int k : {1, 2, 3, 4, 11, 18, 19}) {
        SCOPED_TRACE("EIO from modem call " + std::to_string(k));
        Supervise(1);
        native::RunResult result = Send(0xA5, 8, With(Fault::GoneAtCall(k)));
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, Transmitted("A5"));
        EXPECT_TRUE(Mentions(result.err, "went away")) << result.err;
        const native::PortRun& run = result.ports.at(0);
        // The failed call is itself recorded, as the last one, so a run that stops at call k has
        // exactly k calls.
        ASSERT_EQ(run.calls.size(), size_t(k)) << "a call after the adapter went";
        EXPECT_EQ(run.calls.back().error, EIO);
        // Neither the TIOCMGET nor the failed call counts as a change: failing at call 11 leaves
        // 9. For k = 1 the subtraction would give -1, a huge size_t, hence the separate case.
        EXPECT_EQ(run.changes.size(), size_t(k > 1 ? k - 2 : 0)) << "all but the TIOCMGET";
        EXPECT_EQ(run.opens, 1);
        EXPECT_EQ(run.closes, 1);
        EXPECT_FALSE(run.leftExclusive) << "a gone port keeps its descriptor until the close";
    }
}

// An adapter that stops answering: the call stops where the line call failed, before the
// strobe, so the outputs keep the word before; the next call goes through.
TEST_F(NativeToolReasons, ALineCallThatFailsIsToldAndEndsTheCallBeforeTheStrobe) {
    for (int k : {1, 2, 3, 4, 11, 18, 19}) {
        SCOPED_TRACE("ETIMEDOUT from modem call " + std::to_string(k));
        Supervise(1);
        // A good word first gives the outputs a known value to keep. It leaves the clock high, so
        // each bit of 0xA5 still takes two changes and the call numbers mean the same as from idle
        // lines: 19 is again the strobe.
        ASSERT_EQ(Send(0x3C).status, 0);
        native::RunResult result = Send(0xA5, 8, With(Fault::FailsAtCall(k, ETIMEDOUT)));
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, Transmitted("A5")) << "the report stays the same";
        EXPECT_TRUE(Mentions(result.err, "line change failed")) << result.err;
        EXPECT_TRUE(Mentions(result.err, strerror(ETIMEDOUT))) << result.err;
        const native::PortRun& run = result.ports.at(0);
        ASSERT_EQ(run.calls.size(), size_t(k)) << "calls after the failed one: " << Calls(run);
        EXPECT_EQ(run.calls.back().error, ETIMEDOUT);
        // This holds for k = 19 too: there the strobe is the call that failed, so it stands in
        // calls but not in changes.
        for (const native::LineChange& change : run.changes) {
            EXPECT_NE(change.request, static_cast<unsigned long>(TIOCSBRK)) << "a strobe";
        }
        // Clocked bits show on the outputs only at the strobe. With k = 19 all eight bits of 0xA5
        // have been shifted in, and the outputs must still read 0x3C.
        EXPECT_EQ(supervisor_->ChainOf(0).Outputs(), 0x3Cu) << "the outputs moved";
        EXPECT_EQ(run.opens, 1);
        EXPECT_EQ(run.closes, 1);
        EXPECT_FALSE(run.leftExclusive);

        // The fault belonged to the options of the run before, so this one is undisturbed. Its
        // eight clocks push out whatever part of 0xA5 the single register still held.
        native::RunResult next = Send(0x5A);
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(supervisor_->ChainOf(0).Outputs(), 0x5Au);
    }
}

// The fault is made the same way as the ETIMEDOUT above; only the error number differs, and it
// alone decides between "went away" and "line change failed".
TEST_F(NativeToolReasons, AUsbAdapterPulledOutDuringATransferIsGoneNotALineFailure) {
    for (int error : {EPROTO, ESHUTDOWN}) {
        SCOPED_TRACE(strerror(error));
        Supervise(1);
        // Call 5 is in the middle of the word: 3 and 4 sent the first bit, and 5 lowers the clock
        // with the second bit's data.
        native::RunResult result = Send(0xA5, 8, With(Fault::FailsAtCall(5, error)));
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(Mentions(result.err, "went away")) << result.err;
        EXPECT_EQ(result.ports.at(0).calls.size(), 5u);
    }
}

// A folder the program sees as /sys, in which the kernel's consoles are what the test says.
class FakeSysfs {
public:
    // mkdtemp writes the final name into its argument, so that has to be a writable array. If it
    // fails, root_ stays empty, which tests check through Root() before they use the folder.
    FakeSysfs() {
        char folder[] = "/dev/shm/sysfs.XXXXXX";
        if (mkdtemp(folder) != nullptr) root_ = folder;
    }
    // The folder goes with the object, so the object must live until the run that uses it as /sys
    // is over.
    ~FakeSysfs() {
        if (!root_.empty()) system(("rm -rf '" + root_ + "'").c_str());
    }
    // /sys/class/tty/NAME/dev reads MAJ:MIN of `device`.
    void Tty(const std::string& name, dev_t device) {
        // The -p also makes class/tty, so devices can be added in any order.
        system(("mkdir -p '" + root_ + "/class/tty/" + name + "'").c_str());
        std::ofstream(root_ + "/class/tty/" + name + "/dev")
            << major(device) << ":" << minor(device) << "\n";
    }
    // `names` is the list of active consoles, separated by spaces. Tty comes first because it
    // makes the console folder, and an ofstream creates a file but no folders.
    void Active(const std::string& names) {
        Tty("console", makedev(5, 1));
        std::ofstream(root_ + "/class/tty/console/active") << names << "\n";
    }
    const std::string& Root() const { return root_; }

private:
    std::string root_;
};

dev_t DeviceOf(const std::string& path) {
    struct stat status;
    // st_rdev is the device a node stands for, while st_dev would be the filesystem it lies on.
    // stat follows links, and 0 means the path could not be read.
    return stat(path.c_str(), &status) == 0 ? status.st_rdev : 0;
}

// The fake /sys calls the pty ttyFAKE, a name that no path here contains, so the tool can only
// tell that the port is the console by comparing device numbers.
TEST_F(NativeToolReasons, TheKernelsConsoleIsNeverOpenedByAnyName) {
    const dev_t pty = DeviceOf(pty_.path);
    ASSERT_NE(pty, 0u);
    const std::string link = "/dev/shm/console-link";
    // A link left by a run that ended early would make symlink fail with EEXIST.
    unlink(link.c_str());
    ASSERT_EQ(symlink(pty_.path.c_str(), link.c_str()), 0) << strerror(errno);
    struct Row {
        const char* behaviour;
        std::string active;
        std::string port;
        bool console;
    };
    const Row rows[] = {
        {"the only console", "ttyFAKE", pty_.path, true},
        {"one of two", "tty0 ttyFAKE", pty_.path, true},
        {"named by a link", "ttyFAKE tty0", link, true},
        {"a console elsewhere", "tty0 ttyOTHER", pty_.path, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        Supervise(1);
        FakeSysfs sys;
        ASSERT_FALSE(sys.Root().empty());
        sys.Tty("ttyFAKE", pty);
        // These two have other device numbers than the pty, so an active console among them must
        // not block it. The last row shows that the refusal is not for every port.
        sys.Tty("ttyOTHER", makedev(4, 70));
        sys.Tty("tty0", makedev(4, 0));
        sys.Active(row.active);
        native::RunOptions options = With(Fault());
        options.sysfs = sys.Root();
        native::RunResult result = Kavril({"-p", row.port, "0xA5"}, options);
        const native::PortRun& run = result.ports.at(0);
        if (row.console) {
            EXPECT_EQ(result.status, 1);
            // The name shown is the one given on the command line: for the link it is the link's
            // path, not the pty's.
            EXPECT_EQ(result.out, NotAvailable(row.port));
            EXPECT_TRUE(Mentions(result.err, "is the system console")) << result.err;
            EXPECT_EQ(run.opens, 0) << "the console was opened";
            EXPECT_TRUE(run.calls.empty());
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(supervisor_->ChainOf(0).Outputs(), 0xA5u);
        }
    }
    unlink(link.c_str());
}

// config check warns of a port on the kernel's console from its name alone, and the file is
// still good: a console named by mistake shows before the service tries it.
TEST_F(NativeToolReasons, ConfigCheckWarnsOfTheConsoleWithoutOpeningIt) {
    const dev_t pty = DeviceOf(pty_.path);
    ASSERT_NE(pty, 0u);
    const std::string file = "/dev/shm/kavril-console-check.toml";
    // The second port names a device that does not exist. The check must still end with status 0
    // and list it, without a warning.
    std::ofstream(file) << "[port.oops]\ndevice = \"" << pty_.path << "\"\n"
                        << "[port.fine]\ndevice = \"/dev/shm/no-such-port\"\n";
    for (const bool console : {true, false}) {
        SCOPED_TRACE(console ? "the console" : "not the console");
        Supervise(1);
        FakeSysfs sys;
        ASSERT_FALSE(sys.Root().empty());
        sys.Tty("ttyFAKE", pty);
        sys.Active(console ? "ttyFAKE" : "tty0");
        native::RunOptions options = With(Fault());
        options.sysfs = sys.Root();
        native::RunResult result = Kavril({"config", "check", "--config", file}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        const std::string warning = "  warning: " + pty_.path + " is the kernel's console";
        // The warning has to follow on the port's own line. Comparing with `console` makes the
        // second round require that it is absent.
        EXPECT_EQ(result.out.find("port oops  " + pty_.path + "  8 bits" + warning) !=
                      std::string::npos,
                  console)
            << result.out;
        // The newline straight after "8 bits" is what proves that this port got no warning.
        EXPECT_EQ(result.out.find("port fine  /dev/shm/no-such-port  8 bits\n") != std::string::npos,
                  true)
            << result.out;
        EXPECT_EQ(result.ports.at(0).opens, 0) << "config check opened a port";
    }
    unlink(file.c_str());
}

TEST_F(NativeToolReasons, ALockHeldElsewhereMakesThePortBusyUntilItGoes) {
    // An flock belongs to one open of the file, so the tool's own open conflicts with this one.
    // O_CLOEXEC keeps programs started from here from inheriting the descriptor, which would hold
    // the lock past the close below.
    int holder = open(pty_.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    native::RunResult busy = Send(0xA5, 8, With(Fault()));
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.out, NotAvailable(pty_.path));
    EXPECT_TRUE(Mentions(busy.err, "in use by another program")) << busy.err;
    EXPECT_TRUE(busy.ports.at(0).calls.empty());
    // The tool may open the port to find out about the lock, so no fixed number is expected, only
    // that each open is matched by a close.
    EXPECT_EQ(busy.ports.at(0).opens, busy.ports.at(0).closes);

    close(holder);
    native::RunResult released = Send(0xA5);
    EXPECT_EQ(released.status, 0) << released.err;
    EXPECT_EQ(supervisor_->ChainOf(0).Outputs(), 0xA5u);
}

TEST_F(NativeToolReasons, APortTheUserMayNotOpenIsAPermissionAndNamesTheDialoutGroup) {
    if (!CanBecomeNobody()) {
        GTEST_SKIP() << "needs real root: as an ordinary user the private /dev is a user "
                        "namespace with root as its only user";
    }
    ASSERT_EQ(chmod(pty_.path.c_str(), 0660), 0);
    // AsNobody adds the other user to the options it is given, so the time limit from With stays
    // in force.
    native::RunResult result = Send(0xA5, 8, AsNobody(With(Fault())));
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, NotAvailable(pty_.path));
    EXPECT_TRUE(Mentions(result.err, "permission")) << result.err;
    EXPECT_TRUE(Mentions(result.err, "dialout")) << result.err;
    EXPECT_EQ(result.ports.at(0).opens, 0);
    EXPECT_TRUE(result.ports.at(0).calls.empty());
}

class NativeToolBadNames : public SupervisedPty {
protected:
    void SetUp() override {
        SupervisedPty::SetUp();
        char folder[] = "/dev/shm/bad-names.XXXXXX";  // the private /dev's own tmpfs
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        std::ofstream(folder_ + "/file") << "not a port\n";
        ASSERT_EQ(mkdir((folder_ + "/dir").c_str(), 0755), 0);
        ASSERT_EQ(mkfifo((folder_ + "/fifo").c_str(), 0666), 0);
    }

    void TearDown() override {
        if (folder_.empty()) return;
        unlink((folder_ + "/file").c_str());
        rmdir((folder_ + "/dir").c_str());
        unlink((folder_ + "/fifo").c_str());
        // rmdir removes only an empty folder, so the three entries go first.
        rmdir(folder_.c_str());
    }

    std::string folder_;
};

// Nothing but a terminal is opened: opening some devices does something by itself.
TEST_F(NativeToolBadNames, EachIsNotAvailableAndNeverOpened) {
    struct Row {
        const char* behaviour;
        std::string name;
        std::string shown;
        const char* reason;
    };
    // One slash and 9999 letters. That is over Linux's limits for a path and for a single name, so
    // the lookup fails with ENAMETOOLONG rather than ENOENT, and the user must be told the same as
    // for a missing path.
    const std::string longPath = "/" + std::string(9999, 'x');
    const Row rows[] = {
        {"a regular file", folder_ + "/file", folder_ + "/file", "not a serial port"},
        {"a directory", folder_ + "/dir", folder_ + "/dir", "not a serial port"},
        {"a FIFO with no reader", folder_ + "/fifo", folder_ + "/fifo", "not a serial port"},
        {"/dev/null", "/dev/null", "/dev/null", "not a serial port"},
        {"/dev/zero", "/dev/zero", "/dev/zero", "not a serial port"},
        {"/dev/full", "/dev/full", "/dev/full", "not a serial port"},
        {"/dev/urandom", "/dev/urandom", "/dev/urandom", "not a serial port"},
        {"a bare name is looked up under /dev", "null", "null", "not a serial port"},
        {"a 10,000-character path", longPath, longPath, "no such serial device"},
        {"a missing path", folder_ + "/missing", folder_ + "/missing", "no such serial device"},
        {"COM1 where there is no ttyS0", "com1", "COM1", "no such serial device"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        Supervise(1);
        const std::string path =
            row.name.find('/') == std::string::npos ? "/dev/" + row.name : row.name;
        // Port 0 is the fixture's pty; the path watched here gets its own index into result.ports.
        // It has to be registered before the run whose opens it counts.
        const int watched = supervisor_->Watch(path);  // -1 where there is nothing to open
        native::RunResult result = Kavril({"-p", row.name, "0xA5"}, With(Fault()));
        // Opening a FIFO for reading blocks while it has no writer, so a tool that tried it could
        // show up here as a timeout.
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, NotAvailable(row.shown));
        // The cut keeps the 10,000-character path from flooding a failure message.
        EXPECT_TRUE(Mentions(result.err, row.reason)) << result.err.substr(0, 300);
        EXPECT_TRUE(result.ports.at(0).calls.empty());
        EXPECT_EQ(result.ports.at(0).opens, 0);
        if (watched >= 0) {
            EXPECT_EQ(result.ports.at(watched).opens, 0) << path << " was opened";
        }
    }
}

// Where the process is blocked: "257 ..." while in openat, for instance.
long SystemCallOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    // The file holds the word "running" when the process is not blocked, and that reads as 0. If
    // the file cannot be opened the -1 stays. Neither equals SYS_openat, so callers can simply
    // compare.
    long number = -1;
    file >> number;
    return number;
}

// A writer waits in open until a reader comes: the call must not be that reader.
TEST_F(NativeToolBadNames, AFifoWithAWriterWaitingIsNeverOpened) {
    const std::string fifo = folder_ + "/fifo";
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        // _exit ends the child without running the test program's exit handlers or flushing its
        // copied output buffers a second time.
        _exit(fd >= 0 ? 0 : 1);
    }
    // Polls for up to 2 seconds, 200 times 10 ms. Running the tool before the writer is blocked in
    // open would prove nothing.
    for (int i = 0; i < 200 && SystemCallOf(writer) != SYS_openat; ++i) usleep(10000);
    ASSERT_EQ(SystemCallOf(writer), SYS_openat) << "the writer is not waiting in open";

    native::RunResult result = Kavril({"-p", fifo, "0xA5"}, With(Fault()));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(Mentions(result.err, "not a serial port")) << result.err;
    int status = 0;
    pid_t done = 0;
    // Had the tool opened the FIFO for reading, the writer's open would have returned and the
    // child exited. It gets 200 ms to do so; waitpid with WNOHANG gives 0 while it is still
    // waiting.
    for (int i = 0; i < 20 && done == 0; ++i) {
        usleep(10000);
        done = waitpid(writer, &status, WNOHANG);
    }
    EXPECT_EQ(done, 0) << "the writer's open went through";
    // The child has been reaped by now, so the waitpid below would fail.
    if (done != 0) return;

    // With O_NONBLOCK this open returns at once whether or not a writer is there, and its arrival
    // as a reader lets the writer's open finish, so the wait below can end.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets it go
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    if (reader >= 0) close(reader);
}

}  // namespace
