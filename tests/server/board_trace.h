// What the simulated board's trace shows of its outputs, on its own clock: when one went on
// and off, the words it latched, and whether a group's rule held.
#pragma once
#include <stdint.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_board.h"

namespace server_test {

using BoardClock = std::chrono::steady_clock;

inline long Ms(BoardClock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Waits until `done` holds, up to `wait`.
template <class Done>
bool Within(std::chrono::milliseconds wait, Done done) {
    const auto until = BoardClock::now() + wait;
    while (!done()) {
        if (BoardClock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// When the board's output Q(bit+1) went on and then off again, on its own clock.
struct Lit {
    bool on = false, off = false;
    BoardClock::time_point from, to;
};

inline Lit LitOnBoard(const std::string& board, int bit) {
    Lit lit;
    uint32_t before = 0;
    for (const sim::LineEvent& event : sim::Trace(board)) {
        const bool was = (before >> bit) & 1u, is = (event.outputs >> bit) & 1u;
        if (!was && is && !lit.on) {
            lit.on = true;
            lit.from = event.at;
        } else if (was && !is && lit.on && !lit.off) {
            lit.off = true;
            lit.to = event.at;
        }
        before = event.outputs;
    }
    return lit;
}

// The words the board latched from its trace's event `from` on, in order.
inline std::vector<uint32_t> Latched(const std::string& board, size_t from) {
    const std::vector<sim::LineEvent>& trace = sim::Trace(board);
    std::vector<uint32_t> words;
    uint32_t before = from > 0 && from <= trace.size() ? trace[from - 1].outputs : 0;
    for (size_t i = from; i < trace.size(); ++i) {
        if (trace[i].outputs != before) words.push_back(trace[i].outputs);
        before = trace[i].outputs;
    }
    return words;
}

// Where the board broke the group of Q(a+1) and Q(b+1): both on in one latched word, or one
// on sooner than `delayMs` after the other went off. "" when it never did.
inline std::string GroupBroken(const std::string& board, int a, int b, int delayMs) {
    const std::vector<sim::LineEvent>& trace = sim::Trace(board);
    const int bits[2] = {a, b};
    std::optional<BoardClock::time_point> off[2];
    uint32_t before = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
        const uint32_t now = trace[i].outputs;
        if (((now >> a) & 1u) && ((now >> b) & 1u)) {
            return "event " + std::to_string(i) + ": both on (" + std::to_string(now) + ")";
        }
        for (int k = 0; k < 2; ++k) {
            const bool was = (before >> bits[k]) & 1u, is = (now >> bits[k]) & 1u;
            if (was && !is) off[k] = trace[i].at;
            const std::optional<BoardClock::time_point>& other = off[1 - k];
            if (!was && is && other && trace[i].at - *other < std::chrono::milliseconds(delayMs)) {
                return "event " + std::to_string(i) + ": Q" + std::to_string(bits[k] + 1) +
                       " on " + std::to_string(Ms(trace[i].at - *other)) + " ms after Q" +
                       std::to_string(bits[1 - k] + 1) + " went off";
            }
        }
        before = now;
    }
    return "";
}

}  // namespace server_test
