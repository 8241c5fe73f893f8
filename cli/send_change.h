// The one way the tool's own sends go from a change to the wire: the words kavril::WordsOut
// makes of the change, in order, each handed to the path's way of sending one word until one
// does not go out. So no path applies active-low or makes a word of its own; a path through a
// kavril serve sends the change itself, and the server does the same.
#pragma once
#include <functional>

#include "change.h"

namespace cli {

// Sends one word as the wire carries it; false when it did not go out.
using SendWire = std::function<bool(const kavril::Word& wire)>;

// `last`: the port's word before, null when not known. True when every word went out. *now is
// the port's word after the last word that went out, as the user means it; as it was when none
// did.
bool SendChange(const kavril::Change& change, const kavril::Word* last,
                const kavril::PortRules& rules, const SendWire& send, kavril::Word* now);

}  // namespace cli
