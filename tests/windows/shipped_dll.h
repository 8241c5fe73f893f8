// What the Windows test programs share: the KAVRIL.dll beside them, and their handle count.
#pragma once
#include <windows.h>

#include <stdint.h>

#include <string>

typedef const char*(__stdcall* Setcom)(const char*, const uint32_t*, int32_t);

struct ShippedDll {
    std::string path;
    HMODULE module;  // null when it did not load
    Setcom setcom;   // null when it has no entry of that name
};

// Loads the KAVRIL.dll in the test program's own folder, never one found elsewhere.
ShippedDll LoadShippedDll();

DWORD HandleCount();
