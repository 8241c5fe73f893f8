#include "call_text.h"

#include <stdio.h>

namespace calltext {

static std::string Hex(uint32_t value) {
    // A 32-bit value needs at most eight digits and the terminator. There is no prefix or padding,
    // so 0 gives "0".
    char text[16];
    snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return text;
}

// Bytes outside printable ASCII are shown as \xNN so a log line stays one readable line.
static std::string Quoted(const char* name) {
    if (name == nullptr) return "null";
    std::string text = "\"";
    // Read as unsigned, so byte 0xE9 prints as \xE9 and not as a sign-extended negative number.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != 0; ++c) {
        // A quote inside the name is escaped so that it cannot look like the closing one.
        // Backslashes stay as they are.
        if (*c >= 0x20 && *c < 0x7F && *c != '"') {
            text += static_cast<char>(*c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02X", *c);
            text += escaped;
        }
    }
    return text + "\"";
}

std::string Open(const char* name, uint32_t access, uint32_t share, bool security,
                 uint32_t disposition, uint32_t flags, bool templateFile) {
    return "CreateFileA(" + Quoted(name) + ", access " + Hex(access) + ", share " + Hex(share) +
           ", security " + (security ? "set" : "null") + ", disposition " + Hex(disposition) +
           ", flags " + Hex(flags) + ", template " + (templateFile ? "set" : "null") + ")";
}

std::string Timeouts(uint32_t readInterval, uint32_t readMultiplier, uint32_t readConstant,
                     uint32_t writeMultiplier, uint32_t writeConstant) {
    return "SetCommTimeouts(" + std::to_string(readInterval) + ", " +
           std::to_string(readMultiplier) + ", " + std::to_string(readConstant) + ", " +
           std::to_string(writeMultiplier) + ", " + std::to_string(writeConstant) + ")";
}

std::string Queues(uint32_t inputSize, uint32_t outputSize) {
    return "SetupComm(" + std::to_string(inputSize) + ", " + std::to_string(outputSize) + ")";
}

// Grouped by field: DCBlength, BaudRate, flags | wReserved, XonLim, XoffLim | ByteSize ..
// EvtChar | wReserved1, each in memory order.
std::string State(const unsigned char (&dcb)[28]) {
    // These are end offsets, not lengths: 12 followed by 14 prints bytes 12 and 13 together. The
    // last must be 28, or the tail would be left out.
    static const int groups[] = {4, 8, 12, 14, 16, 18, 19, 20, 21, 22, 23, 24, 25, 26, 28};
    std::string text = "SetCommState(";
    int at = 0;
    for (int end : groups) {
        if (at != 0) text += ' ';
        for (; at < end; ++at) {
            char byte[3];
            snprintf(byte, sizeof byte, "%02X", dcb[at]);
            text += byte;
        }
    }
    return text + ")";
}

std::string Escape(uint32_t function) {
    // The literals must match SETRTS to CLRDTR in comm_api.h, which is not included here.
    switch (function) {
    case 3: return "EscapeCommFunction(SETRTS)";
    case 4: return "EscapeCommFunction(CLRRTS)";
    case 5: return "EscapeCommFunction(SETDTR)";
    case 6: return "EscapeCommFunction(CLRDTR)";
    default: return "EscapeCommFunction(" + std::to_string(function) + ")";
    }
}

std::string ClearBreak() {
    return "ClearCommBreak()";
}
std::string SetBreak() {
    return "SetCommBreak()";
}
std::string Close() {
    return "CloseHandle()";
}

std::string ClearError() {
    return "ClearCommError()";
}

std::string OnWrongHandle(const std::string& call) {
    return call + " on a wrong handle";
}

}  // namespace calltext
