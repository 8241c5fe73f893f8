// The simulated board in text: its outputs as a row of lamps and its line changes as a table.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "sim_board.h"

namespace board_text {

// "COM1  Q8  Q7 ... Q1" over "(*)" for a lit output and "( )" for a dark one.
std::string Lamps(const std::string& port, uint8_t outputs);

// The same for a chain, `registers[0]` the one on the port (Q1..Q8): a row of names and lamps
// per register, the farthest first, so that Q1 ends the last row.
std::string Lamps(const std::string& port, const std::vector<uint8_t>& registers);

// One numbered row per line primitive with the three lines and Q8..Q1 after it.
std::string Trace(const std::vector<sim::LineEvent>& events);

// "CLRRTS" for "EscapeCommFunction(CLRRTS)", "SetCommBreak" for "SetCommBreak()".
std::string ShortCall(const std::string& call);

}  // namespace board_text
