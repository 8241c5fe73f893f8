// What each port is sent when the server starts (its `startup`): nothing, as the panel does;
// the word saved before ("restore": the word at rest, with no pulse on); or a fixed safe word.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "call_queue.h"
#include "pulses.h"
#include "serve_options.h"

namespace serve {

// Makes the calls in turn through `pulses`, waiting for each; `log` hears what became of each.
// `initial` is what the state file said of each port; `off(port)` gives the outputs that stay
// off whatever the start-up word says (past their longest on-time).
void SendStartupWords(const std::vector<config::Port>& ports, const std::vector<PortStatus>& initial,
                      Pulses& pulses, const std::function<Word(size_t port)>& off,
                      const std::function<void(const std::string&)>& log);

}  // namespace serve
