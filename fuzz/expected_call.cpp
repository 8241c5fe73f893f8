/*
 * Works out what a setcom call should produce without calling the library. A port name goes
 * through ShownName, then DeviceName, and PortBehind strips the device prefix again. BitsShifted
 * settles the count for both the bit string and the call total.
 */
#include "expected_call.h"

#include <stdio.h>

namespace fuzz {

std::string ShownName(const char* port) {
    std::string name = port == nullptr || port[0] == '\0' ? "COM1" : port;
    for (char& c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || byte >= 0xE0) c = static_cast<char>(byte - 0x20);
    }
    return name;
}

std::string DeviceName(const std::string& shown) {
    // A bare "COM" has no digits, so it gets no prefix.
    bool numbered = shown.size() > 3 && shown.compare(0, 3, "COM") == 0 &&
                    shown.find_first_not_of("0123456789", 3) == std::string::npos;
    return numbered ? "\\\\.\\" + shown : shown;
}

std::string PortBehind(const std::string& device) {
    return device.compare(0, 4, "\\\\.\\") == 0 ? device.substr(4) : device;
}

int32_t BitsShifted(int32_t count) {
    if (count == 0) return 8;
    return count > 0 ? count : 0;
}

std::string BitsOnDtr(uint32_t word, int32_t count) {
    std::string bits;
    // Positions wrap at 32: a count of 33 gives bit 0 first, then bits 31 down to 0.
    for (int32_t k = BitsShifted(count) - 1; k >= 0; --k)
        bits += (word >> (k % 32)) & 1 ? '1' : '0';
    return bits;
}

int CallsOnHandle(int32_t count) {
    // Configuration, idling, three calls per bit, then the strobe: a count of 8 gives 31.
    return 3 + 3 + 3 * BitsShifted(count) + 1;
}

std::string TransmittedReport(uint32_t word) {
    char hex[16];
    snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(word));
    return std::string("zarn: data transmitted ") + hex;
}

std::string NotAvailableReport(const std::string& shown) {
    return "zarn: " + shown + " not available.";
}

const char* NoDataReport() {
    return "zarn: no data word.";
}

}  // namespace fuzz
