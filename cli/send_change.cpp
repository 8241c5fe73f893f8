#include "send_change.h"

#include <chrono>
#include <thread>

#include "exit_status.h"

namespace cli {
namespace {

void Wait(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// What is still to wait before switching on `on`: the delay since the last change of each
// other output of its groups, where an earlier run made it.
int64_t StillToWait(const kavril::Word& on, const kavril::PortRules& rules,
                    const SinceChange& since) {
    if (!since || on.IsZero()) return 0;
    int64_t wait = 0;
    for (const kavril::Interlock& group : rules.interlocks) {
        if ((group.members & on).IsZero()) continue;
        const kavril::Word others = group.members.Without(on);
        for (int bit = 0; bit < others.Width(); ++bit) {
            if (!others.Test(bit)) continue;
            // The file's times are to the millisecond, cut: one more makes up for both cuts.
            const int64_t ago = since(bit);
            const int64_t left = rules.interlockDelayMs - ago + 1;
            if (ago >= 0 && left > wait) wait = left;
        }
    }
    return wait;
}

}  // namespace

int Refusal(const ChangeSent& sent, const std::string& port,
            const std::vector<std::string>& outputs) {
    if (sent.result == ChangeSent::kRefused) {
        return UsageError(port + ": refused by its " + sent.rule +
                          ": at most one of them may be on at once; nothing was sent");
    }
    return NotTransmitted(port + ": " + kavril::GroupName(outputs, sent.limited) +
                          " has a longest on-time (max_on), which only a kavril serve that holds "
                          "the port can keep; nothing was sent. Serve the port (the "
                          "kavril-serve service, or kavril serve --port " + port +
                          ") and the tool goes through it");
}

kavril::LastWord Last(const kavril::Word* word) {
    kavril::LastWord last;
    last.known = word != nullptr;
    if (word != nullptr) last.word = *word;
    return last;
}

ChangeSent SendChange(const kavril::Change& change, const kavril::LastWord& last,
                      const kavril::PortRules& rules, const SendWire& send,
                      const SinceChange& since) {
    ChangeSent sent;
    sent.now = last.word;
    const kavril::Plan plan = kavril::PlanChange(change, last, rules);
    if (!plan.refused.empty()) {
        sent.result = ChangeSent::kRefused;
        sent.rule = plan.refused;
        return sent;
    }
    const kavril::Word after = plan.words.back().meant;
    const kavril::Word before = last.known ? last.word : kavril::Word();
    sent.limited = (after & rules.limited).Without(last.known && last.certain ? before : 0);
    if (!sent.limited.IsZero()) {
        sent.result = ChangeSent::kNeedsServer;
        return sent;
    }
    for (size_t i = 0; i < plan.words.size(); ++i) {
        const kavril::Outgoing& each = plan.words[i];
        int64_t wait = each.waitMs;
        // With no word of its own to switch the group off first, an earlier run may have
        // switched the others off only just now.
        if (plan.words.size() == 1) wait = StillToWait(plan.interlockedOn, rules, since);
        Wait(wait);
        if (!send(each.wire)) {
            sent.result = ChangeSent::kFailed;
            return sent;
        }
        sent.anySent = true;
        sent.now = each.meant;
    }
    return sent;
}

}  // namespace cli
