// The report texts setcom returns. Each call replaces the stored report, which stays
// readable until the next call.
#pragma once
#include <stdint.h>

namespace kavril {

// The words of every report, the port-handle entry's too.
constexpr char kTransmitted[] = "zarn: data transmitted ";
constexpr char kReportPrefix[] = "zarn: ";
constexpr char kNotAvailable[] = " not available.";

// Makes room for either report of a call on `shownName`, before the port is opened, so that
// nothing after the port cycle can fail. False when memory is short.
bool MakeRoomForReports(const char* shownName);

// Both need the room made first.
const char* TransmittedReport(uint32_t word);
const char* NotAvailableReport(const char* shownName);
const char* NoDataReport();
const char* NoMemoryReport();

}  // namespace kavril
