// A chain of CD4094 shift registers as wired to the port: each register's serial output
// feeds the next one's data input; clock and strobe are shared.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace sim {

class Cd4094Chain {
public:
    explicit Cd4094Chain(int registers = 1);

    // The levels on the three inputs now; a rising clock shifts, a high strobe passes the
    // shift stages through to the output latches.
    void Drive(bool data, bool clock, bool strobe);

    int Registers() const { return static_cast<int>(stages_.size()); }
    // Q1..Q8 of register `index` (0 is the one on the port) as bits 0..7.
    uint8_t OutputsOf(int index) const { return latches_[index]; }
    // The first four registers' outputs, register 0 in the low byte.
    uint32_t Outputs() const;

private:
    std::vector<uint8_t> stages_;
    std::vector<uint8_t> latches_;
    bool clock_ = false;
};

}  // namespace sim
