// The check made before a port is opened, over a sysfs tree of the test's own: which device
// numbers are terminals, which are the kernel's console, and what the rest are.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kavril_failure.h"
#include "line_supervisor.h"
#include "posix_device_check.h"

namespace {

// Each test gets an empty folder that stands in for /sys. The helpers fill it, and the check under
// test receives its path as the sysfs root, so the machine's own /sys plays no part in the
// expected results.
class DeviceCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place; a string literal could not
        // be passed.
        char folder[] = "/tmp/kavril-sysfs.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        sys_ = folder;
    }
    void TearDown() override { system(("rm -rf '" + sys_ + "'").c_str()); }

    // With -p a folder that already exists is no error, so devices of one subsystem can share
    // class/ and dev/char.
    void Folder(const std::string& path) {
        system(("mkdir -p '" + sys_ + "/" + path + "'").c_str());
    }
    // The parent folder must exist already, since a stream that fails to open drops the text
    // silently. An existing file is replaced.
    void File(const std::string& path, const std::string& text) {
        std::ofstream(sys_ + "/" + path) << text;
    }
    // /sys/dev/char/MAJ:MIN, its subsystem `subsystem` (tty, mem, misc); a tty also gets
    // /sys/class/tty/NAME/dev.
    void Device(const std::string& name, unsigned maj, unsigned min, const std::string& subsystem) {
        const std::string numbers = std::to_string(maj) + ":" + std::to_string(min);
        Folder("devices/virtual/" + subsystem + "/" + name);
        Folder("class/" + subsystem);
        Folder("dev/char");
        // A relative link resolves from the folder that holds it: from devices/virtual/tty/ttyS0,
        // four steps up reach the root of the tree, then class/tty.
        symlink(("../../../../class/" + subsystem).c_str(),
                (sys_ + "/devices/virtual/" + subsystem + "/" + name + "/subsystem").c_str());
        // Two steps up from dev/char is the root, so dev/char/4:64 leads to
        // devices/virtual/tty/ttyS0.
        symlink(("../../devices/virtual/" + subsystem + "/" + name).c_str(),
                (sys_ + "/dev/char/" + numbers).c_str());
        if (subsystem == "tty") {
            Folder("class/tty/" + name);
            File("class/tty/" + name + "/dev", numbers + "\n");
        }
    }
    void Active(const std::string& names) {
        Folder("class/tty/console");
        File("class/tty/console/active", names + "\n");
    }

    // The check for a character device `maj:min` that no path leads to.
    int KindOf(unsigned maj, unsigned min) {
        // Only the mode and the device number are filled in; the rest stays zero, so the answer
        // has to come from maj:min and the tree.
        struct stat status = {};
        status.st_mode = S_IFCHR | 0660;
        status.st_rdev = makedev(maj, min);
        return kavril_terminal_kind("/nonexistent", &status, sys_.c_str());
    }

    // Root of the tree, without a trailing slash; the helpers add it.
    std::string sys_;
};

TEST_F(DeviceCheck, TellsTerminalsConsolesAndOtherDevicesByTheirNumbers) {
    Device("ttyS0", 4, 64, "tty");
    Device("ttyS1", 4, 65, "tty");
    Device("ttyUSB0", 188, 0, "tty");
    Device("tty0", 4, 0, "tty");
    Device("null", 1, 3, "mem");
    Device("watchdog", 10, 130, "misc");
    Active("tty0 ttyS0");
    struct Row {
        const char* behaviour;
        unsigned maj, min;
        int kind;
    };
    // Majors 5, 136 and 143 have no entry in the tree, so their rows expect an answer from the
    // numbers alone. 240:0 has none either and is refused.
    const Row rows[] = {
        {"a UART the console is on", 4, 64, KAVRIL_FAILURE_CONSOLE},
        {"another UART", 4, 65, KAVRIL_FAILURE_NONE},
        {"a USB adapter", 188, 0, KAVRIL_FAILURE_NONE},
        {"/dev/console", 5, 1, KAVRIL_FAILURE_CONSOLE},
        {"/dev/tty0", 4, 0, KAVRIL_FAILURE_CONSOLE},
        {"/dev/tty, whoever's terminal it is", 5, 0, KAVRIL_FAILURE_NOT_SERIAL},
        {"/dev/ptmx", 5, 2, KAVRIL_FAILURE_NOT_SERIAL},
        {"a pty slave", 136, 7, KAVRIL_FAILURE_NONE},
        {"a pty slave past the first major", 143, 1, KAVRIL_FAILURE_NONE},
        {"/dev/null", 1, 3, KAVRIL_FAILURE_NOT_SERIAL},
        {"a watchdog", 10, 130, KAVRIL_FAILURE_NOT_SERIAL},
        {"a device sysfs does not know", 240, 0, KAVRIL_FAILURE_NOT_SERIAL},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(KindOf(row.maj, row.min), row.kind) << row.behaviour;
    }
}

TEST_F(DeviceCheck, TheConsoleIsWhatActiveNamesNow) {
    Device("ttyS0", 4, 64, "tty");
    Device("ttyUSB0", 188, 0, "tty");
    struct Row {
        const char* active;  // nullptr: no console/active at all
        int uart, adapter;
    };
    // In the last row netcon0 and ttyS9 have no dev file in the tree, and "../ttyS0" must not
    // count as ttyS0, so 4:64 stays usable.
    const Row rows[] = {
        {nullptr, KAVRIL_FAILURE_NONE, KAVRIL_FAILURE_NONE},
        {"", KAVRIL_FAILURE_NONE, KAVRIL_FAILURE_NONE},
        {"ttyUSB0", KAVRIL_FAILURE_NONE, KAVRIL_FAILURE_CONSOLE},
        {"ttyS0 ttyUSB0", KAVRIL_FAILURE_CONSOLE, KAVRIL_FAILURE_CONSOLE},
        {"netcon0 ../ttyS0 ttyS9", KAVRIL_FAILURE_NONE, KAVRIL_FAILURE_NONE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.active == nullptr ? "no active file" : row.active);
        // The rows share one tree, so the previous row's file goes first. On the first pass there
        // is none, and the failed unlink doesn't matter.
        unlink((sys_ + "/class/tty/console/active").c_str());
        if (row.active != nullptr) Active(row.active);
        EXPECT_EQ(KindOf(4, 64), row.uart);
        EXPECT_EQ(KindOf(188, 0), row.adapter);
    }
}

TEST_F(DeviceCheck, NamesAreCheckedWithoutOpeningThem) {
    // Held until the test ends: the slave's path lasts only while the master is open.
    native::Pty pty = native::OpenPty();
    ASSERT_FALSE(pty.path.empty());
    Folder("dir");
    File("file", "not a port\n");
    ASSERT_EQ(mkfifo((sys_ + "/fifo").c_str(), 0600), 0);
    struct Row {
        std::string path;
        int reason;
        int error;
    };
    // The pty is accepted although this tree has no entry for it. "/file/below" gets ENOTDIR
    // rather than ENOENT because a regular file stands where a folder is needed.
    const Row rows[] = {
        {pty.path, KAVRIL_FAILURE_NONE, 0},
        {sys_ + "/dir", KAVRIL_FAILURE_NOT_SERIAL, EISDIR},
        {sys_ + "/file", KAVRIL_FAILURE_NOT_SERIAL, ENOTTY},
        {sys_ + "/fifo", KAVRIL_FAILURE_NOT_SERIAL, ENOTTY},
        {sys_ + "/missing", KAVRIL_FAILURE_NO_DEVICE, ENOENT},
        {sys_ + "/file/below", KAVRIL_FAILURE_NO_DEVICE, ENOTDIR},
        {"/dev/null", KAVRIL_FAILURE_NOT_SERIAL, ENOTTY},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        struct stat status;
        // Starts at -1 so that the pty row proves the check stores 0 on success.
        int error = -1;
        EXPECT_EQ(kavril_check_device(row.path.c_str(), sys_.c_str(), &status, &error), row.reason);
        EXPECT_EQ(error, row.error);
    }
}

// The file's mode (EACCES) and a policy over devices (EPERM: a systemd unit's DeviceAllow=)
// are cured in different ways, so they are told apart.
TEST(OpenFailure, TellsTheFileModeFromADevicePolicy) {
    // EBUSY is what opening a terminal in TIOCEXCL mode gives, EWOULDBLOCK what a non-blocking
    // flock gives when another holds the lock; both mean the port is in use.
    const struct {
        int error;
        int reason;
    } rows[] = {
        {EACCES, KAVRIL_FAILURE_PERMISSION}, {EPERM, KAVRIL_FAILURE_DEVICE_POLICY},
        {EBUSY, KAVRIL_FAILURE_BUSY},        {EWOULDBLOCK, KAVRIL_FAILURE_BUSY},
        {ENOTTY, KAVRIL_FAILURE_NOT_SERIAL}, {ENOENT, KAVRIL_FAILURE_NO_DEVICE},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(kavril_open_failure(row.error), row.reason) << strerror(row.error);
    }
}

}  // namespace
