// How the fuzzer's bytes become one setcom call and the stand-in it meets.
//   byte 0      choices: null data, null port, port offered, held elsewhere, registers (2 bits),
//               device vanishes, a second call
//   bytes 1-2   the stand-in steps that refuse (sim::Refuse bits, little-endian)
//   byte 3      calls on the handle before the device vanishes
//   bytes 4-7   count, little-endian; huge counts are capped
//   bytes 8-11  the data word, little-endian
//   the rest    the port name, up to the first NUL if there is one
// Short inputs read as zeros past their end, so every input is a call.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "sim_board.h"

namespace fuzz {

// Counts above this cost time and find nothing new: the bit positions wrap at 32.
const int32_t kMaxCount = 64;

struct FuzzCall {
    bool nullData = false;
    bool nullPort = false;
    bool portOffered = false;  // the stand-in has the port the name should open
    bool secondCall = false;   // the same call again, right after
    sim::PortSetup setup;
    int32_t count = 0;
    uint32_t word = 0;
    std::string name;
};

FuzzCall Decode(const uint8_t* data, size_t size);

}  // namespace fuzz
