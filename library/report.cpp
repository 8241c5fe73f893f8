#include "report.h"

#include <string.h>

#include "text_buffer.h"

namespace kavril {

// "not available." reports name the port, so they need storage of any length; the
// transmitted report has a fixed shape and keeps its own, which no call has to allocate.
static TextBuffer reportStorage;
static char transmittedReport[] = "zarn: data transmitted FFFFFFFF";
static const size_t kTransmittedPrefix = sizeof("zarn: data transmitted ") - 1;

static const char kPrefix[] = "zarn: ";
static const char kNotAvailable[] = " not available.";

// Fixed texts that need no storage, so they are there even when memory is short.
static const char kNoData[] = "zarn: no data word.";
static const char kNoMemory[] = "zarn: out of memory.";

// Upper-case hexadecimal, at least two digits, as many more as the word needs.
static size_t FormatHex(uint32_t word, char* out) {
    static const char digits[] = "0123456789ABCDEF";
    size_t count = 2;
    while (count < 8 && (word >> (4 * count)) != 0) ++count;
    for (size_t i = 0; i < count; ++i) out[i] = digits[(word >> (4 * (count - 1 - i))) & 0xF];
    out[count] = '\0';
    return count;
}

const char* TransmittedReport(uint32_t word) {
    FormatHex(word, transmittedReport + kTransmittedPrefix);
    return transmittedReport;
}

const char* NotAvailableReport(const char* shownName) {
    size_t length = strlen(shownName);
    if (length > (size_t)-1 - sizeof(kPrefix) - sizeof(kNotAvailable) ||
        !Reserve(reportStorage, sizeof(kPrefix) - 1 + length + sizeof(kNotAvailable))) {
        return kNoMemory;
    }
    char* out = reportStorage.data;
    memcpy(out, kPrefix, sizeof(kPrefix) - 1);
    out += sizeof(kPrefix) - 1;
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
