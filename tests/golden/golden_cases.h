// The cases both the host library and the real DLL must answer the same way, with the
// whole call log each one must produce.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace golden {

struct Case {
    const char* behaviour;  // reads as a sentence when a case fails
    const char* port;       // as the caller passes it; may be null
    bool hasData;           // false passes a null data address
    uint32_t word;
    int32_t count;
    const char* device;  // the name CreateFileA must be given; null when no call is made
    bool portOpens;      // whether the port behind `device` can be opened
    const char* bits;    // the levels put on DTR, in the order they are clocked
    const char* report;
};

const std::vector<Case>& Cases();

// Every call the case must make, in order, in the call_text form.
std::vector<std::string> ExpectedLog(const Case& c);

// The device name without the \\.\ prefix: the port the stand-in must offer.
std::string PortOf(const Case& c);

}  // namespace golden
