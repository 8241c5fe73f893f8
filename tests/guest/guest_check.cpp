// usage: guest_check CHECK CASES DEBUGCON TRACE
//   CHECK is run, latch, clock, changes, refused or hupcl: exits 1 with its failures.
//   "figures" prints the bench rows (exits 1 when one is over its bound), "dump" every case's
//   line changes.
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "guest_decode.h"

namespace {

std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One token per line state after the mark: d/r/s for DTR, RTS and strobe, upper case = high.
std::string Levels(const guest::Lines& l) {
    return std::string(1, l.dtr ? 'D' : 'd') + (l.rts ? 'R' : 'r') + (l.brk ? 'S' : 's');
}

void Dump(const std::vector<guest::Case>& cases, const std::vector<guest::Segment>& segments) {
    for (size_t i = 0; i < segments.size(); ++i) {
        const char* name = i < cases.size() ? cases[i].name.c_str() : "?";
        printf("case %zu %s: %s", i + 1, name, Levels(segments[i].atMark).c_str());
        for (const guest::Change& c : segments[i].changes) printf(" %s", Levels(c.after).c_str());
        printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: guest_check CHECK|figures|dump CASES DEBUGCON TRACE\n");
        return 2;
    }
    std::string what = argv[1];
    try {
        std::vector<guest::Case> cases = guest::ParseCases(ReadFile(argv[2]));
        guest::Report report = guest::ParseReport(ReadFile(argv[3]));
        std::vector<guest::Segment> segments = guest::DecodeTrace(ReadFile(argv[4]));

        if (what == "dump") {
            Dump(cases, segments);
            return 0;
        }
        if (what == "figures") {
            int most = guest::MostChangesPerByte(cases, segments);
            int afterOpen = guest::MostChangesPerByte(cases, segments, true);
            if (most < 0) throw std::runtime_error("no 8-bit word in the trace");
            printf("line changes per 8-bit word on the wire, QEMU 16550\t%d\t<= 19\n", most);
            printf("line changes per 8-bit word after the kernel's open, QEMU 16550\t%d\t<= 18\n",
                   afterOpen);
            return most <= 19 && afterOpen <= 18 ? 0 : 1;
        }
        guest::Check check = guest::CheckNamed(what);
        if (check == nullptr) {
            fprintf(stderr, "guest_check: no check called %s\n", what.c_str());
            return 2;
        }
        std::vector<std::string> notes;
        std::vector<std::string> failures = check(cases, segments, report, notes);
        for (const std::string& note : notes) printf("%s\n", note.c_str());
        if (failures.empty()) return 0;
        printf("\nline levels per case (d r s = data, clock, strobe; upper case = high):\n");
        Dump(cases, segments);
        for (const std::string& failure : failures) fprintf(stderr, "FAIL %s\n", failure.c_str());
        return 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "guest_check: %s\n", e.what());
        return 1;
    }
}
