// The failure reason is the one answer to whether a call's bits went out, and its numbers and
// words are fixed: the Python wrapper and other programs read them.
#include <string>

#include "KAVRIL.h"
#include "kavril_failure.h"
#include "sim_fixture.h"

namespace {

// The rows stand in numeric order, so a row's place is the value its reason must have: the first
// is 1 and the sixteenth 16. Moving a row or putting a new reason in the middle fails every row
// after it.
TEST(Reasons, KeepTheirNumbersAndEachHasWordsAndAHint) {
    struct Row {
        int reason;
        const char* text;
    };
    const Row rows[] = {
        {KAVRIL_FAILURE_NO_DEVICE, "no such serial device"},
        {KAVRIL_FAILURE_PERMISSION, "permission denied"},
        {KAVRIL_FAILURE_BUSY, "in use by another program"},
        {KAVRIL_FAILURE_NOT_SERIAL, "not a serial port"},
        {KAVRIL_FAILURE_NO_LINES, "no control lines"},
        {KAVRIL_FAILURE_GONE, "went away during the call"},
        {KAVRIL_FAILURE_NOT_AVAILABLE, "not available"},
        {KAVRIL_FAILURE_NO_DATA, "no data word"},
        {KAVRIL_FAILURE_NO_MEMORY, "out of memory"},
        {KAVRIL_FAILURE_LINE_FAILED, "line change failed"},
        {KAVRIL_FAILURE_CONSOLE, "is the system console"},
        {KAVRIL_FAILURE_BAD_ARGUMENT, "bad argument"},
        {KAVRIL_FAILURE_NOT_FTDI, "not an FTDI chip"},
        {KAVRIL_FAILURE_NO_BITBANG, "no bit-bang mode"},
        {KAVRIL_FAILURE_NO_BITBANG_DRIVER, "no bit-bang driver"},
        {KAVRIL_FAILURE_DEVICE_POLICY, "refused by the device policy"},
    };
    // Counts up once per row and is 17 after the loop, the first number without a reason. The
    // unknown-reason check below uses it, so a reason added as 17 without a row here fails there.
    int number = 1;
    for (const Row& row : rows) {
        EXPECT_EQ(row.reason, number++) << row.text << ": the numbers are ABI";
        EXPECT_STREQ(kavril_reason_text(row.reason), row.text);
        EXPECT_STRNE(kavril_reason_hint(row.reason), "") << row.text;
    }
    // No failure has empty words, which keeps it distinct from a number the library doesn't know.
    EXPECT_STREQ(kavril_reason_text(KAVRIL_FAILURE_NONE), "");
    EXPECT_STREQ(kavril_reason_hint(KAVRIL_FAILURE_NONE), "");
    for (int unknown : {-1, number, 1000}) {
        EXPECT_STREQ(kavril_reason_text(unknown), "unknown reason") << unknown;
    }
}

using FailureOfTheLastCall = SimBoardTest;

TEST_F(FailureOfTheLastCall, IsReplacedByEveryCallWhateverItsOutcome) {
    sim::AddPort("COM1");
    uint32_t word = 0xA5;
    struct Row {
        const char* behaviour;
        const char* port;
        const uint32_t* data;
        int reason;
    };
    // The order matters: each row expects a different reason from the row before, so a reason left
    // over from the previous call can't pass. The last row has two things wrong, an absent port
    // and null data, and the missing data is the one reported.
    const Row rows[] = {
        {"absent port", "COM7", &word, KAVRIL_FAILURE_NOT_AVAILABLE},
        {"transmitted after a failure", "COM1", &word, KAVRIL_FAILURE_NONE},
        {"null data after a transmitted call", "COM1", nullptr, KAVRIL_FAILURE_NO_DATA},
        {"transmitted after null data", "COM1", &word, KAVRIL_FAILURE_NONE},
        {"absent port again", "COM7", &word, KAVRIL_FAILURE_NOT_AVAILABLE},
        {"null data after an absent port", "COM7", nullptr, KAVRIL_FAILURE_NO_DATA},
    };
    for (const Row& row : rows) {
        setcom(row.port, row.data, 8);
        EXPECT_EQ(kavril_failure(), row.reason) << row.behaviour;
        // The system error is 0 even for the failed calls.
        EXPECT_EQ(kavril_failure_errno(), 0) << row.behaviour;
    }
}

}  // namespace
