// The line supervisor itself, driven by line_poke: what it answers, what it keeps and what it
// counts, before any test leans on it.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/ioctl.h>

#include <sstream>

#include "native_fixture.h"

namespace {

using native::Fault;
using native::kBreak;
using native::kDtr;
using native::kRts;

// Runs line_poke with a short list of operations on a supervised pty and compares three things:
// the replies the program printed, the calls, changes and descriptor counts recorded for that run,
// and the lines and registers the supervisor keeps afterwards. Records belong to one run, while
// lines and registers last across runs until Supervise sets up a new port. Tests that need low
// lines in every row therefore call Supervise per row, and those that check only counts share one
// pty. The last tests cover watched files, a replaced /sys, timeouts and programs that cannot
// start.
class Supervisor : public SupervisedPty {
protected:
    // Rows that set TIOCEXCL on purpose leave the next row a pty without it.
    void ClearExclusive() { ioctl(slave_, TIOCNXCL); }

    // Puts the program and the path in front of the operations, which is why ops is taken by
    // value. An empty path means the fixture's own pty; another path lets a test poke a terminal
    // or file the supervisor does not play.
    native::RunResult Poke(std::vector<std::string> ops, const native::RunOptions& options = {},
                           const std::string& path = "") {
        ops.insert(ops.begin(), {LINE_POKE, path.empty() ? pty_.path : path});
        return supervisor_->Run(ops, options);
    }

    // The single entry applies to port 0, the only port in the tests that use it.
    static native::RunOptions With(const Fault& fault) {
        native::RunOptions options;
        options.faults = {fault};
        return options;
    }
};

// Keeps a 0 for a call that was answered but moved nothing, so the tests can tell such a call from
// one that recorded no change at all.
std::vector<unsigned> ChangedLines(const native::PortRun& run) {
    std::vector<unsigned> changed;
    for (const native::LineChange& c : run.changes) changed.push_back(c.changed);
    return changed;
}

TEST_F(Supervisor, AnswersEachModemCallFromTheLinesItKeeps) {
    struct Row {
        const char* behaviour;
        Fault fault;
        std::string ops;  // between an open and a close
        const char* out;
        std::vector<unsigned> changed;
    };
    // The numbers are TIOCM bits: DTR is 2 and RTS is 4, so set=6 raises both, and 32761 is 32767
    // - 6, the low 15 bits without those two. An answered set, bis, bic or break call records a
    // change even when its mask is 0, as bic=4 does on an RTS that is already low. Reads, failed
    // calls and calls left to the pty record none.
    const Row rows[] = {
        {"lines start low and follow TIOCMSET",
         Fault(),
         "get set=6 get",
         "get=0 set=ok get=6 ",
         {kDtr | kRts}},
        {"TIOCMBIS and TIOCMBIC touch only their own bits",
         Fault(),
         "bis=2 bic=4 bis=4 get bic=6 get",
         "bis=ok bic=ok bis=ok get=6 bic=ok get=0 ",
         {kDtr, 0, kRts, kDtr | kRts}},
        {"bits other than DTR and RTS do nothing", Fault(), "set=32761 get", "set=ok get=0 ", {0}},
        {"break is a line of its own",
         Fault(),
         "sbrk get cbrk cbrk",
         "sbrk=ok get=0 cbrk=ok cbrk=ok ",
         {kBreak, kBreak, 0}},
        {"a bad pointer gets EFAULT", Fault(), "getnull", "getnull=EFAULT ", {}},
        {"gone from call 2: EIO then and ever after",
         Fault::GoneAtCall(2),
         "set=2 get sbrk set=0",
         "set=ok get=EIO sbrk=EIO set=EIO ",
         {kDtr}},
        {"gone from call 1", Fault::GoneAtCall(1), "get cbrk", "get=EIO cbrk=EIO ", {}},
        {"call 2 times out, and the calls after it are answered again",
         Fault::FailsAtCall(2, ETIMEDOUT),
         "set=2 get set=6 sbrk",
         "set=ok get=ETIMEDOUT set=ok sbrk=ok ",
         {kDtr, kRts, kBreak}},
        {"no lines: the pty itself answers",
         Fault::NoLines(),
         "get set=6 sbrk cbrk",
         "get=ENOTTY set=ENOTTY sbrk=ok cbrk=ok ",
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        // The expected masks count from low lines, and the first row already leaves DTR and RTS
        // high, so each row needs a fresh port.
        Supervise(1);
        std::vector<std::string> ops = {"open"};
        std::istringstream words(row.ops);
        for (std::string op; words >> op;) ops.push_back(op);
        ops.push_back("close");
        native::RunResult result = Poke(ops, With(row.fault));

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, std::string("open=ok ") + row.out + "close=ok ");
        const native::PortRun& run = result.ports.at(0);
        // Each operation except the open and the close makes one modem call, and it is recorded
        // whether it succeeds, fails or goes to the kernel.
        EXPECT_EQ(run.calls.size(), ops.size() - 2);
        for (const native::ModemCall& call : run.calls) {
            // Answered means that the supervisor gave the reply, even when that reply was EIO,
            // ETIMEDOUT or EFAULT. It is false only where the pty itself replied.
            EXPECT_EQ(call.answered, row.fault.kind != Fault::kNoLines);
        }
        EXPECT_EQ(ChangedLines(run), row.changed);
        EXPECT_EQ(run.opens, 1);
        EXPECT_EQ(run.closes, 1);
    }
}

// A bit is taken when RTS rises, at the level DTR has then, and the strobe copies the shifted bits
// to the outputs.
TEST_F(Supervisor, RisingRtsShiftsDtrInAndBreakLatchesTheChain) {
    Supervise(2);
    // RTS rises at set=6, set=4 and the second set=6, with DTR at 1, 0 and 1. The first bit in
    // ends up highest, so the chain holds binary 101, which is 0x05. All of it fits in register 0,
    // and register 1 stays 0x00.
    native::RunResult result =
        Poke({"open", "set=2", "set=6", "set=0", "set=4", "set=2", "set=6", "sbrk", "close"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<native::LineChange>& changes = result.ports.at(0).changes;
    // Six sets and one sbrk make seven changes. This has to be an assertion that stops the test,
    // because the next lines index up to changes[6].
    ASSERT_EQ(changes.size(), 7u);
    EXPECT_EQ(changes[5].outputs, 0u) << "nothing shows before the strobe";
    EXPECT_EQ(changes[6].outputs, 0x05u);
    EXPECT_EQ(supervisor_->ChainOf(0).OutputsOf(0), 0x05);
    EXPECT_EQ(supervisor_->ChainOf(0).OutputsOf(1), 0x00);
}

// The first run shifts in a single 1 and strobes it. Its second open still reads 6, and so does
// the next run, so neither a close nor the end of a program resets the lines.
TEST_F(Supervisor, LinesAndRegistersPersistAcrossOpensAndRuns) {
    native::RunResult first =
        Poke({"open", "set=2", "set=6", "sbrk", "close", "open", "get", "close"});
    EXPECT_EQ(first.out, "open=ok set=ok set=ok sbrk=ok close=ok open=ok get=6 close=ok ");
    EXPECT_EQ(first.ports.at(0).opens, 2);
    EXPECT_EQ(first.ports.at(0).closes, 2);

    native::RunResult second = Poke({"open", "get", "cbrk", "close"});
    EXPECT_EQ(second.out, "open=ok get=6 cbrk=ok close=ok ");
    // One, not three: the counts start again with each run, unlike the lines.
    EXPECT_EQ(second.ports.at(0).opens, 1);
    native::Levels lines = supervisor_->LinesOf(0);
    EXPECT_TRUE(lines.dtr && lines.rts && !lines.brk);
    // The second run dropped the break, yet the output is still 0x01: lowering the strobe holds
    // the latched value.
    EXPECT_EQ(supervisor_->ChainOf(0).Outputs(), 0x01u);
}

TEST_F(Supervisor, CountsEachDescriptorAndOnlyTheClosesTheProgramMakes) {
    struct Row {
        const char* behaviour;
        std::vector<std::string> ops;
        int opens;
        int closes;
    };
    // A descriptor still open at exit is closed by the kernel and does not count as a close, so
    // opens minus closes is what the program left open. A close with nothing open counts as
    // neither.
    const Row rows[] = {
        {"two opens, two closes", {"open", "get", "close", "open", "close"}, 2, 2},
        {"two descriptors at once", {"open", "open", "close"}, 2, 1},
        {"left open at exit after a call", {"open", "get", "exit"}, 1, 0},
        {"left open at exit untouched", {"open", "exit"}, 1, 0},
        {"a close of nothing", {"close"}, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        native::RunResult result = Poke(row.ops);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.ports.at(0).opens, row.opens);
        EXPECT_EQ(result.ports.at(0).closes, row.closes);
    }
}

// The second pty was never added to the supervisor, so its replies are the kernel's: ENOTTY for
// reading the lines, success for the break. Port 0 must show no trace of the run.
TEST_F(Supervisor, LeavesModemCallsOnOtherTerminalsToTheKernel) {
    native::Pty other = native::OpenPty();
    ASSERT_FALSE(other.path.empty());
    native::RunResult result = Poke({"open", "get", "sbrk", "close"}, {}, other.path);
    EXPECT_EQ(result.out, "open=ok get=ENOTTY sbrk=ok close=ok ");
    EXPECT_TRUE(result.ports.at(0).calls.empty());
    EXPECT_EQ(result.ports.at(0).opens, 0);
}

// The supervisor only looks: what a program leaves in TIOCEXCL mode stays so.
TEST_F(Supervisor, TellsWhichCallsHadThePortExclusiveAndHowItWasLeft) {
    struct Row {
        const char* behaviour;
        std::vector<std::string> ops;
        int callsWithoutExclusive;
        bool leftExclusive;
    };
    // A call counts by the mode at the moment it is made. In the last row the get runs while the
    // port is exclusive and the cbrk after nxcl does not, which gives 1; with no excl at all, both
    // calls count.
    const Row rows[] = {
        {"shared all along", {"open", "get", "sbrk", "close"}, 2, false},
        {"exclusive from the first call", {"open", "excl", "get", "sbrk", "close"}, 0, true},
        {"cleared before the last call",
         {"open", "excl", "get", "nxcl", "cbrk", "close"},
         1,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        native::RunResult result = Poke(row.ops);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.ports.at(0).callsWithoutExclusive, row.callsWithoutExclusive);
        EXPECT_EQ(result.ports.at(0).leftExclusive, row.leftExclusive);
        // Checks the reported flag against the pty itself, so a wrong report cannot pass by
        // agreeing with the table alone.
        EXPECT_EQ(PtyExclusive(), row.leftExclusive);
        // The rows share one pty, and an exclusive mode left on it would make the next row's open
        // fail with EBUSY for an unprivileged user.
        ClearExclusive();
    }
}

// A watched file takes the next index after the ports, here 1 after the pty's 0, and its records
// are found in result.ports under that index.
TEST_F(Supervisor, CountsTheDescriptorsOfAWatchedFileAndLeavesItsCallsToTheKernel) {
    const int null = supervisor_->Watch("/dev/null");
    ASSERT_EQ(null, 1) << strerror(errno);
    native::RunResult opened = Poke({"open", "get", "sbrk", "close"}, {}, "/dev/null");
    // Unlike a pty, /dev/null refuses the break call as well, so both replies are ENOTTY. The two
    // calls are still recorded.
    EXPECT_EQ(opened.out, "open=ok get=ENOTTY sbrk=ENOTTY close=ok ");
    EXPECT_EQ(opened.ports.at(null).opens, 1);
    EXPECT_EQ(opened.ports.at(null).closes, 1);
    EXPECT_EQ(opened.ports.at(null).calls.size(), 2u);
    EXPECT_TRUE(opened.ports.at(0).calls.empty());

    native::RunResult left = Poke({"open", "exit"}, {}, "/dev/null");
    EXPECT_EQ(left.ports.at(null).opens, 1) << "a descriptor left open at exit";
    EXPECT_EQ(left.ports.at(null).closes, 0);

    // This run opens only the pty. A descriptor the program was started with must not count as an
    // open of the watched file.
    native::RunResult elsewhere = Poke({"open", "get", "close"});
    EXPECT_EQ(elsewhere.ports.at(null).opens, 0) << "standard input counted as an open";
    EXPECT_EQ(elsewhere.ports.at(0).opens, 1);
    EXPECT_EQ(supervisor_->Watch("/dev/shm/no-such-file"), -1);
}

// Puts a marker file in a folder, passes that folder as sysfs and has cat read it back under /sys.
TEST_F(Supervisor, ShowsTheProgramASysfsOfTheTestsOwnAndNoOneElse) {
    char folder[] = "/dev/shm/sysfs.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string marker = std::string(folder) + "/marker";
    FILE* file = fopen(marker.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("the test's own\n", file);
    // Closing flushes the text to the file; without it cat could find the marker empty.
    fclose(file);
    native::RunOptions options;
    options.sysfs = folder;
    native::RunResult result = supervisor_->Run({"/bin/cat", "/sys/marker"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "the test's own\n");
    // These two look from the test's own process: the marker must be absent and the real
    // /sys/class still there, so the replacement reaches no further than the program that was run.
    EXPECT_NE(access("/sys/marker", F_OK), 0) << "the test's own /sys was replaced";
    EXPECT_EQ(access("/sys/class", F_OK), 0);
    unlink(marker.c_str());
    rmdir(folder);
}

TEST_F(Supervisor, KillsAProgramThatOutlivesItsTimeout) {
    native::RunOptions options;
    options.timeoutMs = 200;
    native::RunResult result = Poke({"open", "hang"}, options);
    EXPECT_TRUE(result.timedOut);
    // A program ended by a signal reports 128 plus the signal number; SIGKILL is 9, so this is
    // 137. The descriptor it held counts as an open without a close.
    EXPECT_EQ(result.status, 128 + 9);
    EXPECT_EQ(result.ports.at(0).opens, 1);
    EXPECT_EQ(result.ports.at(0).closes, 0);
}

TEST_F(Supervisor, SaysWhenTheProgramCannotBeRun) {
    // Calls Run directly because Poke would put line_poke first, and that program does start. The
    // failure comes back as status 126 with the path and the system's error text in err.
    native::RunResult result = supervisor_->Run({"/nonexistent/program"});
    EXPECT_EQ(result.status, 126);
    EXPECT_TRUE(Mentions(result.err, "/nonexistent/program: No such file")) << result.err;
}

}  // namespace
