// --list over a sysfs and a /dev of the test's own: which entries are ports, and their names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "port_list.h"

namespace {

// Gives a test its own folder under /tmp, with its path in root_. The helpers take paths relative
// to root_, so "sys/..." and "dev/..." build the two trees the tests hand to port_list::Find.
class PortListTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kavril-ports.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { system(("rm -rf '" + root_ + "'").c_str()); }

    void Folder(const std::string& path) {
        system(("mkdir -p '" + root_ + "/" + path + "'").c_str());
    }
    // The target is stored as given and resolved from the folder that holds the link, which must
    // already exist. A failed assertion here leaves this helper but does not stop the test that
    // called it.
    void Link(const std::string& target, const std::string& path) {
        ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + path).c_str()), 0) << path;
    }
    void File(const std::string& path, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is written before
        // the caller goes on. An existing file is truncated, and the folder must already be there.
        std::ofstream(root_ + "/" + path) << text;
    }
    // A tty with a device behind it, bound to `driver`.
    void Tty(const std::string& name, const std::string& driver) {
        Folder("sys/devices/" + name);
        Folder("sys/bus/drivers/" + driver);
        Folder("sys/class/tty/" + name);
        // Three steps up from sys/class/tty/NAME reach sys, so the link lands on sys/devices/NAME;
        // the driver link below starts one level higher and needs two.
        Link("../../../devices/" + name, "sys/class/tty/" + name + "/device");
        Link("../../bus/drivers/" + driver, "sys/devices/" + name + "/driver");
    }

    std::string root_;
};

TEST_F(PortListTest, ListsTtysWithADeviceAndTheirByIdNames) {
    Tty("ttyUSB0", "ftdi_sio");
    Tty("ttyACM1", "cdc_acm");
    Tty("ttyS10", "serial8250");
    File("sys/class/tty/ttyS10/type", "4\n");
    Tty("ttyS2", "serial8250");
    File("sys/class/tty/ttyS2/type", "4\n");
    Tty("ttyS3", "serial8250");
    File("sys/class/tty/ttyS3/type", "0\n");  // no UART behind it
    Folder("sys/class/tty/tty1");             // a virtual console: no device
    Folder("sys/class/tty/ptmx");
    Folder("dev/serial/by-id");
    // Resolves to dev/ttyUSB0, which this test never creates: the by-id name has to be matched to
    // its port although the link dangles.
    Link("../../ttyUSB0", "dev/serial/by-id/usb-Maker_Adapter_A1-if00-port0");

    std::vector<port_list::Port> ports = port_list::Find(root_ + "/sys", root_ + "/dev");
    std::vector<std::string> lines;
    for (const port_list::Port& port : ports) lines.push_back(port_list::Line(port));
    const std::string dev = root_ + "/dev/";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         dev + "ttyACM1  cdc_acm",
                         dev + "ttyS2  serial8250",
                         dev + "ttyS10  serial8250",
                         dev + "ttyUSB0  ftdi_sio  " + dev +
                             "serial/by-id/usb-Maker_Adapter_A1-if00-port0",
                     }));
}

// Linux 6.5 and later: tty -> serial core port -> serial core ctrl -> the UART's device.
TEST_F(PortListTest, NamesTheUartsDriverBehindTheSerialCoresOwnDevices) {
    Folder("sys/devices/pnp0/00:00/00:00:0/00:00:0.0");
    Folder("sys/bus/serial-base/drivers/port");
    Folder("sys/bus/serial-base/drivers/ctrl");
    Folder("sys/bus/pnp/drivers/serial");
    // Five steps up lead from 00:00:0.0 to sys; the two links below start one and two levels
    // higher and need four and three.
    Link("../../../../../bus/serial-base/drivers/port",
         "sys/devices/pnp0/00:00/00:00:0/00:00:0.0/driver");
    Link("../../../../bus/serial-base/drivers/ctrl", "sys/devices/pnp0/00:00/00:00:0/driver");
    Link("../../../bus/pnp/drivers/serial", "sys/devices/pnp0/00:00/driver");
    Folder("sys/class/tty/ttyS0");
    File("sys/class/tty/ttyS0/type", "4\n");
    Link("../../../devices/pnp0/00:00/00:00:0/00:00:0.0", "sys/class/tty/ttyS0/device");

    std::vector<port_list::Port> ports = port_list::Find(root_ + "/sys", root_ + "/dev");
    ASSERT_EQ(ports.size(), 1u);
    // The nearest drivers on the way up are port and ctrl on the serial-base bus. Both must be
    // passed over to reach serial, the driver of 00:00.
    EXPECT_EQ(port_list::Line(ports[0]), root_ + "/dev/ttyS0  serial");
}

// The library never drives the console's port: the list says which one it is.
TEST_F(PortListTest, MarksThePortsTheKernelsConsoleIsOn) {
    Tty("ttyS0", "serial8250");
    File("sys/class/tty/ttyS0/type", "4\n");
    File("sys/class/tty/ttyS0/dev", "4:64\n");
    Tty("ttyS1", "serial8250");
    File("sys/class/tty/ttyS1/type", "4\n");
    File("sys/class/tty/ttyS1/dev", "4:65\n");
    Tty("ttyUSB0", "ftdi_sio");
    File("sys/class/tty/ttyUSB0/dev", "188:0\n");
    // tty0 has a device number but no device link, so the active file can name it without it being
    // listed as a port.
    Folder("sys/class/tty/tty0");
    File("sys/class/tty/tty0/dev", "4:0\n");
    Folder("sys/class/tty/console");
    File("sys/class/tty/console/dev", "5:1\n");
    // What a name stands for is its device number: this one is the adapter's.
    Folder("sys/class/tty/ttyALIAS");
    File("sys/class/tty/ttyALIAS/dev", "188:0\n");
    const std::string dev = root_ + "/dev/";
    struct Row {
        const char* active;
        std::vector<std::string> lines;
    };
    // tty0 is 4:0, which no listed port has, so it marks nothing. ttyALIAS is 188:0 and so puts
    // the mark on ttyUSB0, and the entry ../ttyS1 must leave ttyS1 unmarked.
    const Row rows[] = {
        {"tty0 ttyS0\n",
         {dev + "ttyS0  console  serial8250", dev + "ttyS1  serial8250",
          dev + "ttyUSB0  ftdi_sio"}},
        {"tty0\n",
         {dev + "ttyS0  serial8250", dev + "ttyS1  serial8250", dev + "ttyUSB0  ftdi_sio"}},
        {"ttyALIAS ../ttyS1\n",
         {dev + "ttyS0  serial8250", dev + "ttyS1  serial8250",
          dev + "ttyUSB0  console  ftdi_sio"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.active);
        File("sys/class/tty/console/active", row.active);
        std::vector<std::string> lines;
        for (const port_list::Port& port : port_list::Find(root_ + "/sys", root_ + "/dev")) {
            lines.push_back(port_list::Line(port));
        }
        EXPECT_EQ(lines, row.lines);
    }
}

TEST_F(PortListTest, WithoutSysfsListsCallOutDevices) {
    // An empty sys has no class/tty, and the names then come from dev: the cu. entries are kept
    // and the tty. twin of usbserial-1 is dropped.
    Folder("sys");
    Folder("dev");
    File("dev/cu.usbserial-1", "");
    File("dev/tty.usbserial-1", "");
    File("dev/cu.Bluetooth-Incoming-Port", "");
    std::vector<port_list::Port> ports = port_list::Find(root_ + "/sys", root_ + "/dev");
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].device, root_ + "/dev/cu.Bluetooth-Incoming-Port");
    EXPECT_EQ(ports[1].device, root_ + "/dev/cu.usbserial-1");
}

TEST(NaturalLessTest, OrdersNumbersByValue) {
    // Character by character, 1 sorts before 2 and ttyS10 would come first; here 2 and 10 are
    // compared as numbers.
    EXPECT_TRUE(port_list::NaturalLess("ttyS2", "ttyS10"));
    EXPECT_FALSE(port_list::NaturalLess("ttyS10", "ttyS2"));
    EXPECT_TRUE(port_list::NaturalLess("ttyACM0", "ttyS0"));
    EXPECT_FALSE(port_list::NaturalLess("ttyS1", "ttyS1"));
    EXPECT_TRUE(port_list::NaturalLess("ttyS1", "ttyS1a"));
}

}  // namespace
