// A KAVRIL.dll that loads but has no setcom, as a half-built or foreign one would.
#include <stdint.h>

extern "C" __declspec(dllexport) int __stdcall version() {
    return 1;
}
