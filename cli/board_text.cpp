#include "board_text.h"

#include <stdio.h>

namespace board_text {
namespace {

std::string Bits8(uint32_t outputs) {
    std::string bits;
    for (int q = 7; q >= 0; --q) bits += ((outputs >> q) & 1u) ? '1' : '0';
    return bits;
}

}  // namespace

std::string Lamps(const std::string& port, uint8_t outputs) {
    std::string margin(port.size() + 2, ' ');
    std::string names = port + "  ";
    std::string lamps = margin;
    for (int q = 8; q >= 1; --q) {
        names += "Q" + std::to_string(q) + (q > 1 ? "  " : "");
        lamps += ((outputs >> (q - 1)) & 1u) ? "(*)" : "( )";
        if (q > 1) lamps += ' ';
    }
    return names + "\n" + lamps + "\n";
}

std::string ShortCall(const std::string& call) {
    size_t open = call.find('(');
    if (open == std::string::npos) return call;
    size_t close = call.find(')', open);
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
