// Stand-in faults, each run through whole calls on every golden case that reaches an open
// port: a refused step changes nothing the caller sees, a vanished device fails every later
// call, and a port that cannot be opened gets nothing but the open.
#include <algorithm>
#include <string>
#include <vector>

#include "KAVRIL.h"
#include "comm_api.h"
#include "golden_cases.h"
#include "sim_fixture.h"

namespace {

// Runs setcom on simulated ports that refuse steps, disappear partway or cannot be opened, and
// compares report, call log and open and close counts with what the golden case predicts. The
// small helpers pick the usable cases and derive the expected report and log for a failed open.
// The simulated board is shared state, so the loops over cases reset it, add the port with its
// fault and only then call. Clearing the log leaves the open and close counts running, which lets
// a test compare one call's log while counting over several.
std::vector<golden::Case> CasesThatOpen() {
    std::vector<golden::Case> cases;
    for (const golden::Case& c : golden::Cases()) {
        if (c.hasData && c.portOpens) cases.push_back(c);
    }
    return cases;
}

// Passes the address of a local copy, because the case is const and setcom takes a pointer to the
// word.
const char* Call(const golden::Case& c) {
    uint32_t word = c.word;
    return setcom(c.port, &word, c.count);
}

// The golden names are ASCII, so plain upper-casing gives the name reports show.
std::string NotAvailable(const golden::Case& c) {
    // A null or empty name is expected to be reported as COM1. Otherwise the case's own name is
    // used, with com3 becoming COM3.
    std::string name = c.port == nullptr || c.port[0] == '\0' ? "COM1" : c.port;
    for (char& ch : name) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 0x20);
    }
    return "zarn: " + name + " not available.";
}

// Takes the case by value, so clearing portOpens changes only this copy and the caller's case
// still describes a successful call.
std::vector<std::string> OpenOnly(golden::Case c) {
    c.portOpens = false;
    return golden::ExpectedLog(c);
}

}  // namespace

using RefusedSteps = SimBoardTest;

TEST_F(RefusedSteps, AnyRefusalKeepsTheWholeSequenceOneCloseAndTheReportEveryTime) {
    struct Row {
        const char* behaviour;
        unsigned refuse;
        // The golden log looks the same whether or not a step was refused, so only the board's
        // outputs can show that the refusal really happened.
        uint8_t outputsAfterA5;  // what the board shows proves the fault took effect
    };
    const unsigned kConfiguration = sim::kRefuseTimeouts | sim::kRefuseQueues | sim::kRefuseState;
    const unsigned kLines = sim::kRefuseSetRts | sim::kRefuseClearRts | sim::kRefuseSetDtr |
                            sim::kRefuseClearDtr | sim::kRefuseClearBreak | sim::kRefuseSetBreak;
    // The expected bytes follow from A5 being 10100101, shifted in from the top bit. With the
    // clock stuck high after its first rise only the leading 1 gets in, giving 01. With data stuck
    // high from that leading 1 on, all eight bits read as 1, giving FF. Without the final break
    // the shifted bits never reach the outputs, so they stay 00.
    const Row rows[] = {
        {"timeouts refused", sim::kRefuseTimeouts, 0xA5},
        {"queue sizes refused", sim::kRefuseQueues, 0xA5},
        {"line state refused", sim::kRefuseState, 0xA5},
        {"every configuration step refused", kConfiguration, 0xA5},
        {"SETRTS refused: no clock edge", sim::kRefuseSetRts, 0x00},
        {"CLRRTS refused: only the first edge", sim::kRefuseClearRts, 0x01},
        {"SETDTR refused: only zeros", sim::kRefuseSetDtr, 0x00},
        {"CLRDTR refused: ones from the first one on", sim::kRefuseClearDtr, 0xFF},
        {"ClearCommBreak refused", sim::kRefuseClearBreak, 0xA5},
        {"SetCommBreak refused: no strobe", sim::kRefuseSetBreak, 0x00},
        {"every line primitive refused", kLines, 0x00},
        {"the close refused", sim::kRefuseClose, 0xA5},
        {"every step refused", kConfiguration | kLines | sim::kRefuseClose, 0x00},
    };
    for (const Row& row : rows) {
        for (const golden::Case& c : CasesThatOpen()) {
            SCOPED_TRACE(std::string(row.behaviour) + ", " + c.behaviour);
            sim::Reset();
            sim::PortSetup setup;
            setup.refuse = row.refuse;
            sim::AddPort(golden::PortOf(c), setup);

            // The second call proves that the first left no handle behind: opens and closes must
            // both equal the call number, with none still open.
            for (int call = 1; call <= 2; ++call) {
                sim::ClearLog();
                EXPECT_STREQ(Call(c), c.report) << "call " << call;
                EXPECT_EQ(sim::Log(), golden::ExpectedLog(c)) << "call " << call;
                EXPECT_EQ(sim::OpenCount(), call);
                EXPECT_EQ(sim::CloseCount(), call);
                EXPECT_EQ(sim::OpenHandles(), 0);
            }
        }

        // The golden cases carry differing words and counts, so the output check uses a fresh
        // board and one fixed word that the row's expected byte was worked out for.
        sim::Reset();
        sim::PortSetup setup;
        setup.refuse = row.refuse;
        sim::AddPort("COM1", setup);
        uint32_t word = 0xA5;
        setcom("COM1", &word, 8);
        EXPECT_EQ(sim::OutputsOf("COM1", 0), row.outputsAfterA5) << row.behaviour;
    }
}

using VanishingDevice = SimBoardTest;

TEST_F(VanishingDevice, AtEveryCallIndexTheSequenceRunsToOneCloseAndLaterCallsOnlyOpen) {
    for (const golden::Case& c : CasesThatOpen()) {
        std::vector<std::string> log = golden::ExpectedLog(c);
        // An eight-bit call logs 33 entries, so 31 of them use the handle and vanishAt runs from 0
        // to 30.
        const int callsOnHandle = static_cast<int>(log.size()) - 2;  // all but open and close
        const int kConfigurationCalls = 3;
        for (int vanishAt = 0; vanishAt < callsOnHandle; ++vanishAt) {
            SCOPED_TRACE(std::string(c.behaviour) + ", gone from call " + std::to_string(vanishAt));
            sim::Reset();
            sim::PortSetup setup;
            setup.vanishAfterCalls = vanishAt;
            sim::AddPort(golden::PortOf(c), setup);

            // The report and the log are those of a working device: setcom neither stops early nor
            // tells the caller that the device went away.
            EXPECT_STREQ(Call(c), c.report);
            EXPECT_EQ(sim::Log(), log);
            EXPECT_EQ(sim::CloseCount(), 1);
            // The three configuration calls come first and move no line. A device that vanishes
            // after 5 calls has therefore taken 5 - 3 = 2 line calls, and one that vanishes after
            // 3 or fewer has taken none.
            size_t linesChanged = std::max(0, vanishAt - kConfigurationCalls);
            EXPECT_EQ(sim::Trace(golden::PortOf(c)).size(), linesChanged)
                << "a line changed on a vanished device";

            sim::ClearLog();
            EXPECT_EQ(Call(c), NotAvailable(c));
            EXPECT_EQ(sim::Log(), OpenOnly(c));
            // The count stays at 1 from the first call, since a failed open is logged but not
            // counted as an open.
            EXPECT_EQ(sim::OpenCount(), 1);
            EXPECT_EQ(sim::CloseCount(), 1);
        }
    }
}

TEST_F(VanishingDevice, PresentThroughTheLastCallLeavesTheNextCallWorking) {
    for (const golden::Case& c : CasesThatOpen()) {
        SCOPED_TRACE(c.behaviour);
        sim::Reset();
        sim::PortSetup setup;
        // The limit is exactly the number of handle calls one setcom makes. The second call
        // succeeds under the same limit, so the count has to start again with each open.
        setup.vanishAfterCalls = static_cast<int>(golden::ExpectedLog(c).size()) - 2;
        sim::AddPort(golden::PortOf(c), setup);
        EXPECT_STREQ(Call(c), c.report);
        sim::ClearLog();
        EXPECT_STREQ(Call(c), c.report);
        EXPECT_EQ(sim::Log(), golden::ExpectedLog(c));
        EXPECT_EQ(sim::CloseCount(), 2);
    }
}

using UnavailablePort = SimBoardTest;

TEST_F(UnavailablePort, FailedOpenIsTheOnlyCallAndNothingIsClosed) {
    struct Row {
        const char* behaviour;
        void (*prepare)(const std::string& port);
    };
    // Each row prepares the same outcome by another route. The lambdas capture nothing, which lets
    // them convert to the plain function pointer in Row.
    const Row rows[] = {
        {"no such device", [](const std::string&) {}},
        {"held by another program",
         [](const std::string& port) {
             sim::PortSetup held;
             held.heldElsewhere = true;
             sim::AddPort(port, held);
         }},
        {"gone since an earlier call",
         [](const std::string& port) {
             sim::PortSetup gone;
             // The port still opens once but is gone at its first handle call. The setcom below
             // uses up that open, so the call under test finds no device.
             gone.vanishAfterCalls = 0;
             sim::AddPort(port, gone);
             uint32_t word = 0;
             setcom(port.c_str(), &word, 8);
         }},
    };
    for (const Row& row : rows) {
        for (const golden::Case& c : CasesThatOpen()) {
            SCOPED_TRACE(std::string(row.behaviour) + ", " + c.behaviour);
            sim::Reset();
            row.prepare(golden::PortOf(c));
            sim::ClearLog();
            // Taken after prepare because the third row has already made one open and one close;
            // the checks below ask only that the tested call adds none.
            int opens = sim::OpenCount();
            int closes = sim::CloseCount();

            EXPECT_EQ(Call(c), NotAvailable(c));
            EXPECT_EQ(sim::Log(), OpenOnly(c));
            EXPECT_EQ(sim::OpenCount(), opens);
            EXPECT_EQ(sim::CloseCount(), closes);
            EXPECT_TRUE(sim::Trace(golden::PortOf(c)).empty()) << "a line changed";
        }
    }
}

TEST_F(UnavailablePort, PortAlreadyOpenedThroughTheSameCallsIsLeftAlone) {
    sim::AddPort("COM1");
    // Opens through the same simulated calls that setcom uses, with share mode 0, so the port is
    // held exclusively.
    HANDLE other = CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    sim::ClearLog();
    uint32_t word = 0xA5;

    EXPECT_STREQ(setcom("com1", &word, 8), "zarn: COM1 not available.");
    // Checked before the other handle is used again, since its own calls would add to the log.
    ASSERT_EQ(sim::Log().size(), 1u);
    EXPECT_TRUE(EscapeCommFunction(other, SETDTR)) << "the other holder's handle still works";
    EXPECT_TRUE(CloseHandle(other));
    // The one close is the other holder's; the failed setcom must not have closed anything.
    EXPECT_EQ(sim::CloseCount(), 1);

    EXPECT_STREQ(setcom("com1", &word, 8), "zarn: data transmitted A5") << "free again";
}
