// From the caller's port name to the device name that is opened and the name reports show.
#pragma once

#include "text_buffer.h"

namespace kavril {

// Copies `name` with its NUL into `copy`, a-z and the CP1251 lower-case letters 0xE0-0xFF
// upper-cased; 0xB8 and all else stay as they are. `copy` may be `name` itself.
void UpperName(const char* name, char* copy);

struct PortName {
    const char* device;  // what OpenPort is given
    const char* shown;   // the name as reports show it
};

// Null or empty means COM1. Each set of port operations names its devices its own way
// (port_name_win32.cpp, port_name_posix.cpp). The result lives in `storage` until the next
// call with it; both fields are null when memory is short.
PortName PreparePortName(const char* port, TextBuffer& storage);

// The same in setcom's own storage, valid until its next call.
inline PortName PreparePortName(const char* port) {
    static TextBuffer storage;
    return PreparePortName(port, storage);
}

}  // namespace kavril
