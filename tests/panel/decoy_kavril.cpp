// A planted KAVRIL.dll: a panel that loads it shows this text instead of a real report.
#include <stdint.h>

extern "C" __declspec(dllexport) const char* __stdcall setcom(const char*, const uint32_t*, int32_t) {
    return "decoy: a planted KAVRIL.dll was loaded";
}
