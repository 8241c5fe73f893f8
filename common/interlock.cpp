/*
 * Judges words against interlock groups by masking out each group's outputs and testing whether
 * two or more bits are left.
 */
#include "interlock.h"

namespace kavril {
namespace {

// More than one bit: what is left without the highest is not nothing.
bool TwoOrMore(const Word& bits) {
    // For 0110 the highest bit goes and 0010 is left, so true; a zero word has width 0 and Bit(-1)
    // is empty, so false.
    return !bits.Without(Word::Bit(bits.Width() - 1)).IsZero();
}

}  // namespace

const Interlock* BrokenInterlock(const Word& word, const std::vector<Interlock>& interlocks) {
    for (const Interlock& interlock : interlocks) {
        if (TwoOrMore(word & interlock.members)) return &interlock;
    }
    return nullptr;
}

Word Mended(const Word& word, const std::vector<Interlock>& interlocks,
            std::vector<std::string>* mended) {
    Word made = word;
    for (const Interlock& interlock : interlocks) {
        // Tests the word as given, not the one being made: with groups 1, 2 and 2, 3 and all three
        // on, both go off, where testing `made` would leave 3 on.
        if (!TwoOrMore(word & interlock.members)) continue;
        made = made.Without(interlock.members);
        if (mended != nullptr) mended->push_back(interlock.name);
    }
    return made;
}

std::string GroupName(const std::vector<std::string>& outputs, const Word& members) {
    std::string name;
    for (int bit = 0; bit < members.Width(); ++bit) {
        if (!members.Test(bit)) continue;
        const bool named = bit < static_cast<int>(outputs.size());
        name += (name.empty() ? "" : ", ") + (named ? outputs[bit] : "Q" + std::to_string(bit + 1));
    }
    return name;
}

std::string RuleText(const Interlock& interlock) {
    return "interlock " + interlock.name;
}

}  // namespace kavril
