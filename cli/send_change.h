// The one way the tool's own sends go from a change to the wire: the plan kavril::PlanChange
// makes of the change (refused when its word breaks an interlock; else its words, the group off
// first where one of it is switched on), each word handed to the path's way of sending one until
// one does not go out. So no path applies active-low, makes a word of its own or gets around a
// rule; a path through a kavril serve sends the change itself, and the server does the same.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "change.h"

namespace cli {

// Sends one word as the wire carries it; false when it did not go out.
using SendWire = std::function<bool(const kavril::Word& wire)>;

// How long ago output `bit` last changed, in milliseconds, as the tool's state file remembers
// it (an earlier run's change); -1 when it does not know.
using SinceChange = std::function<int64_t(int bit)>;

struct ChangeSent {
    enum Result { kSent, kRefused, kNeedsServer, kFailed };
    Result result = kSent;
    std::string rule;   // kRefused: the rule the change's word breaks; nothing was sent
    kavril::Word limited;  // kNeedsServer: outputs it switches on that have a longest on-time
    kavril::Word now;   // the port's word after the last word that went out, as meant
    bool anySent = false;
};

// `last`: the port's word before, as the tool knows it. A change that switches on an output
// with a longest on-time is not sent (kNeedsServer): nothing here could switch it off in time.
// Before the word that switches on an output of a group, the group's delay is waited out since
// the others' last change, this run's or an earlier one's (`since`, may be empty).
ChangeSent SendChange(const kavril::Change& change, const kavril::LastWord& last,
                      const kavril::PortRules& rules, const SendWire& send,
                      const SinceChange& since = nullptr);

// The port's last word for a plan: known or not, and certain.
kavril::LastWord Last(const kavril::Word* word);

// A change that was not sent for a rule, told on standard error: the tool's exit status
// (kUsageError for an interlock, kNotTransmitted for a longest on-time); `port` as the user
// named it, `outputs` the names of its Q1, Q2, ...
int Refusal(const ChangeSent& sent, const std::string& port,
            const std::vector<std::string>& outputs);

}  // namespace cli
