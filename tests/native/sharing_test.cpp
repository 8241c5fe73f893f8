// The port as other programs on the machine meet it: exclusive while a call drives it, open
// to everyone again once the call is over, and another program's hold respected, root or not.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "native_fixture.h"

namespace {

using NativeToolSharing = SupervisedPty;

// What a second, unprivileged program gets when it opens the pty now.
TEST_F(NativeToolSharing, ASecondUserOpensThePortAfterACallAsBeforeIt) {
    if (!CanBecomeNobody()) {
        GTEST_SKIP() << "needs real root: root passes TIOCEXCL, and in a user namespace there "
                        "is no second user";
    }
    ASSERT_EQ(chmod(pty_.path.c_str(), 0666), 0);
    // A terminal program on the same port, as a user has one.
    int holder = open(pty_.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    const std::vector<std::string> openAndClose = {LINE_POKE, pty_.path, "open", "close"};

    native::RunResult before = supervisor_->Run(openAndClose, AsNobody());
    EXPECT_EQ(before.out, "open=ok close=ok ") << before.err;

    native::RunResult call = Send(0xA5);
    EXPECT_EQ(call.status, 0) << call.err;
    EXPECT_EQ(call.ports.at(0).callsWithoutExclusive, 0) << "the lines moved while it was shared";

    native::RunResult after = supervisor_->Run(openAndClose, AsNobody());
    EXPECT_EQ(after.out, "open=ok close=ok ") << "TIOCEXCL outlived the call";
    close(holder);
}

TEST_F(NativeToolSharing, EveryPathThatSetTiocexclClearsIt) {
    struct Row {
        const char* behaviour;
        native::Fault fault;
        int status;
    };
    const Row rows[] = {
        {"a word sent", native::Fault(), 0},
        {"the adapter gone at the first look at the lines", native::Fault::GoneAtCall(1), 1},
        {"the adapter gone halfway", native::Fault::GoneAtCall(9), 1},
        {"a line call timing out", native::Fault::FailsAtCall(5, ETIMEDOUT), 1},
        {"no control lines", native::Fault::NoLines(), 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        Supervise(1);
        native::RunOptions options;
        options.faults = {row.fault};
        native::RunResult result = Send(0xA5, 8, options);
        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_EQ(result.ports.at(0).closes, 1);
        EXPECT_FALSE(result.ports.at(0).leftExclusive);
        EXPECT_FALSE(PtyExclusive());
    }
}

// Root's open passes another program's TIOCEXCL, and clearing it after would undo that
// program's hold.
TEST_F(NativeToolSharing, AnotherProgramsExclusiveModeMakesThePortBusyForRootToo) {
    int holder = open(pty_.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
    native::RunResult busy = Send(0xA5);
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.out, "zarn: " + pty_.path + " not available.\n");
    EXPECT_TRUE(Mentions(busy.err, "in use by another program")) << busy.err;
    EXPECT_TRUE(busy.ports.at(0).calls.empty());
    EXPECT_EQ(busy.ports.at(0).opens, busy.ports.at(0).closes);
    EXPECT_TRUE(PtyExclusive()) << "the other program's hold was undone";

    ioctl(holder, TIOCNXCL);
    close(holder);
    native::RunResult released = Send(0xA5);
    EXPECT_EQ(released.status, 0) << released.err;
    EXPECT_EQ(supervisor_->ChainOf(0).Outputs(), 0xA5u);
}

}  // namespace
