// From what a person asks of a port to the words that go out on its wire. Every way of sending,
// the tool's and the server's, goes through PlanChange, so a rule about what may reach the
// register (what active-low means, an interlock) holds however the change came.
#pragma once
#include <string>
#include <vector>

#include "interlock.h"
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

// What the port's wiring makes of a word, and what may never reach its register.
struct PortRules {
    int bits = 8;
    Word activeLow;  // bit i set: Q(i+1) is on when its input is low
    std::vector<Interlock> interlocks;
    int interlockDelayMs = 0;  // between a group's outputs going off and one of them on
    Word limited;  // outputs with a longest on-time: only a server can switch them off in time
};

// The port's last word as the sender knows it.
struct LastWord {
    bool known = false;   // false: nothing is known of the outputs
    bool certain = true;  // false: the outputs may differ from `word` (the port was lost since)
    Word word;
};

// One word on its way out: as the user means it, and as the wire carries it.
struct Outgoing {
    Word meant;
    Word wire;
    int waitMs = 0;  // after the word before it went out
};

// What a change becomes: the words to send in order, or the rule it breaks and nothing.
struct Plan {
    std::vector<Outgoing> words;
    std::string refused;  // the rule a refused change breaks ("interlock up, down"); empty: none
    Word interlockedOn;   // outputs of a group that the change switches on from off
};

// The change judged by the word it would make: refused when that word breaks an interlock;
// otherwise that word, first preceded, when it switches on an output of a group while another
// of the group is on or may be on, by the port's word with the whole group off (and the
// outputs the change switches off already off) and then the group's delay ("break before
// make"). No word of the plan has two outputs of a group on.
Plan PlanChange(const Change& change, const LastWord& last, const PortRules& rules);

// The word a change makes of the port's last word (null: not known, taken as all off), cut to
// the port's bits.
Word WordAfter(const Change& change, const Word* last, int bits);


// What the wire carries for a word as the user means it: the active-low outputs inverted.
Word WireWord(const Word& meant, const PortRules& rules);

}  // namespace kavril
