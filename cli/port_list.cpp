/*
 * Lists serial ports by reading folders and links, without opening a device. Find walks sysfs
 * where it exists and gathers each tty's driver, by-id names and console mark through the small
 * readers above it; without sysfs it falls back to device names alone. The readers give an empty
 * result for what is missing or unreadable, so a port with gaps is still listed. Line then turns
 * one found port into text.
 */
#include "port_list.h"

#include <ctype.h>
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace port_list {
namespace {

// Sorted because readdir promises no order; a folder that cannot be opened counts as empty.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end(), NaturalLess);
    return names;
}

// stat follows links, so a link whose target is gone counts as absent.
bool Exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// readlink adds no terminating null, so the string is built from the length it returns. Empty when
// `path` is no link.
std::string LinkTarget(const std::string& path) {
    char target[PATH_MAX];
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

std::string FirstLine(const std::string& path) {
    std::string line;
    if (FILE* file = fopen(path.c_str(), "r")) {
        int c;
        while ((c = fgetc(file)) != EOF && c != '\n') line += static_cast<char>(c);
        fclose(file);
    }
    return line;
}

// The UART's own driver. Since Linux 6.5 the serial core puts a "port" and a "ctrl" device
// between the tty and the UART, bound to drivers of its own bus: look past them.
std::string DriverOf(const std::string& device) {
    std::string at = device;
    // The kernel resolves ".." after following the `device` link, so each step climbs the real
    // device tree. A driver link through "/serial-base/" means one more step up; any other ends
    // the search, and a missing link ends it with an empty name.
    for (int up = 0; up < 4; ++up, at += "/..") {
        std::string link = LinkTarget(at + "/driver");
        if (link.find("/serial-base/") == std::string::npos) return BaseName(link);
    }
    return std::string();
}

// The device numbers ("4:64") of the ttys /sys/class/tty/console/active names ("tty0 ttyS0").
std::vector<std::string> ConsoleNumbers(const std::string& ttys) {
    std::vector<std::string> numbers;
    // The added space ends the last name too, so the loop needs no special case for it.
    std::string names = FirstLine(ttys + "/console/active") + " ";
    for (size_t start = 0, end; (end = names.find(' ', start)) != std::string::npos;
         start = end + 1) {
        std::string name = names.substr(start, end - start);
        // The name becomes part of a path: one with a slash or a leading dot could lead out of the
        // tty folder. Doubled spaces give empty names.
        if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') continue;
        std::string number = FirstLine(ttys + "/" + name + "/dev");
        if (!number.empty()) numbers.push_back(number);
    }
    return numbers;
}

// The 8250 driver makes ttyS0..ttyS31 whether or not a UART is there; type 0 means none.
bool IsPlaceholder(const std::string& ttyFolder) {
    // A tty without a type file is not a placeholder, so both tests are needed.
    return Exists(ttyFolder + "/type") && FirstLine(ttyFolder + "/type") == "0";
}

}  // namespace

// Walks both names together and compares runs of digits by value, other characters one by one.
// Names that differ only in leading zeros, such as "a01" and "a1", count as equal.
bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isdigit(static_cast<unsigned char>(a[i])) &&
            isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ei = i, ej = j;
            while (ei < a.size() && isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            // With leading zeros gone, the longer run is the larger number, so runs of any length
            // compare without overflow: "2" against "10" is 1 digit against 2. A run of zeros
            // becomes empty and sorts first.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name has run out: the one with less left comes first, so "ttyS" is before "ttyS0".
    return a.size() - i < b.size() - j;
}

std::string Line(const Port& port) {
    std::string line = port.device;
    if (port.console) line += "  console";
    if (!port.driver.empty()) line += "  " + port.driver;
    for (const std::string& alias : port.byId) line += "  " + alias;
    return line;
}

std::vector<Port> Find(const std::string& sys, const std::string& dev) {
    std::vector<Port> ports;
    const std::string ttys = sys + "/class/tty";
    if (Exists(ttys)) {
        const std::string byIdFolder = dev + "/serial/by-id";
        std::vector<std::string> byId = Entries(byIdFolder);
        // By device number, as the library tells them: any name for the console is the console.
        std::vector<std::string> consoles = ConsoleNumbers(ttys);
        for (const std::string& name : Entries(ttys)) {
            const std::string folder = ttys + "/" + name;
            // A tty without a device behind it, such as a virtual console, is no serial port.
            if (!Exists(folder + "/device") || IsPlaceholder(folder)) continue;
            Port port;
            port.device = dev + "/" + name;
            port.driver = DriverOf(folder + "/device");
            std::string number = FirstLine(folder + "/dev");
            port.console = !number.empty() &&
                           std::find(consoles.begin(), consoles.end(), number) != consoles.end();
            for (const std::string& alias : byId) {
                // The by-id links usually hold relative targets such as "../../ttyUSB0", so the
                // last part alone is compared.
                if (BaseName(LinkTarget(byIdFolder + "/" + alias)) == name) {
                    port.byId.push_back(byIdFolder + "/" + alias);
                }
            }
            ports.push_back(port);
        }
        // Where sysfs exists its answer stands, even an empty one; the cu.* names are not tried.
        return ports;
    }
    // No sysfs: macOS names its call-out devices cu.*, which open without waiting for carrier.
    for (const std::string& name : Entries(dev)) {
        if (name.compare(0, 3, "cu.") == 0) ports.push_back(Port{dev + "/" + name, "", {}});
    }
    return ports;
}

}  // namespace port_list
