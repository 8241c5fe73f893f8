#include "startup.h"

namespace serve {

void SendStartupWords(const std::vector<config::Port>& ports, const std::vector<PortStatus>& initial,
                      Pulses& pulses, const std::function<Word(size_t port)>& off,
                      const std::function<void(const std::string&)>& log) {
    for (size_t i = 0; i < ports.size(); ++i) {
        const config::Port& port = ports[i];
        if (port.startup.empty() || port.startup == "none") continue;
        Change change;
        change.whole = true;
        if (port.startup == "restore") {
            if (!initial[i].known) {
                log("kavril serve: " + port.name +
                    ": no word saved to restore; nothing sent at start");
                continue;
            }
            change.word = initial[i].word;
        } else {
            change.word = port.startupWord;
        }
        const Word kept = change.word & off(i);
        if (!kept.IsZero()) {
            change.word = change.word.Without(kept);
            log("kavril serve: " + port.name + ": the start-up word is sent as " +
                change.word.Hex(port.bits, 2) + ", with the outputs past their max_on (" +
                kept.Hex(port.bits, 2) + ") off");
        }
        const Outcome outcome = pulses.Change(i, change, "startup");
        if (!outcome.called) return;
        if (!outcome.refused.empty()) {
            log("kavril serve: " + port.name + ": the start-up word " +
                change.word.Hex(port.bits, 2) + " breaks the " + outcome.refused +
                " rule; nothing sent at start (fix startup in the config)");
        } else if (!outcome.result.transmitted) {
            log("kavril serve: " + port.name +
                ": the start-up word did not go out: " + outcome.result.reason);
        }
    }
}

}  // namespace serve
