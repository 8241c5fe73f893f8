// The report texts setcom returns. Each call replaces the stored report, which stays
// readable until the next call.
#pragma once
#include <stdint.h>

namespace kavril {

const char* TransmittedReport(uint32_t word);
const char* NotAvailableReport(const char* shownName);
const char* NoDataReport();
const char* NoMemoryReport();

}  // namespace kavril
