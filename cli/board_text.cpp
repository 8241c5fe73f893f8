/*
 * Turns register bits and recorded line events into plain text and keeps no state between calls. A
 * single register is drawn as a chain of one, so both forms of the lamp picture share one layout.
 * The trace reduces each recorded call to its argument and puts the outputs after it, highest bit
 * first.
 */
#include "board_text.h"

#include <stdio.h>

#include <algorithm>

namespace board_text {
namespace {

// 0xA5 gives "10100101".
std::string Bits8(uint32_t outputs) {
    std::string bits;
    for (int q = 7; q >= 0; --q) bits += ((outputs >> q) & 1u) ? '1' : '0';
    return bits;
}

}  // namespace

std::string Lamps(const std::string& port, uint8_t outputs) {
    return Lamps(port, std::vector<uint8_t>{outputs});
}

std::string Lamps(const std::string& port, const std::vector<uint8_t>& registers) {
    const std::string margin(port.size() + 2, ' ');
    // Every column as wide as the widest name and a space, at least "(*) ".
    const size_t width = std::max<size_t>(4, std::to_string(8 * registers.size()).size() + 2);
    std::string text;
    // Tests before decrementing, so the unsigned index stops at 0 and an empty chain gives empty
    // text.
    for (size_t r = registers.size(); r-- > 0;) {
        std::string names = r + 1 == registers.size() ? port + "  " : margin;
        std::string lamps = margin;
        for (int bit = 7; bit >= 0; --bit) {
            // Bit 0 of register 1 is 8 * 1 + 0 + 1, so Q9.
            std::string name = "Q" + std::to_string(8 * r + static_cast<size_t>(bit) + 1);
            names += name;
            lamps += ((registers[r] >> bit) & 1u) ? "(*)" : "( )";
            // The last column gets no padding, which keeps blanks off the line ends.
            if (bit > 0) {
                names += std::string(width - name.size(), ' ');
                lamps += std::string(width - 3, ' ');
            }
        }
        text += names + "\n" + lamps + "\n";
    }
    return text;
}

std::string ShortCall(const std::string& call) {
    size_t open = call.find('(');
    if (open == std::string::npos) return call;
    size_t close = call.find(')', open);
    // Without a closing parenthesis, everything after the opening one is taken.
    std::string inside =
        call.substr(open + 1, close == std::string::npos ? close : close - open - 1);
    return inside.empty() ? call.substr(0, open) : inside;
}

std::string Trace(const std::vector<sim::LineEvent>& events) {
    std::string text = "step  line change     DTR RTS break  Q8..Q1\n";
    char row[96];
    int step = 0;
    for (const sim::LineEvent& event : events) {
        snprintf(row, sizeof row, "%4d  %-14s   %d   %d    %d    %s\n", ++step,
                 ShortCall(event.call).c_str(), event.lines.dtr, event.lines.rts, event.lines.brk,
                 Bits8(event.outputs).c_str());
        text += row;
    }
    return text;
}

}  // namespace board_text
