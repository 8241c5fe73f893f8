// usage: adapter_check CHECK CHIP CASES DEBUGCON
//   CHECK is bound, latch, clock, transfers, refused or gone: exits 1 with its failures.
//   adapter_check figures CASES DEBUGCON CHIP...   prints the bench rows of those chips.
//   adapter_check dump CHIP CASES DEBUGCON         prints the chip's log, case by case.
#include <stdio.h>
#include <string.h>

#include <stdexcept>
#include <string>

#include "adapter_report.h"
#include "check_tool.h"

namespace {

// The reference points into `report`, which must outlive it. A missing chip throws, which main
// turns into exit 2.
const adapters::ChipRun& RunOf(const adapters::GuestReport& report, const std::string& chip) {
    auto run = report.chips.find(chip);
    if (run == report.chips.end()) throw std::runtime_error("the guest ran no chip " + chip);
    return run->second;
}

// Prints tab-separated rows of label, value and limit. The limits are only shown, not enforced:
// the result is 0 even for a value above its limit or a chip that was not run.
int Figures(const std::vector<adapters::Row>& rows, const adapters::GuestReport& report, int count,
            char** chips) {
    for (int k = 0; k < count; ++k) {
        std::string chip = chips[k];
        auto run = report.chips.find(chip);
        if (run == report.chips.end()) {
            printf("%s: line changes per 8-bit word\tnot run\t-\n", chip.c_str());
            continue;
        }
        // Each figure is the largest over the words it covers, so the rows show the worst word,
        // not an average.
        adapters::WordFigures f = adapters::FiguresOf(rows, run->second);
        printf("%s (%s): line changes per 8-bit word\t%d\t<= 19\n", chip.c_str(),
               run->second.driver.c_str(), f.lineChanges);
        printf("%s (%s): USB transfers per 8-bit word\t%d\t-\n", chip.c_str(),
               run->second.driver.c_str(), f.transfers);
        // Only a strobe that both rose and fell by a transmitted byte sets this figure; 1500 us
        // prints as 1.5.
        if (f.strobePulseMicros >= 0)
            printf("%s: strobe pulse of the simulated break, ms\t%.1f\t-\n", chip.c_str(),
                   f.strobePulseMicros / 1000.0);
        // Without a word sent in bit-bang mode the remaining rows would have nothing to show.
        if (f.bitbangWords == 0) continue;
        // Guest time under QEMU's emulation: the ratio says more than the milliseconds.
        printf("%s: bulk transfers per 8-bit word, bit-bang, held\t%d\t<= 1\n", chip.c_str(),
               f.bitbangBulk);
        printf(
            "%s: USB transfers per 8-bit word, bit-bang, held (and the read of the pins)\t%d\t<= "
            "2\n",
            chip.c_str(), f.bitbangTransfers);
        printf(
            "%s: time per 8-bit word in the guest, ms: bit-bang held / one setcom call\t%.2f / "
            "%.2f\t-\n",
            chip.c_str(), f.bitbangMicros / 1000.0, f.longestCallMicros / 1000.0);
        // Guards the division. A held word of 6000 us against a call of 40000 us gives 0.15,
        // within the limit.
        if (f.longestCallMicros > 0)
            printf("%s: time per word, bit-bang held / one setcom call\t%.2f\t<= 0.25\n",
                   chip.c_str(),
                   static_cast<double>(f.bitbangMicros) / static_cast<double>(f.longestCallMicros));
    }
    return 0;
}

// Prints each mark followed by the events logged up to the next one.
int Dump(const std::vector<adapters::Row>& rows, const adapters::ChipRun& run) {
    for (const adapters::Segment& s : run.segments) {
        // Marks count from 1, so mark 1 names rows[0]. With three rows, mark 4 closes the last
        // case and has no row, hence "end".
        const char* name =
            s.mark <= static_cast<int>(rows.size()) ? rows[s.mark - 1].name.c_str() : "end";
        printf("mark %d %s: outputs %02X\n", s.mark, name, s.outputsAtMark);
        for (const adapters::ModelEvent& e : s.events)
            printf("  %10lld %s %s\n", static_cast<long long>(e.micros), e.kind.c_str(),
                   e.text.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Must come before the argument count test: with one chip, `figures` also has argc 5, and
        // its arguments stand in another order.
        if (argc >= 4 && strcmp(argv[1], "figures") == 0) {
            auto rows = adapters::ParseRows(bootlog::ReadFile(argv[2]));
            return Figures(rows, adapters::ParseGuest(bootlog::ReadFile(argv[3])), argc - 4,
                           argv + 4);
        }
        if (argc != 5) {
            fprintf(stderr,
                    "usage: adapter_check CHECK CHIP CASES DEBUGCON | figures CASES DEBUGCON "
                    "CHIP...\n");
            return 2;
        }
        auto rows = adapters::ParseRows(bootlog::ReadFile(argv[3]));
        adapters::GuestReport report = adapters::ParseGuest(bootlog::ReadFile(argv[4]));
        // Refers into `report`, which stays alive and unchanged until main returns.
        const adapters::ChipRun& run = RunOf(report, argv[2]);
        // Taken before the lookup, as `dump` is not a check. It skips CheckBound too, so the log
        // of an incomplete run can still be read.
        if (strcmp(argv[1], "dump") == 0) return Dump(rows, run);
        adapters::Check check = adapters::CheckNamed(argv[1]);
        // An unknown name exits 2, like a usage error, so it is not mistaken for a failed check.
        if (check == nullptr) {
            fprintf(stderr, "adapter_check: no check '%s'\n", argv[1]);
            return 2;
        }
        std::vector<std::string> notes;
        std::vector<std::string> failures = check(rows, run, notes);
        // Only a note, because another chip may be the unfinished one; CheckBound, which the other
        // checks run first, fails this chip if its own run did not finish.
        if (!report.done) fprintf(stderr, "note: the guest did not finish every chip\n");
        // The log goes in as a callback, so it is printed only if Outcome calls for it.
        return bootlog::Outcome(
            notes, failures,
            "the chip's log, case by case (MICROS KIND WORDS):", [&] { Dump(rows, run); });
    } catch (const std::exception& e) {
        // Malformed case rows and an absent chip end here: exit 2 says the check could not be
        // made, not that the chip failed it.
        fprintf(stderr, "adapter_check: %s\n", e.what());
        return 2;
    }
}
