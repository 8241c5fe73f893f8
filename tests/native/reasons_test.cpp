// Why the tool reached no register, each from a real cause where there is one (a lock, file
// modes, names), and from the supervisor where a pty has none (no lines, an adapter gone).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <fstream>

#include "native_fixture.h"

namespace {

using native::Fault;

const uid_t kNobodyId = 65534;

native::RunOptions With(const Fault& fault) {
    native::RunOptions options;
    options.faults = {fault};
    options.timeoutMs = 5000;  // a call that hangs fails, it does not stall the suite
    return options;
}

std::string NotAvailable(const std::string& name) {
    return "zarn: " + name + " not available.\n";
}

// A second user exists for us only as real root; in a user namespace only root is mapped.
bool CanBecomeNobody() {
    if (geteuid() != 0) return false;
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside, outside, count;
    while (map >> inside >> outside >> count) {
        if (inside <= kNobodyId && kNobodyId - inside < count && outside == inside) return true;
    }
    return false;
}

using NativeToolReasons = SupervisedPty;

TEST_F(NativeToolReasons, PlainPtyHasNoControlLinesAndGetsNoFurtherModemCall) {
    native::RunResult result = Send(0xA5, 8, With(Fault::NoLines()));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, Transmitted("A5")) << "the report stays the same";
    EXPECT_TRUE(Mentions(result.err, "no control lines")) << result.err;
    const native::PortRun& run = result.ports.at(0);
    std::string calls;
    for (const native::ModemCall& call : run.calls) {
        calls += native::RequestName(call.request) + std::string(" ");
    }
    ASSERT_EQ(run.calls.size(), 1u) << "modem calls: " << calls;
    EXPECT_EQ(run.calls[0].request, static_cast<unsigned long>(TIOCMGET));
    EXPECT_EQ(run.opens, 1);
    EXPECT_EQ(run.closes, 1);
}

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
        ASSERT_EQ(run.calls.size(), size_t(k)) << "a call after the adapter went";
        EXPECT_EQ(run.calls.back().error, EIO);
        EXPECT_EQ(run.changes.size(), size_t(k > 1 ? k - 2 : 0)) << "all but the TIOCMGET";
        EXPECT_EQ(run.opens, 1);
        EXPECT_EQ(run.closes, 1);
    }
}

TEST_F(NativeToolReasons, ALockHeldElsewhereMakesThePortBusyUntilItGoes) {
    int holder = open(pty_.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    native::RunResult busy = Send(0xA5, 8, With(Fault()));
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.out, NotAvailable(pty_.path));
    EXPECT_TRUE(Mentions(busy.err, "in use by another program")) << busy.err;
    EXPECT_TRUE(busy.ports.at(0).calls.empty());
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
    native::RunOptions options = With(Fault());
    options.otherUser = true;
    options.uid = kNobodyId;
    options.gid = kNobodyId;
    native::RunResult result = Send(0xA5, 8, options);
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
        rmdir(folder_.c_str());
    }

    std::string folder_;
};

TEST_F(NativeToolBadNames, EachIsNotAvailableWithoutALineChangeOrAHang) {
    struct Row {
        const char* behaviour;
        std::string name;
        std::string shown;
        const char* reason;
    };
    const std::string longPath = "/" + std::string(9999, 'x');
    const Row rows[] = {
        {"a regular file", folder_ + "/file", folder_ + "/file", "not a serial port"},
        {"a directory", folder_ + "/dir", folder_ + "/dir", "not a serial port"},
        {"a FIFO with no reader", folder_ + "/fifo", folder_ + "/fifo", "not a serial port"},
        {"/dev/null", "/dev/null", "/dev/null", "not a serial port"},
        {"a bare name is looked up under /dev", "null", "null", "not a serial port"},
        {"a 10,000-character path", longPath, longPath, "no such serial device"},
        {"a missing path", folder_ + "/missing", folder_ + "/missing", "no such serial device"},
        {"COM1 where there is no ttyS0", "com1", "COM1", "no such serial device"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        native::RunResult result = Kavril({"-p", row.name, "0xA5"}, With(Fault()));
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, NotAvailable(row.shown));
        EXPECT_TRUE(Mentions(result.err, row.reason)) << result.err.substr(0, 300);
        EXPECT_TRUE(result.ports.at(0).calls.empty());
        EXPECT_EQ(result.ports.at(0).opens, 0);
    }
}

}  // namespace
