// From what a person asks of a port to the words that go out on its wire. Every way of sending,
// the tool's and the server's, goes through WordsOut, so a rule about what may reach the
// register (what active-low means) holds however the change came.
#pragma once
#include <vector>

#include "word.h"

namespace kavril {

// What a change asks of a port: a whole word, or outputs to set, clear and flip in its last word.
struct Change {
    bool whole = true;
    Word word;
    Word set;
    Word clear;
    Word flip;

    static Change Whole(const Word& word);
};

// What the port's wiring makes of a word.
struct PortRules {
    int bits = 8;
    Word activeLow;  // bit i set: Q(i+1) is on when its input is low
};

// One word on its way out: as the user means it, and as the wire carries it.
struct Outgoing {
    Word meant;
    Word wire;
};

// The word a change makes of the port's last word (null: not known, taken as all off), cut to
// the port's bits.
Word WordAfter(const Change& change, const Word* last, int bits);

// The words that carry `change` out, in order: what the port holds after the last of them is
// its new word.
std::vector<Outgoing> WordsOut(const Change& change, const Word* last, const PortRules& rules);

// What the wire carries for a word as the user means it: the active-low outputs inverted.
Word WireWord(const Word& meant, const PortRules& rules);

}  // namespace kavril
