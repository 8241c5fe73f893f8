#include "send_change.h"

namespace cli {

bool SendChange(const kavril::Change& change, const kavril::Word* last,
                const kavril::PortRules& rules, const SendWire& send, kavril::Word* now) {
    for (const kavril::Outgoing& each : kavril::WordsOut(change, last, rules)) {
        if (!send(each.wire)) return false;
        *now = each.meant;
    }
    return true;
}

}  // namespace cli
