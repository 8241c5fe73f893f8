// 32-bit: setcom is __stdcall, so the callee pops its three arguments.
#include "calling_convention.h"

namespace {

// How far the stack pointer moved over one call: 0 when the callee pops its arguments.
int StackDrift(Setcom fn, const char* port, const uint32_t* data, int32_t count) {
    int drift;
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %4\n\t"
        "pushl %3\n\t"
        "pushl %2\n\t"
        "call *%1\n\t"
        "movl %%esp, %0\n\t"
        "subl %%esi, %0\n\t"
        "movl %%esi, %%esp\n\t"
        : "=r"(drift)
        : "m"(fn), "m"(port), "m"(data), "m"(count)
        : "esi", "eax", "ecx", "edx", "memory", "cc");
    return drift;
}

}  // namespace

void CheckCallingConvention(Checks& t, Setcom setcom) {
    uint32_t word = 0xA5;
    t.Expect(StackDrift(setcom, "COM7", &word, 8) == 0,
             "a __stdcall call leaves the stack balanced");
}
