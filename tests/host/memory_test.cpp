// setcom with the allocator failing on request: a call either leaves the port untouched and
// says "out of memory.", or drives the port and says "data transmitted". Never both.
//
// Its own program, linked with --wrap=realloc: the library's storage only ever grows, so the
// allocations a call needs depend on what the process did before.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "KAVRIL.h"
#include "kavril_failure.h"
#include "sim_fixture.h"

namespace {

// Allocations from this one on fail; 0 lets them all through.
int failFrom = 0;
int allocations = 0;

}  // namespace

extern "C" void* __real_realloc(void* block, size_t size);
extern "C" void* __wrap_realloc(void* block, size_t size) {
    ++allocations;
    if (failFrom != 0 && allocations >= failFrom) return nullptr;
    return __real_realloc(block, size);
}

namespace {

const char kNoMemory[] = "zarn: out of memory.";

struct Call {
    std::string report;
    int reason;
    size_t logged;
};

// One call with the allocations from the `failing`-th of this call on refused (0: none).
Call Send(const std::string& port, uint32_t word, int failing) {
    allocations = 0;
    failFrom = failing;
    sim::ClearLog();
    Call call{setcom(port.c_str(), &word, 8), 0, 0};
    failFrom = 0;
    call.reason = kavril_failure();
    call.logged = sim::Log().size();
    return call;
}

using MemoryFailing = SimBoardTest;

TEST_F(MemoryFailing, ACallThatDroveThePortAlwaysReportsIt) {
    sim::AddPort("COM1");
    sim::AddPort("COM2");
    // Each row starts from the storage the rows before it grew: the very first call of the
    // process, or a name longer than any before, needs more room than any call before it.
    enum Outcome { kRefused, kTransmitted, kNotAvailable };
    struct Row {
        const char* behaviour;
        std::string port;
        int failing;
        Outcome outcome;
    };
    const std::string longName(200, 'X');
    const Row rows[] = {
        {"the first call, its first allocation (the name) refused", "COM1", 1, kRefused},
        {"the first call, its second allocation (the report) refused", "COM1", 2, kRefused},
        {"the first call, nothing after the second refused", "COM1", 3, kTransmitted},
        {"a name longer than any before, its first allocation refused", longName, 1, kRefused},
        {"a name longer than any before, its second allocation refused", longName, 2, kRefused},
        {"a name longer than any before", longName, 0, kNotAvailable},
        {"a known port after it, every allocation refused", "COM2", 1, kTransmitted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        Call call = Send(row.port, 0xA5, row.failing);
        switch (row.outcome) {
        case kRefused:
            EXPECT_EQ(call.report, kNoMemory);
            EXPECT_EQ(call.reason, KAVRIL_FAILURE_NO_MEMORY);
            EXPECT_EQ(call.logged, 0u) << "the port was touched";
            break;
        case kTransmitted:
            EXPECT_EQ(call.report, "zarn: data transmitted A5");
            EXPECT_EQ(call.reason, KAVRIL_FAILURE_NONE);
            EXPECT_EQ(call.logged, 33u) << "the whole sequence, open to close";
            EXPECT_EQ(sim::Outputs(row.port), 0xA5u);
            break;
        case kNotAvailable:
            EXPECT_EQ(call.report, "zarn: " + row.port + " not available.");
            EXPECT_EQ(call.reason, KAVRIL_FAILURE_NOT_AVAILABLE);
            EXPECT_EQ(call.logged, 1u) << "the open alone";
            break;
        }
    }
}

}  // namespace
