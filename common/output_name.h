// An output as a person names it: by its name in the port's outputs, or where no output has
// that name, by its number from 1 (Q1).
#pragma once
#include <string>
#include <vector>

namespace kavril {

// The output's bit (0 for Q1), or -1 when `text` names none of the port's `bits` outputs.
int OutputBit(const std::vector<std::string>& names, int bits, const std::string& text);

}  // namespace kavril
