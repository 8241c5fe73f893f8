// x64: one calling convention, in which the callee keeps rbx, rbp, rsi, rdi, r12-r15,
// xmm6-xmm15 and rsp. The registers are marked before the call and read back after it.
#include "calling_convention.h"

#include <stdio.h>

#include <string>

struct Registers {
    uint64_t general[8];     // rbx rbp rsi rdi r12 r13 r14 r15
    uint64_t vector[10][2];  // xmm6..xmm15
    uint64_t stackBefore;
    uint64_t stackAfter;
    const char* result;
};
static_assert(sizeof(Registers) == 248, "the offsets the assembly below writes");

namespace {

const uint64_t kMark = 0x4B415652494C0000ull;
const char* const kNames[] = {"rbx", "rbp", "rsi", "rdi", "r12", "r13", "r14", "r15"};

}  // namespace

// Calls fn(port, data, count) with every callee-saved register set to kMark + its number
// (rbx 0 .. r15 7, xmm6 8 .. xmm15 17) and writes what they hold after the call to *seen.
// The frame is found again through statics, so a callee that moves rsp cannot hide it.
extern "C" void CallWithMarkedRegisters(Setcom fn, const char* port, const uint32_t* data,
                                        int32_t count, Registers* seen);
asm(R"(
    .bss
    .balign 8
kavril_cc_seen: .space 8
kavril_cc_frame: .space 8
    .text
    .globl CallWithMarkedRegisters
CallWithMarkedRegisters:
    pushq %rbx
    pushq %rbp
    pushq %rsi
    pushq %rdi
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    # 32 bytes of shadow space, the caller's xmm6-xmm15 at 40; rsp is 16-aligned at the call.
    subq $200, %rsp
    movq 304(%rsp), %rax
    movq %rax, kavril_cc_seen(%rip)
    movq %rsp, kavril_cc_frame(%rip)
    movdqu %xmm6, 40(%rsp)
    movdqu %xmm7, 56(%rsp)
    movdqu %xmm8, 72(%rsp)
    movdqu %xmm9, 88(%rsp)
    movdqu %xmm10, 104(%rsp)
    movdqu %xmm11, 120(%rsp)
    movdqu %xmm12, 136(%rsp)
    movdqu %xmm13, 152(%rsp)
    movdqu %xmm14, 168(%rsp)
    movdqu %xmm15, 184(%rsp)

    movabsq $0x4B415652494C0000, %r10
    leaq 0(%r10), %rbx
    leaq 1(%r10), %rbp
    leaq 2(%r10), %rsi
    leaq 3(%r10), %rdi
    leaq 4(%r10), %r12
    leaq 5(%r10), %r13
    leaq 6(%r10), %r14
    leaq 7(%r10), %r15
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    leaq 2+\n(%r10), %r11
    movq %r11, %xmm\n
    punpcklqdq %xmm\n, %xmm\n
    .endr

    movq %rsp, 224(%rax)
    movq %rcx, %r10
    movq %rdx, %rcx
    movq %r8, %rdx
    movl %r9d, %r8d
    callq *%r10

    movq kavril_cc_seen(%rip), %rcx
    movq %rsp, 232(%rcx)
    movq %rax, 240(%rcx)
    movq %rbx, 0(%rcx)
    movq %rbp, 8(%rcx)
    movq %rsi, 16(%rcx)
    movq %rdi, 24(%rcx)
    movq %r12, 32(%rcx)
    movq %r13, 40(%rcx)
    movq %r14, 48(%rcx)
    movq %r15, 56(%rcx)
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movdqu %xmm\n, 64+16*(\n-6)(%rcx)
    .endr

    movq kavril_cc_frame(%rip), %rsp
    movdqu 40(%rsp), %xmm6
    movdqu 56(%rsp), %xmm7
    movdqu 72(%rsp), %xmm8
    movdqu 88(%rsp), %xmm9
    movdqu 104(%rsp), %xmm10
    movdqu 120(%rsp), %xmm11
    movdqu 136(%rsp), %xmm12
    movdqu 152(%rsp), %xmm13
    movdqu 168(%rsp), %xmm14
    movdqu 184(%rsp), %xmm15
    addq $200, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rdi
    popq %rsi
    popq %rbp
    popq %rbx
    ret
)");

namespace {

std::string Hex(uint64_t value) {
    char text[20];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

void CheckCallingConvention(Checks& t, Setcom setcom) {
    struct Call {
        const char* port;
        const char* report;
    };
    // An absent port returns early, a mapped one runs every line change.
    const Call calls[] = {{"COM7", "zarn: COM7 not available."},
                          {"COM1", "zarn: data transmitted A5"}};
    for (const Call& call : calls) {
        const std::string on = std::string(" (") + call.port + ")";
        uint32_t word = 0xA5;
        Registers seen = {};
        CallWithMarkedRegisters(setcom, call.port, &word, 8, &seen);
        t.ExpectEqual(seen.result ? seen.result : "(null)", call.report,
                      "a call with marked registers returns its report" + on);
        t.Expect(seen.stackAfter == seen.stackBefore, "an x64 call leaves rsp where it was" + on,
                 Hex(seen.stackBefore) + " before, " + Hex(seen.stackAfter) + " after");
        for (int i = 0; i < 8; ++i) {
            t.Expect(seen.general[i] == kMark + i,
                     std::string("an x64 call keeps ") + kNames[i] + on, Hex(seen.general[i]));
        }
        for (int i = 0; i < 10; ++i) {
            const uint64_t mark = kMark + 8 + i;
            t.Expect(seen.vector[i][0] == mark && seen.vector[i][1] == mark,
                     "an x64 call keeps xmm" + std::to_string(6 + i) + on,
                     Hex(seen.vector[i][1]) + Hex(seen.vector[i][0]));
        }
    }
}
