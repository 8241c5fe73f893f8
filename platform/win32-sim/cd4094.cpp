#include "cd4094.h"

namespace sim {

Cd4094Chain::Cd4094Chain(int registers)
    : stages_(registers < 1 ? 1 : registers, 0), latches_(stages_.size(), 0) {}

void Cd4094Chain::Drive(bool data, bool clock, bool strobe) {
    if (clock && !clock_) {
        // Serial out is stage 8 before the edge, so walk the chain from its far end.
        for (size_t i = stages_.size(); i-- > 0;) {
            bool in = i == 0 ? data : (stages_[i - 1] & 0x80) != 0;
            stages_[i] = static_cast<uint8_t>((stages_[i] << 1) | (in ? 1 : 0));
        }
    }
    clock_ = clock;
    if (strobe) latches_ = stages_;
}

uint32_t Cd4094Chain::Outputs() const {
    uint32_t outputs = 0;
    for (size_t i = 0; i < latches_.size() && i < 4; ++i)
        outputs |= uint32_t(latches_[i]) << (8 * i);
    return outputs;
}

}  // namespace sim
