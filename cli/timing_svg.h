// A timing diagram of one call on the simulated board: DTR, RTS and the break line, then the
// outputs Q8..Q1, one column per line primitive.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "sim_board.h"

namespace timing_svg {

struct Timing {
    std::string title;
    std::vector<sim::LineEvent> events;
    int32_t bits = 8;  // names the bit each rising clock takes
};

std::string Render(const Timing& timing);

}  // namespace timing_svg
