#include "change.h"

namespace kavril {

Change Change::Whole(const Word& word) {
    Change change;
    change.word = word;
    return change;
}

Word WordAfter(const Change& change, const Word* last, int bits) {
    const Word made = change.whole
                          ? change.word
                          : ((last != nullptr ? *last : Word()) | change.set).Without(change.clear) ^
                                change.flip;
    return made & Word::Ones(bits);
}

Word WireWord(const Word& meant, const PortRules& rules) {
    return meant ^ (rules.activeLow & Word::Ones(rules.bits));
}

std::vector<Outgoing> WordsOut(const Change& change, const Word* last, const PortRules& rules) {
    const Word meant = WordAfter(change, last, rules.bits);
    return {Outgoing{meant, WireWord(meant, rules)}};
}

}  // namespace kavril
