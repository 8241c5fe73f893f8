// The checks against guest reports written here: a run as the tool and a chip should make it
// passes every check, and each planted fault is caught by the check that is for it.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "adapter_report.h"
#include "cd4094.h"

namespace adapters {
namespace {

// Row n of this table is case n of the log: Log() writes its cases with these names and words in
// this order, so a change here needs the same change there. 0x5A and 0xA5 are complements, so over
// the two full calls each bit place carries both a 0 and a 1.
const char kRows[] =
    "first first-call 0x5A\n"
    "word  a5         0xA5\n"
    "refused held     0xC3\n"
    "gone  unplug     0x96\n";

// Writes a debugcon log the way the guest's init and the chip model would, for chip ch341.
class FakeGuest {
public:
    // Runs once a bit's rising clock is logged, with bit 0 the most significant, and in each call
    // that gets that far. A fault at bit 4 is therefore planted in cases 1 to 3 but not in case 4,
    // which ends after bit 2.
    std::function<void(FakeGuest&, int bit)> duringBit;  // a fault to plant at a bit
    // Repeats the current levels just before bit 2: the log gains a request with no "lines" event
    // beside it.
    bool redundantRequest = false;
    // Touches only the first call because the clock line is low only then; a sent bit leaves it
    // high, so later opens cannot raise it.
    bool openUnderStrobe = false;  // the first call's open raises the clock with the strobe high

    // Call it once per guest: the log, the clock and the line levels carry on from where they were
    // and are not reset.
    std::string Log() {
        out_ << "chip ch341\ndriver ch341 ch341-uart\n";
        Model("chip ch341 ch341-uart CH340/CH341");
        Mark(1);
        Call(0x5A, 8);
        Case(1, "first-call", 0, "zarn: data transmitted 5A");
        Mark(2);
        Call(0xA5, 8);
        Case(2, "a5", 0, "zarn: data transmitted A5");
        Mark(3);
        // The holder's word is one call in two parts: bits 0 to 2 before the stop, bits 3 to 7 and
        // the strobe after it. The second part starts at 3, so it skips the open and the break
        // clearing. The refused opener's own exit code and output go under case 3, the holder's
        // under "holder" and "hout".
        Call(0xC3, 3);
        Model("stopped 42");
        Model("resumed 1");
        Call(0xC3, 8, 3);
        out_ << "holder 3 rc=0\nhout 3 zarn: data transmitted C3\n";
        Case(3, "held", 1, "zarn: /dev/ttyUSB0 not available.",
             "kavril: /dev/ttyUSB0: in use by another program (Device or resource busy).");
        Mark(4);
        Call(0x96, 3);
        Model("stopped 43");
        Model("unplugged /dev/ttyUSB0 gone");
        Model("resumed 1");
        Case(4, "unplug", 1, "zarn: data transmitted 96",
             "kavril: /dev/ttyUSB0: went away during the call (Input/output error).");
        // A mark with no case after it: it ends the segment of case 4, since a segment runs from
        // one mark to the next.
        Mark(5);
        out_ << "model ch341 rc=0\nchip-done ch341\nguest done\n";
        return out_.str();
    }

    // Drives the simulated chain first, so the outputs logged are those after the change. It also
    // stores the levels, so a planted change counts when the next ModemRequest decides whether
    // anything moves.
    void Lines(bool dtr, bool rts, bool strobe, const char* cause) {
        chain_.Drive(dtr, rts, strobe);
        dtr_ = dtr, rts_ = rts, strobe_ = strobe;
        char text[64];
        // The cause goes last, as the fifth word after the kind, where ModelEvent::Cause() looks
        // for it.
        snprintf(text, sizeof text, "lines %d %d %d %02X %s", dtr, rts, strobe, chain_.Outputs(), cause);
        Model(text, false);
    }
    // One TIOCMSET; the model logs its change, then the request, at the same time.
    void ModemRequest(bool dtr, bool rts, bool evenIfNoChange = false) {
        bool changes = dtr != dtr_ || rts != rts_;
        if (!changes && !evenIfNoChange) return;
        micros_ += 10;
        if (changes) Lines(dtr, rts, strobe_, "dtr/rts");
        // The text is the same whatever the levels, which stand in the "lines" event alone; the
        // closing "modem" is what marks it as a modem request.
        Model("setup 40 A4 FF9F 0000 0 - -> ack modem", false);
    }

private:
    // Without a tick the line shares the time of the one before it, as a request and the change it
    // made do.
    void Model(const std::string& text, bool tick = true) {
        if (tick) micros_ += 10;
        out_ << "usb ch341 " << micros_ << " " << text << "\n";
    }
    void Mark(int n) {
        char text[32];
        snprintf(text, sizeof text, "mark %d outputs %02X", n, chain_.Outputs());
        Model(text);
    }
    void Case(int n, const char* name, int rc, const char* out, const char* err = nullptr) {
        out_ << "case " << n << " " << name << " rc=" << rc << "\nout " << n << " " << out << "\n";
        if (err != nullptr) out_ << "err " << n << " " << err << "\n";
    }
    // The library's order: clock low with the data bit, then the rising clock; the break last.
    // Bits [from, to) of the word, most significant first.
    void Call(uint32_t value, int to, int from = 0) {
        if (from == 0) {
            if (openUnderStrobe && !rts_) Lines(dtr_, rts_, true, "break");
            // Logged even when nothing moves: case 3 opens with both lines still high, because
            // 0xA5 ended in a 1.
            ModemRequest(true, true, true);  // the driver's open raises both
            Model("setup C0 95 1805 0000 2 - -> in 00C3");
            micros_ += 10;
            Lines(dtr_, rts_, false, "break");
            Model("setup 40 9A 1805 C301 0 - -> ack", false);
        }
        for (int k = from; k < to; ++k) {
            bool bit = (value >> (7 - k)) & 1;
            if (redundantRequest && k == 2) ModemRequest(dtr_, rts_, true);
            // The previous bit, or the open, left the clock high, so this request always lowers it
            // and the next always raises it. Neither is wasted even when two bits in a row are
            // equal.
            ModemRequest(bit, false);
            ModemRequest(bit, true);
            if (duringBit) duringBit(*this, k);
        }
        // A word cut short never raises the strobe, so the outputs keep the word before it: after
        // the unplug in case 4 they still show C3.
        if (to == 8) {
            micros_ += 10;
            Lines(dtr_, rts_, true, "break");
            Model("setup 40 9A 1805 8300 0 - -> ack", false);
        }
    }

    std::ostringstream out_;
    sim::Cd4094Chain chain_{1};
    bool dtr_ = false, rts_ = false, strobe_ = false;
    int64_t micros_ = 0;
};

std::vector<std::string> Checked(const std::string& check, const std::string& log) {
    std::vector<std::string> notes;
    GuestReport report = ParseGuest(log);
    // A log without this chip throws at at(), so the test fails instead of passing on an empty
    // run. The notes are dropped.
    return CheckNamed(check)(ParseRows(kRows), report.chips.at("ch341"), notes);
}

std::string Failures(const std::vector<std::string>& failures) {
    std::string all;
    for (const std::string& f : failures) all += f + "\n";
    return all;
}

// Whether one of the failures says `what`: the fault was caught by the rule that is for it.
bool Says(const std::vector<std::string>& failures, const std::string& what) {
    for (const std::string& f : failures)
        if (f.find(what) != std::string::npos) return true;
    return false;
}

// kRows has no bit-bang row, and the hand-back check is not in this list.
TEST(AdapterChecks, AGoodRunPassesEveryCheck) {
    std::string log = FakeGuest().Log();
    for (const char* check : {"bound", "latch", "clock", "transfers", "refused", "gone"})
        EXPECT_TRUE(Checked(check, log).empty()) << check << ":\n" << Failures(Checked(check, log));
}

TEST(AdapterChecks, TheDataMovingWithTheRisingClockIsCaught) {
    FakeGuest guest;
    guest.duringBit = [](FakeGuest& g, int bit) {
        if (bit == 4) {
            // Takes the clock low with data 0, then raises data and clock in one event, so the
            // data has no settled level at the edge.
            g.Lines(false, false, false, "dtr/rts");
            g.Lines(true, true, false, "dtr/rts");
        }
    };
    std::vector<std::string> failures = Checked("clock", guest.Log());
    EXPECT_TRUE(Says(failures, "the data moves with the rising clock")) << Failures(failures);
}

TEST(AdapterChecks, AClockUnderTheStrobeIsCaught) {
    FakeGuest guest;
    guest.duringBit = [](FakeGuest& g, int bit) {
        if (bit == 6) {
            // The strobe goes up while the clock is low, so the second event is a rising clock
            // under it; the third drops the strobe again and lets the word go on.
            g.Lines(false, false, true, "txd");
            g.Lines(false, true, true, "dtr/rts");
            g.Lines(false, true, false, "txd");
        }
    };
    std::vector<std::string> failures = Checked("clock", guest.Log());
    EXPECT_TRUE(Says(failures, "the clock rises under the strobe")) << Failures(failures);
}

TEST(AdapterChecks, AClockUnderTheStrobeInTheOpenIsCaught) {
    FakeGuest guest;
    guest.openUnderStrobe = true;
    std::vector<std::string> failures = Checked("clock", guest.Log());
    EXPECT_TRUE(Says(failures, "case 1 first-call: the clock rises while the strobe is high"))
        << Failures(failures);
}

TEST(AdapterChecks, AModemRequestThatChangesNothingIsCaught) {
    FakeGuest guest;
    guest.redundantRequest = true;
    std::string log = guest.Log();
    EXPECT_FALSE(Checked("transfers", log).empty());
    EXPECT_TRUE(Checked("latch", log).empty()) << "the word still latches";
}

TEST(AdapterChecks, AWrongLatchOrASecondStrobeIsCaught) {
    FakeGuest guest;
    guest.duringBit = [](FakeGuest& g, int bit) {
        if (bit == 7) {
            // The clock stays high here, so nothing is shifted and the word latched is right; the
            // fault is that Call() raises the strobe a second time.
            g.Lines(true, true, true, "break");
            g.Lines(true, true, false, "break");
        }
    };
    EXPECT_FALSE(Checked("latch", guest.Log()).empty());
}

TEST(AdapterChecks, ATransferWhileTheHolderIsStoppedIsCaught) {
    std::string log = FakeGuest().Log();
    size_t at = log.find("stopped 42\n") + std::string("stopped 42\n").size();
    // The line's place between "stopped" and "resumed" puts it in the stop; its stamp of 999 is
    // already past the resume at 550.
    log.insert(at, "usb ch341 999 setup C0 95 0706 0000 2 - -> in FFEE\n");
    EXPECT_FALSE(Checked("refused", log).empty());
}

TEST(AdapterChecks, AStrobeAfterTheUnplugIsCaught) {
    std::string log = FakeGuest().Log();
    size_t at = log.find("unplugged /dev/ttyUSB0 gone\n");
    // The planted strobe shows 96, the very word of the case, so a right value does not excuse it.
    log.insert(at + std::string("unplugged /dev/ttyUSB0 gone\n").size(),
               "usb ch341 9999 lines 1 1 1 96 break\n");
    EXPECT_FALSE(Checked("gone", log).empty());
}

TEST(AdapterChecks, AToolThatDoesNotSayWentAwayIsCaught) {
    std::string log = FakeGuest().Log();
    size_t at = log.find("went away during the call");
    // Only the wording changes; the exit code stays 1. If the phrase were not found, replace()
    // would throw and the test would fail.
    log.replace(at, std::string("went away during the call").size(), "line change failed");
    EXPECT_FALSE(Checked("gone", log).empty());
}

TEST(AdapterChecks, AnotherDriverOrAMissingRowFailsEveryCheck) {
    std::string log = FakeGuest().Log();
    std::string other = log;
    // 23 is the length of the text searched for, and 14 that of the case line below; both must
    // follow if those texts change. The latch check is asked, not the bound one, to show that it
    // too rejects such a run.
    other.replace(other.find("driver ch341 ch341-uart"), 23, "driver ch341 usbserial_generic");
    EXPECT_FALSE(Checked("latch", other).empty());
    std::string missing = log;
    missing.replace(missing.find("case 2 a5 rc=0"), 14, "");
    EXPECT_FALSE(Checked("latch", missing).empty());
}

}  // namespace
}  // namespace adapters
