#include "report.h"

#include <string.h>

#include "text_buffer.h"

namespace kavril {

// One storage for every report a call stores, so a pointer kept from any earlier call reads
// the latest report (or nothing valid once the storage had to grow), never an older one.
static TextBuffer reportStorage;

static const size_t kLongestHex = 8;

// Fixed texts that need no storage, so they are there even when memory is short.
static const char kNoData[] = "zarn: no data word.";
static const char kNoMemory[] = "zarn: out of memory.";

// Upper-case hexadecimal, at least two digits, as many more as the word needs.
static void FormatHex(uint32_t word, char* out) {
    static const char digits[] = "0123456789ABCDEF";
    size_t count = 2;
    while (count < kLongestHex && (word >> (4 * count)) != 0) ++count;
    for (size_t i = 0; i < count; ++i) out[i] = digits[(word >> (4 * (count - 1 - i))) & 0xF];
    out[count] = '\0';
}

bool MakeRoomForReports(const char* shownName) {
    size_t length = strlen(shownName);
    if (length > (size_t)-1 - sizeof(kReportPrefix) - sizeof(kNotAvailable)) return false;
    size_t notAvailable = sizeof(kReportPrefix) - 1 + length + sizeof(kNotAvailable);
    size_t transmitted = sizeof kTransmitted + kLongestHex;
    return Reserve(reportStorage, notAvailable > transmitted ? notAvailable : transmitted);
}

const char* TransmittedReport(uint32_t word) {
    memcpy(reportStorage.data, kTransmitted, sizeof kTransmitted - 1);
    FormatHex(word, reportStorage.data + sizeof kTransmitted - 1);
    return reportStorage.data;
}

const char* NotAvailableReport(const char* shownName) {
    size_t length = strlen(shownName);
    char* out = reportStorage.data;
    memcpy(out, kReportPrefix, sizeof(kReportPrefix) - 1);
    out += sizeof(kReportPrefix) - 1;
    memcpy(out, shownName, length);
    memcpy(out + length, kNotAvailable, sizeof(kNotAvailable));
    return reportStorage.data;
}

const char* NoDataReport() {
    return kNoData;
}

const char* NoMemoryReport() {
    return kNoMemory;
}

}  // namespace kavril
