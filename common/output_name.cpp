/*
 * Looks the text up among the port's output names first and reads it as a number only when that
 * finds no output within `bits`, so an output named "3" wins over Q3.
 */
#include "output_name.h"

#include <algorithm>

namespace kavril {

int OutputBit(const std::vector<std::string>& names, int bits, const std::string& text) {
    const auto named = std::find(names.begin(), names.end(), text);
    if (named != names.end() && named - names.begin() < bits) {
        return static_cast<int>(named - names.begin());
    }
    const bool digits = !text.empty() && text.size() < 6 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const int number = digits ? std::stoi(text) : 0;
    return number >= 1 && number <= bits ? number - 1 : -1;
}

}  // namespace kavril
