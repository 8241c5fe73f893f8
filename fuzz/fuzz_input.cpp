/*
 * Reads a call's settings from fixed offsets in a 12-byte header and takes the port name from
 * whatever follows. Bytes missing from a short input count as zeros, so decoding has no failure
 * result.
 */
#include "fuzz_input.h"

#include <string.h>

namespace fuzz {

namespace {

uint32_t ReadLittleEndian(const uint8_t* data, size_t size, size_t at, size_t bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i) {
        uint32_t byte = at + i < size ? data[at + i] : 0;
        value |= byte << (8 * i);
    }
    return value;
}

// Keeps every residue modulo 32 and a wrap past 32, so the cap loses no behaviour.
int32_t CappedCount(uint32_t raw) {
    int32_t count = static_cast<int32_t>(raw);
    // Raw values from 0x80000000 up are negative here and pass unchanged. Counts above 64 land in
    // 33 to 64: 100 becomes 33 + 4 = 37.
    if (count <= kMaxCount) return count;
    return kMaxCount - 31 + static_cast<int32_t>(raw % 32);
}

}  // namespace

FuzzCall Decode(const uint8_t* data, size_t size) {
    const size_t kHeader = 12;
    FuzzCall call;
    uint32_t choices = ReadLittleEndian(data, size, 0, 1);
    call.nullData = (choices & 0x01) != 0;
    call.nullPort = (choices & 0x02) != 0;
    call.portOffered = (choices & 0x04) != 0;
    call.setup.heldElsewhere = (choices & 0x08) != 0;
    call.setup.registers = 1 + static_cast<int>((choices >> 4) & 0x3);
    bool vanishes = (choices & 0x40) != 0;
    call.secondCall = (choices & 0x80) != 0;

    call.setup.refuse = ReadLittleEndian(data, size, 1, 2) & 0x3FF;
    // -1 stands for a device that stays, since 0 is itself a valid number of calls.
    call.setup.vanishAfterCalls =
        vanishes ? static_cast<int>(ReadLittleEndian(data, size, 3, 1)) : -1;
    call.count = CappedCount(ReadLittleEndian(data, size, 4, 4));
    call.word = ReadLittleEndian(data, size, 8, 4);

    if (size > kHeader) {
        const char* name = reinterpret_cast<const char*>(data + kHeader);
        // The input may hold no NUL, so the bytes left bound the search.
        call.name.assign(name, strnlen(name, size - kHeader));
    }
    return call;
}

}  // namespace fuzz
