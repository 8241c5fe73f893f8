// Interlocks: groups of outputs of which at most one may be on, such as a blind motor's up and
// down. A word that breaks one never reaches the register.
#pragma once
#include <string>
#include <vector>

#include "word.h"

namespace kavril {

struct Interlock {
    Word members;
    std::string name;  // as the config names its outputs: "up, down"
};

// The first group of which `word` has more than one output on; null when it breaks none.
const Interlock* BrokenInterlock(const Word& word, const std::vector<Interlock>& interlocks);

// `word` with every group it breaks switched off whole; each such group's name in *mended.
Word Mended(const Word& word, const std::vector<Interlock>& interlocks,
            std::vector<std::string>* mended);

// What a person reads of a broken group: "interlock up, down".
std::string RuleText(const Interlock& interlock);

// A group's name from the port's names for its outputs ("up, down"), Q and the number for an
// output without one ("Q5").
std::string GroupName(const std::vector<std::string>& outputs, const Word& members);

}  // namespace kavril
