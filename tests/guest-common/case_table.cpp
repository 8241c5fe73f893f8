/*
 * Reads the case table into rows and turns a written value into big-endian bytes. ParseCaseRows
 * checks the shape and the numbers of a row but leaves its values as text; WordBytes converts one
 * such text when asked. Both throw on bad input rather than skip it.
 */
#include "case_table.h"

#include <stdlib.h>

#include <algorithm>
#include <stdexcept>

#include "boot_text.h"

namespace bootlog {

std::vector<CaseRow> ParseCaseRows(const std::string& text, const std::vector<std::string>& kinds) {
    std::vector<CaseRow> rows;
    for (const std::string& line : SplitLines(text)) {
        std::vector<std::string> w = Words(line);
        if (w.empty() || w[0][0] == '#') continue;
        if (w.size() < 5)
            throw std::runtime_error("case row needs kind, name, registers, bits, values: " + line);
        if (std::find(kinds.begin(), kinds.end(), w[0]) == kinds.end())
            throw std::runtime_error("unknown kind in: " + line);
        CaseRow row;
        row.line = line;
        row.kind = w[0];
        row.name = w[1];
        row.registers = Number(w[2], 1, 64, "register count");
        row.bits = w[3] == "-" ? 8 : Number(w[3], 1, 512, "bit count");
        row.values.assign(w.begin() + 4, w.end());
        rows.push_back(row);
    }
    return rows;
}

std::vector<uint8_t> WordBytes(const std::string& text, size_t bytes) {
    unsigned base = 10;
    size_t i = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16, i = 2;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) base = 2, i = 2;
    // Catches empty text. A bare 0x is too short to count as a prefix, so it is read as decimal
    // and fails at the x.
    if (i == text.size()) throw std::runtime_error("bad value '" + text + "'");
    std::vector<uint8_t> value(bytes, 0);
    for (; i < text.size(); ++i) {
        if (text[i] == '_') continue;
        char digit[2] = {text[i], 0};
        char* end;
        unsigned d = static_cast<unsigned>(strtoul(digit, &end, 16));
        if (*end != '\0' || d >= base) throw std::runtime_error("bad value '" + text + "'");
        unsigned carry = d;
        // Long multiplication from the last byte up: the value times base plus the digit. In one
        // byte "165" goes 1, 16, 165, while "256" reaches 25 * 10 + 6 = 256, leaving 0 with carry
        // 1, which is too wide.
        for (size_t k = bytes; k-- > 0;) {
            unsigned next = value[k] * base + carry;
            value[k] = static_cast<uint8_t>(next & 0xFF);
            carry = next >> 8;
        }
        if (carry != 0) throw std::runtime_error("value '" + text + "' is wider than the case");
    }
    return value;
}

}  // namespace bootlog
