/*
 * Draws a simulated call as one SVG picture: the port lines and eight outputs as waves over a
 * shared time axis, with edge marks above, call names below and final lamps at the right. Render
 * sets the size and joins the parts. Levels turns the events into one signal's levels, from which
 * the waves, lamps and edge marks are drawn, and EdgeX and RowTop place everything on the same
 * grid.
 */
#include "timing_svg.h"

#include "board_text.h"

namespace timing_svg {
namespace {

const int kLeft = 150;   // signal names
const int kColumn = 24;  // one line primitive
const int kTop = 60;     // title and edge labels above
const int kRow = 30;
const int kGap = 14;         // between the port lines and the outputs
const int kNames = 100;      // call names below, written upwards
const int kLampColumn = 44;  // the outputs' final state at the right

// One row of the diagram. `level` reads the row's state from the port lines or from the outputs'
// bits and ignores the other argument; `output` adds the lit shading and the lamp.
struct Signal {
    const char* name;
    const char* role;
    const char* colour;
    bool output;
    bool (*level)(const sim::Lines&, uint32_t outputs);
};

bool Dtr(const sim::Lines& l, uint32_t) {
    return l.dtr;
}
bool Rts(const sim::Lines& l, uint32_t) {
    return l.rts;
}
bool Break(const sim::Lines& l, uint32_t) {
    return l.brk;
}
// The bit is a template argument so that each output has its own plain function, which fits the
// `level` pointer. Bit counts from 0, names from 1: Q8 is Q<7>.
template <int Bit>
bool Q(const sim::Lines&, uint32_t outputs) {
    return ((outputs >> Bit) & 1u) != 0;
}

// The order is relied on elsewhere: EdgeMarks takes the clock from index 1 and the strobe from
// index 2, RowTop puts the gap before index 3, and Render counts 11 rows. A row added or moved
// here needs those changed too.
const Signal kSignals[] = {
    {"DTR", "data", "#1f5fa8", false, Dtr},
    {"RTS", "clock", "#c0392b", false, Rts},
    {"TXD break", "strobe", "#1e8449", false, Break},
    {"Q8", "", "#9a6b00", true, Q<7>},
    {"Q7", "", "#9a6b00", true, Q<6>},
    {"Q6", "", "#9a6b00", true, Q<5>},
    {"Q5", "", "#9a6b00", true, Q<4>},
    {"Q4", "", "#9a6b00", true, Q<3>},
    {"Q3", "", "#9a6b00", true, Q<2>},
    {"Q2", "", "#9a6b00", true, Q<1>},
    {"Q1", "", "#9a6b00", true, Q<0>},
};

// Works on one character at a time, so the & of an entity just written is not escaped again.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string Num(int v) {
    return std::to_string(v);
}

// Index 2 starts at 60 + 60 = 120 and index 3 at 60 + 90 + 14 = 164. An index one past the last
// row gives the bottom of the rows.
int RowTop(int index) {
    return kTop + index * kRow + (index >= 3 ? kGap : 0);
}

int EdgeX(size_t step) {
    return kLeft + static_cast<int>(step) * kColumn;
}

// The levels of one signal: idle and dark before the call, then after each line primitive.
std::vector<bool> Levels(const Timing& timing, const Signal& signal) {
    // The starting level makes the list one longer than the events and never empty. Entry i is the
    // level after event i, counted from 1, and is drawn from EdgeX(i) to EdgeX(i + 1).
    std::vector<bool> levels{signal.level(sim::Lines(), 0)};
    for (const sim::LineEvent& event : timing.events)
        levels.push_back(signal.level(event.lines, event.outputs));
    return levels;
}

std::string Wave(const std::vector<bool>& levels, const Signal& signal, int top) {
    // SVG's y grows downwards, so the high level has the smaller number: a row at 60 has its high
    // at 66 and its low at 82.
    int high = top + 6;
    int low = top + kRow - 8;
    auto y = [&](bool level) { return level ? high : low; };
    std::string svg;
    if (signal.output) {
        // Shades each run of equal lit levels as one rectangle. For levels 0 0 1 1 1 0 the run is
        // i = 2 to end = 5: x = 150 + 48 = 198, width 72.
        for (size_t i = 0; i < levels.size();) {
            size_t end = i;
            while (end < levels.size() && levels[end] == levels[i]) ++end;
            if (levels[i]) {
                svg += "  <rect x=\"" + Num(EdgeX(i)) + "\" y=\"" + Num(high) + "\" width=\"" +
                       Num(EdgeX(end) - EdgeX(i)) + "\" height=\"" + Num(low - high) +
                       "\" fill=\"#fde9b0\"/>\n";
            }
            i = end;
        }
    }
    // Reads levels[0] and levels.back(), so `levels` must hold at least one entry.
    std::string points = Num(EdgeX(0)) + "," + Num(y(levels[0]));
    for (size_t i = 1; i < levels.size(); ++i) {
        if (levels[i] == levels[i - 1]) continue;
        // Two points at the same x, the old level and then the new, make the edge vertical.
        points += " " + Num(EdgeX(i)) + "," + Num(y(levels[i - 1]));
        points += " " + Num(EdgeX(i)) + "," + Num(y(levels[i]));
    }
    // Carries the last level on for one column, so that the state after the final event can be
    // seen.
    points += " " + Num(EdgeX(levels.size())) + "," + Num(y(levels.back()));
    svg += "  <polyline points=\"" + points + "\" fill=\"none\" stroke=\"" + signal.colour +
           "\" stroke-width=\"2\"/>\n";
    return svg;
}

std::string Label(const Signal& signal, int top) {
    int base = top + kRow / 2 + 4;
    std::string svg = "  <text x=\"8\" y=\"" + Num(base) + "\" font-weight=\"bold\" fill=\"" +
                      signal.colour + "\">" + Escape(signal.name) + "</text>\n";
    if (*signal.role) {
        svg += "  <text x=\"" + Num(kLeft - 8) + "\" y=\"" + Num(base) +
               "\" text-anchor=\"end\" fill=\"#555\">" + signal.role + "</text>\n";
    }
    return svg;
}

// Where the register takes a bit (the clock rises) and where it shows them (the strobe): a
// dashed line down through the rows and its label above.
std::string EdgeMarks(const Timing& timing, int rowsBottom) {
    const size_t steps = timing.events.size();
    std::string svg;
    std::vector<bool> clock = Levels(timing, kSignals[1]);
    std::vector<bool> strobe = Levels(timing, kSignals[2]);
    int clocked = 0;
    // Starts at 1 because an edge is found by comparing a step with the one before it.
    for (size_t i = 1; i <= steps; ++i) {
        bool rise = clock[i] && !clock[i - 1];
        bool latch = strobe[i] && !strobe[i - 1];
        if (!rise && !latch) continue;
        std::string label = "strobe";
        if (rise) {
            // Bits go out most significant first: with 8 bits the first clock is b7 and the eighth
            // b0. Numbers wrap at 32, so 40 bits also start at b7 (39 % 32). Adding 32 keeps a
            // clock beyond the bits from going negative: -1 becomes 31.
            int position = ((timing.bits - 1 - clocked++) % 32 + 32) % 32;
            label = "b" + Num(position);
        }
        svg += "  <line x1=\"" + Num(EdgeX(i)) + "\" y1=\"" + Num(kTop - 6) + "\" x2=\"" +
               Num(EdgeX(i)) + "\" y2=\"" + Num(rowsBottom) + "\" stroke=\"" +
               (rise ? "#bbb" : "#1e8449") + "\" stroke-dasharray=\"3,3\"/>\n";
        // The strobe follows the last clock at once: its label goes to the right of its line.
        svg += "  <text x=\"" + Num(EdgeX(i) + (rise ? 0 : 3)) + "\" y=\"" + Num(kTop - 10) +
               "\" text-anchor=\"" + (rise ? "middle" : "start") + "\" fill=\"#555\">" + label +
               "</text>\n";
    }
    return svg;
}

// Each signal's name, wave and, for an output, its lamp at the right.
std::string Rows(const Timing& timing, int right) {
    std::string svg;
    for (size_t s = 0; s < sizeof kSignals / sizeof kSignals[0]; ++s) {
        const Signal& signal = kSignals[s];
        int top = RowTop(static_cast<int>(s));
        std::vector<bool> levels = Levels(timing, signal);
        svg += Label(signal, top);
        svg += Wave(levels, signal, top);
        if (signal.output) {
            svg += "  <circle cx=\"" + Num(right + kLampColumn / 2) + "\" cy=\"" +
                   Num(top + kRow / 2 - 1) + "\" r=\"8\" fill=\"" +
                   (levels.back() ? "#f5a623" : "#fff") + "\" stroke=\"#555\"/>\n";
        }
    }
    return svg;
}

// The line primitives' names below the rows, written upwards.
std::string CallNames(const Timing& timing, int rowsBottom) {
    std::string svg;
    for (size_t i = 1; i <= timing.events.size(); ++i) {
        // Centres the name in the column that follows its edge. The text is turned about its own
        // end point, so it ends just under the rows and a longer name reaches further down, into
        // the kNames space.
        int x = EdgeX(i) + kColumn / 2 + 4;
        int y = rowsBottom + 8;
        svg += "  <text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" transform=\"rotate(-90 " +
               Num(x) + " " + Num(y) +
               ")\" text-anchor=\"end\" font-family=\"monospace\" font-size=\"10\">" +
               Escape(board_text::ShortCall(timing.events[i - 1].call)) + "</text>\n";
    }
    return svg;
}

}  // namespace

std::string Render(const Timing& timing) {
    // One column past the last event, where the waves end: 18 events give 150 + 19 * 24 = 606.
    const int right = EdgeX(timing.events.size() + 1);
    const int width = right + kLampColumn;
    const int rowsBottom = RowTop(11);
    const int height = rowsBottom + kNames;

    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(width) +
                      "\" height=\"" + Num(height) + "\" viewBox=\"0 0 " + Num(width) + " " +
                      Num(height) +
                      "\" font-family=\"Helvetica, Arial, sans-serif\" font-size=\"12\">\n";
    svg += "  <rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
    svg += "  <text x=\"8\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" +
           Escape(timing.title) + "</text>\n";
    // Later elements are painted over earlier ones, so the edge marks come before the rows to keep
    // the dashed lines behind the waves.
    svg += EdgeMarks(timing, rowsBottom);
    svg += Rows(timing, right);
    svg += CallNames(timing, rowsBottom);
    svg += "</svg>\n";
    return svg;
}

}  // namespace timing_svg
