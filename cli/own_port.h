// A port no kavril serve serves: the tool sends to it itself and keeps its word in its own
// state file (tool_state.h). A change reads the word, sends and records the new one under the
// file's lock, so that two tools at once take turns and neither loses the other's change.
// Native and simulated builds only.
#pragma once
#include <functional>
#include <string>

#include "change.h"
#include "options.h"
#include "tool_port.h"

namespace outputs_view {
struct Shown;
}

namespace own_port {

// status: the port's word as the file has it, and the report that sent it.
int Status(const cli::ToolPort& port, outputs_view::Shown* shown);

// One change of the word in the file, sent through cli::SendChange and recorded. A change of
// single outputs is refused, with nothing sent, while the word is not known. Returns the
// tool's exit status.
int Change(const cli::ToolPort& port, const kavril::Change& change, outputs_view::Shown* shown);

// Shows the port after a pulse's on (`last` false) and after its off.
using ShowPulse = std::function<void(const outputs_view::Shown& shown, bool last)>;

// pulse: output `bit` on, a wait of `ms`, off again, the others' changes in between kept.
// SIGINT, SIGTERM or SIGHUP cut the wait short, and the output goes off all the same (exit
// status 128 plus the signal).
int Pulse(const cli::ToolPort& port, int bit, int ms, const ShowPulse& show);

// After main sent VALUEs itself: the last word in the state file once all went out; a word no
// longer known once some did and which is not certain. `now`: the port's word after the last
// word that went out, as the user means it; `report`: setcom's, empty for a held port.
void Remember(const cli::Options& options, const cli::ToolPort& port, int status,
              const kavril::Word& now, const std::string& report);

}  // namespace own_port
