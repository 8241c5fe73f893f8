// What one setcom call must do, worked out from the contract alone, apart from the library.
#pragma once
#include <stdint.h>

#include <string>

namespace fuzz {

std::string ShownName(const char* port);           // null or "" is COM1; a-z, 0xE0-0xFF upper-cased
std::string DeviceName(const std::string& shown);  // COM and digits go to the device namespace
std::string PortBehind(const std::string& device);  // the stand-in's name for it

int32_t BitsShifted(int32_t count);                   // 0 is 8, below 1 none
std::string BitsOnDtr(uint32_t word, int32_t count);  // '1'/'0' in clocking order
int CallsOnHandle(int32_t count);                     // every call of a port cycle but the close

std::string TransmittedReport(uint32_t word);
std::string NotAvailableReport(const std::string& shown);
const char* NoDataReport();

}  // namespace fuzz
