// usage: usb_check CHECK CASES DEBUGCON TRACE
//   CHECK is run, latch, clock, transfers or refused: exits 1 with its failures.
//   "figures" prints the bench rows (exits 1 when one is missing), "dump" every case's
//   transfers.
#include <stdio.h>

#include <stdexcept>
#include <string>

#include "check_tool.h"
#include "usb_decode.h"

namespace {

// One token per transfer: its request and, for the lines, d/r/s after it (upper case = high).
void Dump(const std::vector<usb::Case>& cases, const std::vector<usb::Segment>& segments) {
    // Segments can outnumber the cases, so the name is looked up only while i is within the table
    // and prints as "?" past it.
    for (size_t i = 0; i < segments.size(); ++i) {
        printf("case %zu %s:", i + 1, i < cases.size() ? cases[i].name.c_str() : "?");
        for (const usb::Transfer& t : segments[i].steps)
            printf(" %04X:%04X=%s", t.request, t.value, bootlog::LevelsText(t.after).c_str());
        printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: usb_check CHECK|figures|dump CASES DEBUGCON TRACE\n");
        return 2;
    }
    const std::string what = argv[1];
    try {
        // All three files are parsed before the command is looked at, so a malformed case row
        // exits 1 even when the command is unknown.
        std::vector<usb::Case> cases = usb::ParseCases(bootlog::ReadFile(argv[2]));
        usb::Report report = usb::ParseReport(bootlog::ReadFile(argv[3]));
        std::vector<usb::Segment> segments = usb::DecodeTrace(bootlog::ReadFile(argv[4]));
        if (what == "dump") {
            Dump(cases, segments);
            return 0;
        }
        if (what == "figures") {
            usb::Figures f = usb::FiguresOf(cases, segments, report);
            // A figure that was not found keeps its initial -1. Both times must also be above zero
            // because callNs divides heldNs below. The throw comes before the first row, so a
            // partial table is never printed.
            if (f.callTransfers < 0 || f.heldTransfers < 0 || f.callNs <= 0 || f.heldNs <= 0)
                throw std::runtime_error("the boot left no setcom call, held word or timing");
            printf("USB control transfers per 8-bit word, one setcom call (ftdi_sio)\t%d\t<= 26\n",
                   f.callTransfers);
            printf("USB control transfers per 8-bit word, a held-open port (ftdi_sio)\t%d\t<= 19\n",
                   f.heldTransfers);
            // With 19 ms held-open and 26 ms per call this prints 0.731, within the 0.75 bound.
            printf("time per word, held-open / one setcom call each (QEMU UHCI)\t%.3f\t<= 0.75\n",
                   f.heldNs / f.callNs);
            printf("guest time per word, one setcom call each, ms\t%.2f\t-\n", f.callNs / 1e6);
            printf("guest time per word, held-open, ms\t%.2f\t-\n", f.heldNs / 1e6);
            return 0;
        }
        usb::Check check = usb::CheckNamed(what);
        // An unknown name exits 2, like a wrong argument count, which keeps it apart from a check
        // that failed (1).
        if (check == nullptr) {
            fprintf(stderr, "usb_check: no check called %s\n", what.c_str());
            return 2;
        }
        std::vector<std::string> notes;
        std::vector<std::string> failures = check(cases, segments, report, notes);
        // Dump goes in as a callable, so the transfers are printed only if Outcome invokes it.
        return bootlog::Outcome(
            notes, failures,
            "transfers per case (REQUEST:VALUE=lines after; d r s = data, clock, strobe):",
            [&] { Dump(cases, segments); });
    } catch (const std::exception& e) {
        fprintf(stderr, "usb_check: %s\n", e.what());
        return 1;
    }
}
