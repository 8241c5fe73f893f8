/*
 * Copies a name with its terminator, taking 0x20 off a to z and off bytes from 0xE0 up.
 */
#include "port_name.h"

namespace kavril {

void UpperName(const char* name, char* copy) {
    const unsigned char* from = reinterpret_cast<const unsigned char*>(name);
    unsigned char* to = reinterpret_cast<unsigned char*>(copy);
    do {
        // Works in place too: only 0 gives 0, so the end test after the write still holds.
        unsigned char c = *from;
        *to++ = ((c >= 0x61 && c <= 0x7A) || c >= 0xE0) ? static_cast<unsigned char>(c - 0x20) : c;
    } while (*from++ != 0);
}

}  // namespace kavril
