/*
 * Splits ADDRESS:PORT at its last colon, and writes the two results only once the whole text has
 * passed.
 */
#include "listen_address.h"

namespace kavril {

bool SplitListenAddress(const std::string& text, std::string* host, int* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    const std::string digits = text.substr(colon + 1);
    // At most five digits keep stoi in range; the limit of 65535 is checked after it, and port 0
    // passes.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const int number = std::stoi(digits);
    if (number > 65535) return false;
    std::string address = text.substr(0, colon);
    if (address.front() == '[' || address.back() == ']') {
        if (address.size() <= 2 || address.front() != '[' || address.back() != ']') return false;
        address = address.substr(1, address.size() - 2);
        if (address.find(':') == std::string::npos) return false;  // brackets are for IPv6
    } else if (address.find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    // Catches brackets inside the address, such as a[b or what is left of [[::1]].
    if (address.find_first_of("[]") != std::string::npos) return false;
    *host = address;
    *port = number;
    return true;
}

}  // namespace kavril
