// usage: guest_check CHECK CASES DEBUGCON TRACE
//   CHECK is run, latch, clock, changes, refused or hupcl: exits 1 with its failures.
//   "figures" prints the bench rows (exits 1 when one is over its bound), "dump" every case's
//   line changes.
#include <stdio.h>

#include <stdexcept>
#include <string>

#include "check_tool.h"
#include "guest_decode.h"

namespace {

// The levels at the mark, then after each change.
void Dump(const std::vector<guest::Case>& cases, const std::vector<guest::Segment>& segments) {
    for (size_t i = 0; i < segments.size(); ++i) {
        // The trace can hold more marks than the table has rows, since a dump runs before any
        // check has compared the two.
        const char* name = i < cases.size() ? cases[i].name.c_str() : "?";
        printf("case %zu %s: %s", i + 1, name, bootlog::LevelsText(segments[i].atMark).c_str());
        for (const guest::Change& c : segments[i].steps)
            printf(" %s", bootlog::LevelsText(c.after).c_str());
        printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: guest_check CHECK|figures|dump CASES DEBUGCON TRACE\n");
        // Status 2 is for a wrong call of the tool; a failed check or an unreadable file gives 1.
        return 2;
    }
    std::string what = argv[1];
    try {
        // All three files are read and parsed before the command is looked at, so a bad file ends
        // in status 1 even when the check's name is unknown too.
        std::vector<guest::Case> cases = guest::ParseCases(bootlog::ReadFile(argv[2]));
        guest::Report report = guest::ParseReport(bootlog::ReadFile(argv[3]));
        std::vector<guest::Segment> segments = guest::DecodeTrace(bootlog::ReadFile(argv[4]));

        if (what == "dump") {
            Dump(cases, segments);
            return 0;
        }
        if (what == "figures") {
            int most = guest::MostChangesPerByte(cases, segments);
            int afterOpen = guest::MostChangesPerByte(cases, segments, true);
            // Both figures pick the same cases, so when one is -1 the other is as well and a
            // single test covers them. Without it -1 would pass both bounds.
            if (most < 0) throw std::runtime_error("no 8-bit word in the trace");
            printf("line changes per 8-bit word on the wire, QEMU 16550\t%d\t<= 19\n", most);
            printf("line changes per 8-bit word after the kernel's open, QEMU 16550\t%d\t<= 18\n",
                   afterOpen);
            // The bounds 19 and 18 stand here, in the printed rows and as constants in
            // guest_decode.cpp; a change to one has to reach the others.
            return most <= 19 && afterOpen <= 18 ? 0 : 1;
        }
        guest::Check check = guest::CheckNamed(what);
        if (check == nullptr) {
            fprintf(stderr, "guest_check: no check called %s\n", what.c_str());
            return 2;
        }
        std::vector<std::string> notes;
        std::vector<std::string> failures = check(cases, segments, report, notes);
        // The dump is handed over as a function because it is wanted only when the check failed.
        return bootlog::Outcome(notes, failures,
                                "line levels per case (d r s = data, clock, strobe; upper case = high):",
                                [&] { Dump(cases, segments); });
    } catch (const std::exception& e) {
        fprintf(stderr, "guest_check: %s\n", e.what());
        return 1;
    }
}
