/*
 * Builds a USB gadget from a chip's identity by writing configfs files, and gives it one
 * FunctionFS function whose descriptors and strings go in through ep0. The order matters: the
 * function's directory must exist before its filesystem can be mounted, and ep0 must have taken
 * both blobs before Plug can bind the gadget to a UDC. The destructor takes the same tree down
 * from the leaves up. Failing steps in construction and plugging become exceptions that name the
 * path or step and carry errno's text.
 */
#include "gadget.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace adapters {
namespace {

const char kGadgets[] = "/sys/kernel/config/usb_gadget";

void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

// The write's errno is put back after close, which may change it, so that Fail reports the write's
// own error.
void Write(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) Fail("open " + path);
    ssize_t n = write(fd, text.data(), text.size());
    int error = errno;
    close(fd);
    errno = error;
    if (n != static_cast<ssize_t>(text.size())) Fail("write " + path);
}

// A directory that is already there is accepted, so a tree left by an earlier run is filled in
// again rather than refused.
void MakeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir " + path);
}

std::string Hex4(unsigned value) {
    char text[8];
    snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
}

void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// One interface with the chip's endpoints, at full or high speed.
std::vector<uint8_t> Interface(const Identity& id, bool highSpeed) {
    // Interface 0 of the vendor class 0xFF; the closing 1 is the index of its name, the "Serial"
    // string written to ep0 later.
    std::vector<uint8_t> d = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0,
                              static_cast<uint8_t>(id.endpoints.size()), 0xFF, 0, 0, 1};
    // Bytes 6 and 7 are the interface's subclass and protocol.
    if (id.driver == "ch341") d[6] = 0x01, d[7] = 0x02;
    if (id.driver == "ftdi_sio") d[6] = 0xFF, d[7] = 0xFF;
    // Endpoint numbers follow the order of the identity's list, from 1: interrupt IN, bulk OUT,
    // bulk IN become addresses 0x81, 0x02, 0x83.
    uint8_t number = 1;
    for (EndpointKind kind : id.endpoints) {
        bool in = kind != EndpointKind::BulkOut;
        bool interrupt = kind == EndpointKind::InterruptIn;
        uint16_t size = interrupt ? 16 : highSpeed ? 512 : 64;
        d.insert(d.end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT,
                           static_cast<uint8_t>(number++ | (in ? USB_DIR_IN : USB_DIR_OUT)),
                           static_cast<uint8_t>(interrupt ? USB_ENDPOINT_XFER_INT : USB_ENDPOINT_XFER_BULK)});
        Put16(d, size);
        // Both intervals poll once a millisecond: full speed counts frames of 1 ms, high speed
        // takes 4 as 2^(4-1) = 8 microframes of 125 us.
        d.push_back(interrupt ? (highSpeed ? 4 : 1) : 0);
    }
    return d;
}

// A name of its own per chip, so that what one left behind never meets the next.
std::string Instance(const std::string& chip) {
    // For example, ch340-nobreak becomes kv_ch340_nobreak.
    std::string name = "kv_" + chip;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

}  // namespace

Gadget::Gadget(const Identity& id, const std::string& mountPoint)
    : name_(Instance(id.name)), dir_(std::string(kGadgets) + "/" + name_), mount_(mountPoint) {
    const char* kName = name_.c_str();
    MakeDir(dir_);
    Write(dir_ + "/idVendor", Hex4(id.vendor));
    Write(dir_ + "/idProduct", Hex4(id.product));
    Write(dir_ + "/bcdDevice", Hex4(id.bcdDevice));
    Write(dir_ + "/bDeviceClass", Hex4(id.deviceClass));
    Write(dir_ + "/bMaxPacketSize0", "64");
    MakeDir(dir_ + "/strings/0x409");
    if (!id.manufacturer.empty()) Write(dir_ + "/strings/0x409/manufacturer", id.manufacturer);
    Write(dir_ + "/strings/0x409/product", id.productName);
    if (!id.serial.empty()) Write(dir_ + "/strings/0x409/serialnumber", id.serial);
    MakeDir(dir_ + "/configs/c.1");
    Write(dir_ + "/configs/c.1/MaxPower", "100");
    MakeDir(dir_ + "/functions/ffs." + kName);
    std::string link = dir_ + "/configs/c.1/ffs." + kName;
    if (symlink((dir_ + "/functions/ffs." + kName).c_str(), link.c_str()) != 0 && errno != EEXIST)
        Fail("link the function into the configuration");

    MakeDir(mount_);
    // The mount's source is the function's instance name: it must equal what follows "ffs." in the
    // directory made above.
    if (mount(kName, mount_.c_str(), "functionfs", 0, nullptr) != 0) Fail("mount functionfs");
    ep0_ = open((mount_ + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (ep0_ < 0) Fail("open ep0");

    // Vendor and class requests to the device, not only to our interface, reach us.
    std::vector<uint8_t> fs = Interface(id, false), hs = Interface(id, true);
    std::vector<uint8_t> descs;
    Put32(descs, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    Put32(descs, 0);  // length, filled below
    Put32(descs, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
    // The descriptor counts, first for full speed, then for high speed: the interface and its
    // endpoints.
    Put32(descs, 1 + id.endpoints.size());
    Put32(descs, 1 + id.endpoints.size());
    descs.insert(descs.end(), fs.begin(), fs.end());
    descs.insert(descs.end(), hs.begin(), hs.end());
    // The length covers the header too: with three endpoints, 20 bytes of header and twice 9 + 3 *
    // 7 make 80.
    uint32_t length = static_cast<uint32_t>(descs.size());
    memcpy(&descs[4], &length, 4);
    if (write(ep0_, descs.data(), descs.size()) != static_cast<ssize_t>(descs.size()))
        Fail("write the descriptors");

    std::vector<uint8_t> strings;
    Put32(strings, FUNCTIONFS_STRINGS_MAGIC);
    Put32(strings, 0);
    Put32(strings, 1);  // strings
    Put32(strings, 1);  // languages
    Put16(strings, 0x0409);
    const char kInterfaceName[] = "Serial";
    // sizeof takes in the closing NUL, which ends the string in the FunctionFS format.
    strings.insert(strings.end(), kInterfaceName, kInterfaceName + sizeof kInterfaceName);
    length = static_cast<uint32_t>(strings.size());
    memcpy(&strings[4], &length, 4);
    if (write(ep0_, strings.data(), strings.size()) != static_cast<ssize_t>(strings.size()))
        Fail("write the strings");

    // FunctionFS names its endpoint files ep1, ep2 and so on in descriptor order, so the position
    // in the list gives the file to open.
    for (size_t k = 0; k < id.endpoints.size(); ++k)
        if (id.endpoints[k] == EndpointKind::BulkOut) bulkOutNumber_ = static_cast<int>(k + 1);
}

Gadget::~Gadget() {
    const char* kName = name_.c_str();
    Unplug();
    if (ep0_ >= 0) close(ep0_);
    umount(mount_.c_str());
    // The link goes before the configuration and function it joins, since configfs refuses to
    // remove a directory still linked. Attribute files need no unlinking; they go with their
    // directory.
    unlink((dir_ + "/configs/c.1/ffs." + kName).c_str());
    rmdir((dir_ + "/configs/c.1").c_str());
    rmdir((dir_ + "/functions/ffs." + kName).c_str());
    rmdir((dir_ + "/strings/0x409").c_str());
    rmdir(dir_.c_str());
}

// The caller owns the descriptor and must close it before the function's mount can go.
int Gadget::OpenBulkOut() const {
    std::string path = mount_ + "/ep" + std::to_string(bulkOutNumber_);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) Fail("open " + path);
    return fd;
}

void Gadget::Plug() {
    DIR* udcs = opendir("/sys/class/udc");
    if (udcs == nullptr) Fail("no /sys/class/udc (dummy_hcd not loaded?)");
    std::string udc;
    while (dirent* entry = readdir(udcs)) {
        if (entry->d_name[0] != '.') udc = entry->d_name;
    }
    closedir(udcs);
    if (udc.empty()) {
        // Fail prints errno, which says nothing useful after a listing without entries, so a
        // fitting error is set first.
        errno = ENODEV;
        Fail("no UDC");
    }
    Write(dir_ + "/UDC", udc);
    plugged_ = true;
}

void Gadget::Unplug() {
    if (!plugged_) return;
    // Cleared before the write, so a failed unbind is not tried again by the destructor.
    plugged_ = false;
    // The kernel drops the newline and takes the empty name left as the order to unbind.
    Write(dir_ + "/UDC", "\n");
}

}  // namespace adapters
