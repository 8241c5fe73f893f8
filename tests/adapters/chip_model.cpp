/*
 * Turns a chip's name into a fresh model of it, and reads and writes the 32-bit little-endian
 * numbers inside request payloads.
 */
#include "chip_model.h"

namespace adapters {

std::unique_ptr<ChipModel> MakeChip(const std::string& name) {
    if (name == "ch341") return MakeCh341(true);
    if (name == "ch340-nobreak") return MakeCh341(false);
    if (name == "cp2102") return MakeCp2102();
    if (name == "pl2303") return MakePl2303();
    if (name == "ft232r") return MakeFt232r();
    if (name == "ft232am") return MakeFt232am();
    return nullptr;
}

std::vector<std::string> ChipNames() {
    return {"ch341", "ch340-nobreak", "cp2102", "pl2303", "ft232r", "ft232am"};
}

// Bytes past the end count as zero, so a short payload still gives a number: {0x80, 0x25} read at
// 0 gives 0x2580, 9600.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t k = 0; k < 4 && at + k < bytes.size(); ++k) value |= uint32_t(bytes[at + k]) << (8 * k);
    return value;
}

void PutLe32(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

}  // namespace adapters
