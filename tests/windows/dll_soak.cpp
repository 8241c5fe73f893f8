// The shipped KAVRIL.dll under Wine, ten thousand calls on a pseudo-terminal COM1 with changing
// words, names and counts: every report is right and the process ends with the handles it had.
// Run through tools/wine-run with --pty COM1.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "check.h"
#include "shipped_dll.h"

namespace {

const int kCalls = 10000;

struct Name {
    const char* port;
    const char* report;  // null when the port opens
};

const Name kNames[] = {
    {"COM1", nullptr},
    {"com1", nullptr},
    {nullptr, nullptr},
    {"", nullptr},
    {"\\\\.\\com1", nullptr},
    {"COM7", "zarn: COM7 not available."},
    {"com200", "zarn: COM200 not available."},
};
const int kNameCount = sizeof kNames / sizeof kNames[0];
const int32_t kCounts[] = {8, 0, 1, 32, 40, -1, 3};
const int kCountCount = sizeof kCounts / sizeof kCounts[0];

std::string Expected(const Name& name, uint32_t word) {
    if (name.report != nullptr) return name.report;
    char text[40];
    snprintf(text, sizeof text, "zarn: data transmitted %02X", static_cast<unsigned>(word));
    return text;
}

}  // namespace

int main() {
    Checks t;
    ShippedDll shipped = LoadShippedDll();
    if (!t.Expect(shipped.module != nullptr, "KAVRIL.dll loads", shipped.path)) return t.Finish();
    Setcom setcom = shipped.setcom;
    if (!t.Expect(setcom != nullptr, "setcom is exported")) return t.Finish();

    // Wine sets up its serial machinery on the first open; that is not the library's to give back.
    uint32_t word = 0;
    for (const Name& name : kNames) setcom(name.port, &word, 8);
    const DWORD before = HandleCount();

    int wrong = 0;
    std::string firstWrong;
    for (int i = 0; i < kCalls; ++i) {
        const Name& name = kNames[i % kNameCount];
        word = static_cast<uint32_t>(i) * 2654435761u;
        std::string report = setcom(name.port, &word, kCounts[i % kCountCount]);
        if (report != Expected(name, word) && wrong++ == 0) {
            firstWrong = "call " + std::to_string(i) + ": got \"" + report + "\", expected \"" +
                         Expected(name, word) + "\"";
        }
    }
    const DWORD after = HandleCount();

    t.Expect(wrong == 0, std::to_string(kCalls) + " calls give the defined reports",
             std::to_string(wrong) + " wrong, first " + firstWrong);
    t.Expect(before != 0, "the process handle count can be read");
    t.Expect(before == after, "the handle count is the same after the calls",
             std::to_string(before) + " before, " + std::to_string(after) + " after");
    word = 0xA5;
    t.ExpectEqual(setcom("COM1", &word, 8), "zarn: data transmitted A5", "COM1 still opens");
    return t.Finish();
}
