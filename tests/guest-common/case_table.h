// The case table both sides of a guest boot run: the guest's /init reads it row by row, the
// checks read it to know what each case mark stands for.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace bootlog {

// "KIND NAME REGISTERS BITS VALUE...": BITS "-" means the tool's default of 8.
struct CaseRow {
    std::string line;  // as written, for errors
    std::string kind;
    std::string name;
    int registers = 1;
    int bits = 8;
    std::vector<std::string> values;  // as the tool takes them
};

// The rows, blank and '#' lines left out; throws std::runtime_error on a row with fewer than
// five columns or a kind not in `kinds`.
std::vector<CaseRow> ParseCaseRows(const std::string& text, const std::vector<std::string>& kinds);

// 0xA5, 0b1010_0101 or 165 as `bytes` big-endian bytes; throws std::runtime_error on a digit
// outside its base or a value wider than the bytes.
std::vector<uint8_t> WordBytes(const std::string& text, size_t bytes);

}  // namespace bootlog
