// entry_probe: drives libkavril.so's port-handle entry step by step, as a program would, and
// prints one line per step for the tests to read. Run it under the line supervisor.
//
//   entry_probe BITS STEP...
//     open NAME        kavril_open                          -> "open REASON ERRNO"
//     send HEX         kavril_send of HEX as BITS bits      -> "send REASON ERRNO REPORT"
//     cut SIZE HEX     the same into a SIZE-byte report     -> "cut REASON [REPORT]"
//     again NAME       a second kavril_open of NAME         -> "again REASON ERRNO"
//     rm PATH, ln TARGET PATH   take a name away and put it back -> "rm 0", "ln 0"
//     close            kavril_close                         -> "close"
//     threads NAME HEX NAME HEX   two threads at once, each opening its port, sending its
//                      word and closing it                  -> "thread I REASON ERRNO REPORT"
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kavril_port.h"

namespace {

// HEX (with or without 0x) as the big-endian bytes of a BITS-bit word.
std::vector<uint8_t> Bytes(const std::string& hex, size_t bits) {
    std::string digits = hex.compare(0, 2, "0x") == 0 ? hex.substr(2) : hex;
    std::vector<uint8_t> bytes((bits + 7) / 8, 0);
    size_t nibble = 0;
    for (size_t i = digits.size(); i-- > 0 && nibble / 2 < bytes.size(); ++nibble) {
        unsigned value = static_cast<unsigned>(strtoul(std::string(1, digits[i]).c_str(), nullptr, 16));
        bytes[bytes.size() - 1 - nibble / 2] |= static_cast<uint8_t>(value << (4 * (nibble % 2)));
    }
    return bytes;
}

struct Sent {
    int reason;
    int error;
    std::string report;
};

Sent Send(kavril_port* port, const std::string& hex, size_t bits, size_t size = 4096) {
    std::vector<uint8_t> bytes = Bytes(hex, bits);
    std::vector<char> report(size + 1, '#');  // one byte past the buffer, to see it untouched
    Sent sent;
    sent.reason = kavril_send(port, bytes.data(), bits, size ? report.data() : nullptr, size,
                              &sent.error);
    if (report[size] != '#') sent.report = "WROTE PAST THE BUFFER";
    else if (size > 0) sent.report = report.data();
    return sent;
}

int Usage() {
    fprintf(stderr, "usage: entry_probe BITS STEP... (see the source)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const size_t bits = strtoul(argv[1], nullptr, 10);
    kavril_port* port = nullptr;
    std::vector<std::string> args(argv + 2, argv + argc);
    auto next = [&](size_t& i) -> std::string {
        if (i + 1 >= args.size()) exit(Usage());
        return args[++i];
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& step = args[i];
        if (step == "open" || step == "again") {
            int reason = -1, error = -1;
            kavril_port* opened = kavril_open(next(i).c_str(), &reason, &error);
            printf("%s %d %d\n", step.c_str(), reason, error);
            if (step == "open") port = opened;
            else kavril_close(opened);
        } else if (step == "send") {
            Sent sent = Send(port, next(i), bits);
            printf("send %d %d %s\n", sent.reason, sent.error, sent.report.c_str());
        } else if (step == "cut") {
            size_t size = strtoul(next(i).c_str(), nullptr, 10);
            Sent sent = Send(port, next(i), bits, size);
            printf("cut %d [%s]\n", sent.reason, sent.report.c_str());
        } else if (step == "rm") {
            printf("rm %d\n", unlink(next(i).c_str()) == 0 ? 0 : errno);
        } else if (step == "ln") {
            std::string target = next(i);
            printf("ln %d\n", symlink(target.c_str(), next(i).c_str()) == 0 ? 0 : errno);
        } else if (step == "close") {
            kavril_close(port);
            port = nullptr;
            printf("close\n");
        } else if (step == "threads") {
            std::string names[2], words[2];
            for (int t = 0; t < 2; ++t) {
                names[t] = next(i);
                words[t] = next(i);
            }
            Sent sent[2];
            auto run = [&](int t) {
                int reason = 0, error = 0;
                kavril_port* own = kavril_open(names[t].c_str(), &reason, &error);
                sent[t] = own ? Send(own, words[t], bits) : Sent{reason, error, "(not opened)"};
                kavril_close(own);
            };
            std::thread first(run, 0), second(run, 1);
            first.join();
            second.join();
            for (int t = 0; t < 2; ++t) {
                printf("thread %d %d %d %s\n", t, sent[t].reason, sent[t].error,
                       sent[t].report.c_str());
            }
        } else {
            return Usage();
        }
        fflush(stdout);
    }
    kavril_close(port);
    return 0;
}
