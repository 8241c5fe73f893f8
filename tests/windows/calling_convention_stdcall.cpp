// 32-bit: setcom is __stdcall, so the callee pops its three arguments.
#include "calling_convention.h"

// The bytes a call left on the stack: 0 when the callee pops its arguments.
// A thunk of its own, so nothing depends on how the compiler addresses this frame: it keeps
// ESP in ESI (which the callee must preserve), pushes the arguments read through EBP, calls,
// and returns the difference.
extern "C" int StdcallDrift(Setcom fn, const char* port, const uint32_t* data, int32_t count);
asm(R"(
    .text
    .globl _StdcallDrift
_StdcallDrift:
    pushl %ebp
    movl  %esp, %ebp
    pushl %esi
    movl  %esp, %esi
    pushl 20(%ebp)
    pushl 16(%ebp)
    pushl 12(%ebp)
    call  *8(%ebp)
    movl  %esi, %eax
    subl  %esp, %eax
    movl  %esi, %esp
    popl  %esi
    popl  %ebp
    ret
)");

namespace {

// A callee that pops nothing, as a __cdecl export would be.
extern "C" __attribute__((cdecl)) const char* PopsNothing(const char*, const uint32_t*, int32_t) {
    return "";
}

}  // namespace

void CheckCallingConvention(Checks& t, Setcom setcom) {
    uint32_t word = 0xA5;
    t.Expect(StdcallDrift(reinterpret_cast<Setcom>(reinterpret_cast<void*>(PopsNothing)), "COM7",
                          &word, 8) == 12,
             "the stack check sees a callee that pops nothing");
    t.Expect(StdcallDrift(setcom, "COM7", &word, 8) == 0,
             "a __stdcall call leaves the stack balanced");
}
