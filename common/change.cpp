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

Plan PlanChange(const Change& change, const LastWord& last, const PortRules& rules) {
    Plan plan;
    const Word after = WordAfter(change, last.known ? &last.word : nullptr, rules.bits);
    if (const Interlock* broken = BrokenInterlock(after, rules.interlocks)) {
        plan.refused = RuleText(*broken);
        return plan;
    }
    const Word before = last.known ? last.word : Word();
    Word breaking;  // the groups to switch off first
    for (const Interlock& group : rules.interlocks) {
        const Word on = after & group.members;
        if (on.IsZero()) continue;
        plan.interlockedOn |= on.Without(before);
        const bool othersMayBeOn = !last.known || !last.certain ||
                                   !(before & group.members).Without(on).IsZero();
        if (othersMayBeOn) breaking |= group.members;
    }
    if (!breaking.IsZero()) {
        // Meanwhile only what stays on stays on: what the change switches off goes off with the
        // group, what it switches on waits for the last word. Nothing known of the outputs:
        // the change's word is taken for them.
        const Word base =
            (last.known ? last.word & after : after).Without(breaking) & Word::Ones(rules.bits);
        const Word first = Mended(base, rules.interlocks, nullptr);
        plan.words.push_back(Outgoing{first, WireWord(first, rules), 0});
        plan.words.push_back(Outgoing{after, WireWord(after, rules), rules.interlockDelayMs});
        return plan;
    }
    plan.words.push_back(Outgoing{after, WireWord(after, rules), 0});
    return plan;
}


}  // namespace kavril
