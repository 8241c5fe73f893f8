/*
 * Reads each line into one getline buffer, reused until the destructor frees it, and passes the
 * trimmed text on to be parsed and checked against the width.
 */
#include "value_lines.h"

#include <stdlib.h>

namespace cli {
namespace {

std::string Trimmed(const std::string& line) {
    const char* blanks = " \t\r\n";
    const size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

}  // namespace

ValueLines::~ValueLines() {
    free(line_);
}

ValueLines::Got ValueLines::Next(int32_t bits, Value* value, std::string* error) {
    std::string text;
    if (!NextText(&text)) return kEnd;
    std::string why;
    if (ParseValue(text, bits, value, &why)) why = WidthError(*value, bits);
    if (why.empty()) return kValue;
    *error = "standard input, line " + std::to_string(number_) + ": " + why;
    return kBad;
}

bool ValueLines::NextText(std::string* text) {
    // A stop is looked for before each read, so no further line is taken once it came.
    while ((stopped_ == nullptr || !stopped_()) && getline(&line_, &room_, in_) >= 0) {
        ++number_;
        *text = Trimmed(line_);
        if (!text->empty()) return true;
    }
    return false;
}

}  // namespace cli
