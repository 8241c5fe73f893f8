#include "startup.h"

namespace serve {

void SendStartupWords(const std::vector<config::Port>& ports, const std::vector<PortStatus>& initial,
                      CallQueue& queue, const std::function<void(const std::string&)>& log) {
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
        const Outcome outcome = queue.Submit(i, change, "startup");
        if (!outcome.called) return;
        if (!outcome.result.transmitted) {
            log("kavril serve: " + port.name +
                ": the start-up word did not go out: " + outcome.result.reason);
        }
    }
}

}  // namespace serve
