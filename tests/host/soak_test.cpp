// A million calls in a row (a tenth under the sanitizers) with changing words, names and
// counts: every open is closed again and the heap in use ends where it began.
#include <malloc.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "KAVRIL.h"
#include "sim_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(SOAK_UNDER_ASAN)
// The sanitizer's heap is its own, and each call is many times slower under it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
static size_t HeapInUse() {
    return __sanitizer_get_current_allocated_bytes();
}
static const int kCalls = 100000;
#else
static size_t HeapInUse() {
    return mallinfo2().uordblks;
}
static const int kCalls = 1000000;
#endif

namespace {

struct Name {
    const char* port;
    const char* shown;  // null when the call reaches an open port
};

const std::string kLongName(300, 'q');
const std::string kLongShown = "zarn: " + std::string(300, 'Q') + " not available.";

const Name kNames[] = {
    {"COM1", nullptr},
    {"com1", nullptr},
    {nullptr, nullptr},
    {"", nullptr},
    {"com12", nullptr},
    {"\\\\.\\com4", nullptr},
    {"COM3", "zarn: COM3 not available."},  // absent
    {"com5", "zarn: COM5 not available."},  // held by another program
    {"lpt1", "zarn: LPT1 not available."},
    {kLongName.c_str(), kLongShown.c_str()},
};
const int kNameCount = sizeof kNames / sizeof kNames[0];
const int32_t kCounts[] = {8, 0, 1, 32, 40, -3, 17, 5, 3};
const int kCountCount = sizeof kCounts / sizeof kCounts[0];

bool ReportIsRight(const char* report, const Name& name, uint32_t word) {
    if (name.shown != nullptr) return strcmp(report, name.shown) == 0;
    char expected[40];
    snprintf(expected, sizeof expected, "zarn: data transmitted %02X", static_cast<unsigned>(word));
    return strcmp(report, expected) == 0;
}

}  // namespace

using Soak = SimBoardTest;

TEST_F(Soak, AMillionChangingCallsInARowLeaveNoHandleOpenAndTheHeapFlat) {
    sim::AddPort("COM1");
    sim::AddPort("COM12");
    sim::AddPort("COM4");
    sim::PortSetup held;
    held.heldElsewhere = true;
    sim::AddPort("COM5", held);
    sim::SetLogging(false);

    // The first pass grows the name and report storage to the longest name; that stays.
    uint32_t word = 0;
    for (const Name& name : kNames) setcom(name.port, &word, 8);
    const int opensBefore = sim::OpenCount();
    const size_t heapBefore = HeapInUse();

    int wrongReports = 0;
    int firstWrong = -1;
    int opening = 0;
    for (int i = 0; i < kCalls; ++i) {
        const Name& name = kNames[i % kNameCount];
        word = static_cast<uint32_t>(i) * 2654435761u;
        const char* report = setcom(name.port, &word, kCounts[i % kCountCount]);
        if (!ReportIsRight(report, name, word) && wrongReports++ == 0) firstWrong = i;
        if (name.shown == nullptr) ++opening;
    }

    const size_t heapAfter = HeapInUse();
    EXPECT_EQ(heapAfter, heapBefore) << "heap in use grew over " << kCalls << " calls";
    EXPECT_EQ(wrongReports, 0) << "first at call " << firstWrong;
    EXPECT_EQ(sim::OpenHandles(), 0);
    EXPECT_EQ(sim::OpenCount() - opensBefore, opening);
    EXPECT_EQ(sim::CloseCount(), sim::OpenCount());
}
