// The port-handle entry of libkavril.so on supervised ptys, through entry_probe (a program that
// calls it step by step) and through the tool, which sends its VALUEs over it: words of up to
// 4096 bits latch whole, a held port costs only its line changes, ports on two threads are
// driven at once, and a port that went away is opened again by the next word.
#include <sys/ioctl.h>
#include <sys/time.h>
#include <time.h>

#include <sstream>

#include "kavril_failure.h"
#include "native_fixture.h"

namespace {

using native::kRts;

// A word of `registers` bytes, each byte different from its neighbours: "0x" and its hex.
std::string GoldenWord(int registers) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex = "0x";
    for (int i = 0; i < registers; ++i) {
        unsigned byte = (0xA5u ^ (static_cast<unsigned>(i) * 0x3Bu)) & 0xFFu;
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    return hex;
}

// The byte register `index` (0 is the one on the port) must show once `hex` latched.
unsigned ByteFor(const std::string& hex, int index) {
    size_t at = hex.size() - 2 * static_cast<size_t>(index) - 2;
    return static_cast<unsigned>(std::stoul(hex.substr(at, 2), nullptr, 16));
}

// "zarn: data transmitted ..." for a word given as "0x..." with at least two digits.
std::string TransmittedText(const std::string& hex) {
    std::string digits = hex.substr(2);
    size_t first = 0;
    while (first + 2 < digits.size() && digits[first] == '0') ++first;
    return "zarn: data transmitted " + digits.substr(first);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string SendLine(int reason, int error, const std::string& report) {
    return "send " + std::to_string(reason) + " " + std::to_string(error) + " " + report;
}

// Per word on a held port: TIOCCBRK, the bit changes with one rising clock per bit (never with
// data moving), TIOCSBRK last; the lines were read once, at the open.
struct WordCalls {
    size_t changes = 0;
    int rises = 0;
    uint32_t outputsAfter = 0;
};

std::vector<WordCalls> SplitIntoWords(const native::PortRun& run) {
    std::vector<WordCalls> words;
    for (const native::LineChange& c : run.changes) {
        if (c.request == static_cast<unsigned long>(TIOCCBRK)) words.emplace_back();
        if (words.empty()) {
            ADD_FAILURE() << "a line change before the first TIOCCBRK";
            return words;
        }
        WordCalls& word = words.back();
        ++word.changes;
        if ((c.changed & kRts) && c.after.rts) {
            ++word.rises;
            EXPECT_EQ(c.changed, unsigned(kRts)) << "data moved with the rising clock";
            EXPECT_FALSE(c.after.brk) << "clock edge under a high strobe";
        }
        if (c.request == static_cast<unsigned long>(TIOCSBRK)) word.outputsAfter = c.outputs;
    }
    return words;
}

int Count(const native::PortRun& run, unsigned long request) {
    int count = 0;
    for (const native::ModemCall& call : run.calls) count += call.request == request;
    return count;
}

class PortEntry : public SupervisedPty {
protected:
    native::RunResult Probe(int bits, const std::vector<std::string>& steps,
                            native::RunOptions options = native::RunOptions()) {
        std::vector<std::string> argv = {ENTRY_PROBE, std::to_string(bits)};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return supervisor_->Run(argv, options);
    }

    void ExpectHeldExclusivelyOnceAndLeftOpenToOthers(const native::PortRun& run, int opens = 1) {
        EXPECT_EQ(run.opens, opens);
        EXPECT_EQ(run.closes, opens);
        EXPECT_EQ(Count(run, TIOCMGET), opens) << "the lines are read once an open";
        EXPECT_EQ(run.callsWithoutExclusive, 0) << "the lines moved while others could open it";
        EXPECT_FALSE(run.leftExclusive) << "TIOCEXCL left set";
    }
};

TEST_F(PortEntry, GoldenWordsLatchOnChainsOfOneToSixteenRegisters) {
    for (int registers = 1; registers <= 16; ++registers) {
        const std::string word = GoldenWord(registers);
        SCOPED_TRACE(std::to_string(registers) + " registers, " + word);
        Supervise(registers);
        native::RunResult result =
            Probe(8 * registers, {"open", pty_.path, "send", word, "close"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(Lines(result.out),
                  (std::vector<std::string>{"open 0 0", SendLine(0, 0, TransmittedText(word)),
                                            "close"}));
        for (int r = 0; r < registers; ++r) {
            EXPECT_EQ(supervisor_->ChainOf(0).OutputsOf(r), ByteFor(word, r)) << "register " << r;
        }
        const native::PortRun& run = result.ports.at(0);
        std::vector<WordCalls> words = SplitIntoWords(run);
        ASSERT_EQ(words.size(), 1u);
        EXPECT_EQ(words[0].rises, 8 * registers);
        EXPECT_LE(words[0].changes, size_t(16 * registers + 2));
        ExpectHeldExclusivelyOnceAndLeftOpenToOthers(run);
    }
}

// What a user types: the tool sends VALUEs wider than 32 bits over the entry.
TEST_F(PortEntry, SixtyFourAndFourThousandNinetySixBitWordsLatchWhole) {
    for (int registers : {8, 512}) {
        const std::string word = GoldenWord(registers);
        SCOPED_TRACE(std::to_string(8 * registers) + " bits");
        Supervise(registers);
        native::RunResult result = Kavril({"-p", pty_.path, "-n", std::to_string(8 * registers), word});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, TransmittedText(word) + "\n");
        int wrong = 0;
        for (int r = 0; r < registers; ++r) {
            wrong += supervisor_->ChainOf(0).OutputsOf(r) != ByteFor(word, r);
        }
        EXPECT_EQ(wrong, 0) << "registers with the wrong byte";
        const native::PortRun& run = result.ports.at(0);
        std::vector<WordCalls> words = SplitIntoWords(run);
        ASSERT_EQ(words.size(), 1u);
        EXPECT_EQ(words[0].rises, 8 * registers);
        ExpectHeldExclusivelyOnceAndLeftOpenToOthers(run);
    }
}

// The figure a USB adapter pays for: per 8-bit word at most 2 line changes a bit and the two
// strobe calls; the open, its settings and its line read once for every word.
TEST_F(PortEntry, AHeldPortCostsEachWordOnlyItsLineChanges) {
    const std::vector<std::string> values = {"0xA5", "0x5A", "0xFF", "0x00", "0x81", "0x3C"};
    std::vector<std::string> args = {"-p", pty_.path};
    std::string expected;
    for (const std::string& value : values) {
        args.push_back(value);
        expected += TransmittedText(value) + "\n";
    }
    native::RunResult result = Kavril(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected);
    const native::PortRun& run = result.ports.at(0);
    std::vector<WordCalls> words = SplitIntoWords(run);
    ASSERT_EQ(words.size(), values.size());
    size_t most = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(values[i]);
        EXPECT_EQ(words[i].rises, 8);
        EXPECT_EQ(words[i].outputsAfter, std::stoul(values[i], nullptr, 16)) << "not latched";
        most = std::max(most, words[i].changes);
    }
    EXPECT_EQ(most, 18u) << "0xA5 from idle lines takes the most: 16 and the strobe's two";
    EXPECT_EQ(run.calls.size(), run.changes.size() + 1) << "one TIOCMGET, then changes only";
    ExpectHeldExclusivelyOnceAndLeftOpenToOthers(run);
}

TEST_F(PortEntry, AHeldPortIsRefusedToAnotherOpenerUntilItIsClosed) {
    native::RunResult result = Probe(8, {"open", pty_.path, "again", pty_.path, "send", "0xA5",
                                         "close", "again", pty_.path});
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 5u) << result.out;
    EXPECT_EQ(lines[1].substr(0, 8), "again " + std::to_string(KAVRIL_FAILURE_BUSY) + " ")
        << lines[1];
    EXPECT_EQ(lines[4], "again 0 0") << "closed, it is anyone's again";
    EXPECT_EQ(supervisor_->ChainOf(0).Outputs(), 0xA5u);
}

// An adapter unplugged mid-word and plugged back in: the word ends where the line call failed,
// without a strobe, and the next word opens the port again under the same name.
TEST_F(PortEntry, GoneMidWordEndsTheWordAndTheNextWordOpensThePortAgain) {
    // Modem calls: 1 TIOCMGET at the open; 0xA5 from idle lines is 2..19; the next word's
    // TIOCCBRK is 20, its first bit 21.
    for (int k : {20, 21, 27, 37}) {
        SCOPED_TRACE("EIO at modem call " + std::to_string(k));
        Supervise(1);
        native::RunOptions options;
        options.faults = {native::Fault::FailsAtCall(k, EIO)};
        native::RunResult result =
            Probe(8, {"open", pty_.path, "send", "0xA5", "send", "0x3C", "send", "0x5A"}, options);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(Lines(result.out),
                  (std::vector<std::string>{
                      "open 0 0", SendLine(0, 0, "zarn: data transmitted A5"),
                      SendLine(KAVRIL_FAILURE_GONE, EIO, "zarn: data transmitted 3C"),
                      SendLine(0, 0, "zarn: data transmitted 5A")}));
        const native::PortRun& run = result.ports.at(0);
        for (const native::LineChange& c : run.changes) {
            EXPECT_NE(c.outputs, 0x3Cu) << "the word that met the unplug was strobed";
        }
        EXPECT_EQ(supervisor_->ChainOf(0).Outputs(), 0x5Au);
        ASSERT_GT(run.calls.size(), size_t(k));
        EXPECT_EQ(run.calls[k].request, static_cast<unsigned long>(TIOCMGET))
            << "the call after the unplug is the new open's";
        ExpectHeldExclusivelyOnceAndLeftOpenToOthers(run, 2);
    }
}

// Until the name leads to a device again, each word says why it was not sent.
TEST_F(PortEntry, APortThatStaysAwayIsNotAvailableUntilItsNameIsBack) {
    const std::string link = "/dev/shm/kavril-by-id";
    unlink(link.c_str());
    ASSERT_EQ(symlink(pty_.path.c_str(), link.c_str()), 0) << strerror(errno);
    native::RunOptions options;
    options.faults = {native::Fault::FailsAtCall(2, EIO)};  // the first word's TIOCCBRK
    native::RunResult result =
        Probe(8, {"open", link, "send", "0xA5", "rm", link, "send", "0x3C", "ln", pty_.path, link,
                  "send", "0x5A"},
              options);
    unlink(link.c_str());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Lines(result.out),
              (std::vector<std::string>{
                  "open 0 0", SendLine(KAVRIL_FAILURE_GONE, EIO, "zarn: data transmitted A5"), "rm 0",
                  SendLine(KAVRIL_FAILURE_NO_DEVICE, ENOENT, "zarn: " + link + " not available."),
                  "ln 0", SendLine(0, 0, "zarn: data transmitted 5A")}));
    EXPECT_EQ(supervisor_->ChainOf(0).Outputs(), 0x5Au);
    ExpectHeldExclusivelyOnceAndLeftOpenToOthers(result.ports.at(0), 2);
}

TEST_F(PortEntry, AReportIsCutToTheCallersBufferAndNothingIsWrittenPastIt) {
    Supervise(4);
    const std::string word = GoldenWord(4);
    const std::string whole = TransmittedText(word);
    std::vector<std::string> steps = {"open", pty_.path};
    std::vector<std::string> expected = {"open 0 0"};
    for (size_t size : {size_t(0), size_t(1), size_t(10), whole.size(), whole.size() + 1}) {
        steps.insert(steps.end(), {"cut", std::to_string(size), word});
        expected.push_back("cut 0 [" + whole.substr(0, size > 0 ? size - 1 : 0) + "]");
    }
    native::RunResult result = Probe(32, steps);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Lines(result.out), expected);
    EXPECT_EQ(supervisor_->ChainOf(0).Outputs(), std::stoul(word, nullptr, 16))
        << "each word was sent whole";
    EXPECT_EQ(SplitIntoWords(result.ports.at(0)).size(), 5u);
}

class PortEntryOnTwoPorts : public PortEntry {
protected:
    void SetUp() override {
        PortEntry::SetUp();
        second_ = native::OpenPty();
        ASSERT_FALSE(second_.path.empty());
    }
    native::Pty second_;
};

// Two threads, each with its own port and a 4096-bit word: with any lock between the ports,
// one word would end before the other began.
TEST_F(PortEntryOnTwoPorts, TwoThreadsDriveTheirPortsAtOnce) {
    Supervise(512);
    ASSERT_EQ(supervisor_->AddPort(second_.path, 512), 1) << strerror(errno);
    const std::string words[2] = {GoldenWord(512), "0x" + GoldenWord(512).substr(4) + "C3"};
    native::RunResult result =
        Probe(4096, {"threads", pty_.path, words[0], second_.path, words[1]});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Lines(result.out),
              (std::vector<std::string>{"thread 0 0 0 " + TransmittedText(words[0]),
                                        "thread 1 0 0 " + TransmittedText(words[1])}));
    for (int port = 0; port < 2; ++port) {
        int wrong = 0;
        for (int r = 0; r < 512; ++r) {
            wrong += supervisor_->ChainOf(port).OutputsOf(r) != ByteFor(words[port], r);
        }
        EXPECT_EQ(wrong, 0) << "port " << port << ": registers with the wrong byte";
        ExpectHeldExclusivelyOnceAndLeftOpenToOthers(result.ports.at(port));
    }
    const std::vector<native::ModemCall>& a = result.ports.at(0).calls;
    const std::vector<native::ModemCall>& b = result.ports.at(1).calls;
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_LT(a.front().order, b.back().order);
    EXPECT_LT(b.front().order, a.back().order) << "the words went out one after the other";
}

// --interval waits between words, not after the last; '-' reads the words from standard input.
TEST_F(PortEntry, TheToolWaitsTheIntervalBetweenWordsAndReadsThemFromStandardInput) {
    native::RunOptions options;
    options.input = "0xA5\n\n  0b0011_1100 \r\n0x5A\n";
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    native::RunResult result = Kavril({"-p", pty_.path, "--interval", "150ms", "-"}, options);
    clock_gettime(CLOCK_MONOTONIC, &end);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "zarn: data transmitted A5\nzarn: data transmitted 3C\nzarn: data transmitted 5A\n");
    double seconds = double(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    EXPECT_GE(seconds, 0.3) << "two intervals between three words";
    EXPECT_EQ(SplitIntoWords(result.ports.at(0)).size(), 3u);
    ExpectHeldExclusivelyOnceAndLeftOpenToOthers(result.ports.at(0));
}

// The tool stops at the first word that did not go out, after printing its report.
TEST_F(PortEntry, TheToolStopsAtTheFirstFailedWord) {
    native::RunOptions options;
    options.faults = {native::Fault::FailsAtCall(25, ETIMEDOUT)};  // in the second word
    native::RunResult result = Kavril({"-p", pty_.path, "0xA5", "0x3C", "0x5A"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "zarn: data transmitted A5\nzarn: data transmitted 3C\n");
    EXPECT_TRUE(Mentions(result.err, "line change failed")) << result.err;
    EXPECT_EQ(supervisor_->ChainOf(0).Outputs(), 0xA5u);
    EXPECT_EQ(result.ports.at(0).opens, 1);
    EXPECT_EQ(result.ports.at(0).closes, 1);
}

}  // namespace
