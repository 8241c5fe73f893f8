/*
 * Carries out one command over outputs and returns the tool's exit status. Run settles which port
 * is meant, then hands over to OnePort, or to EveryPort for a status that names no port while the
 * config has some. For each port through_server::Find comes first: its answer decides between the
 * server's word of the port and the tool's own state file. Either way the result gathers in one
 * Shown, which Print turns into text or JSON.
 */
#include "outputs_run.h"

#include "exit_status.h"
#include "outputs_view.h"
#include "own_port.h"
#include "served_port.h"
#include "through_server.h"
#include "tool_build.h"
#include "tool_port.h"
#include "tool_state.h"

namespace outputs_run {
namespace {

using cli::Command;
using kavril::Word;
using outputs_view::Shown;

// These four change some bits and leave the others, so the word to send is built from the one
// before. A VALUE and all-off bring a whole word and can go out without knowing it.
bool NeedsWord(Command command) {
    return command == Command::kOn || command == Command::kOff || command == Command::kToggle ||
           command == Command::kPulse;
}

// What the command asks of the port's word (a pulse: its on). `outputs`: the ones it names.
kavril::Change ChangeOf(const cli::Options& options, const Word& outputs) {
    // With `whole` false, only the bits in set, clear or flip change: `on 1 3` puts 0x05 in set,
    // and the other bits stay as the last word has them. Status never gets this far, as both
    // callers return before it.
    kavril::Change change;
    change.whole = false;
    switch (options.command) {
    case Command::kOn:
    case Command::kPulse: change.set = outputs; break;
    case Command::kOff: change.clear = outputs; break;
    case Command::kToggle: change.flip = outputs; break;
    case Command::kAllOff: return kavril::Change::Whole(Word());
    case Command::kValue: return kavril::Change::Whole(options.values.at(0).word);
    case Command::kStatus: break;
    }
    return change;
}

// A port wider than the tool's own file keeps, with no server: its word is never known here,
// and a command's word goes out only through one that serves it.
int TooWideToKeep(const cli::ToolPort& port, Command command) {
    const std::string bits = std::to_string(port.rules.bits);
    // A port from the config is served by its name; a bare device has to carry its width, as
    // device:bits.
    const std::string serve = port.named ? port.name : port.device + ":" + bits;
    const std::string why = NeedsWord(command) ? "its word is not known, so switching one output "
                                                 "would guess the others"
                                               : std::string(cli::CommandName(command)) +
                                                     " goes through a kavril serve here";
    return cli::NotTransmitted(port.name + ": " + why + " (the tool keeps words of up to " +
                               std::to_string(tool_state::kMostBits) + " bits, this port has " +
                               bits + "). Serve it (kavril serve --port " + serve +
                               ") and the tool goes through the server; or send whole words: "
                               "kavril -p " +
                               port.name + " -n " + bits + " 0x00");
}

// The flush matters for a pulse: its on state is printed before the wait, and into a pipe it would
// otherwise sit in the buffer until later.
void Print(FILE* out, const cli::Options& options, const cli::ToolPort& port, const Shown& shown) {
    if (options.json) {
        fprintf(out, "%s\n", outputs_view::Json(port, shown).dump().c_str());
    } else {
        fputs(outputs_view::Text(port, shown).c_str(), out);
    }
    fflush(out);
}

// The command's OUTPUTs as bits, and the last one's bit (a pulse's one); false with the usage
// error.
bool OutputsOf(const cli::Options& options, const cli::ToolPort& port, Word* outputs, int* bit,
               std::string* error) {
    // Bits are ORed together, so naming an output twice counts once: `toggle 1 1` flips Q1 a
    // single time. With no OUTPUTs both results stay as the caller set them.
    for (const std::string& output : options.outputs) {
        if (!outputs_view::BitOf(port, output, bit, error)) return false;
        *outputs |= Word::Bit(*bit);
    }
    return true;
}

// Through the server that serves the port; *shown holds what it showed of the port.
int Through(const cli::Options& options, const served_port::Served& served,
            const cli::ToolPort& port, const Word& outputs, int bit, Shown* shown) {
    // ShowServed has already filled *shown, so a status has nothing more to ask.
    if (options.command == Command::kStatus) return cli::kTransmitted;
    if (NeedsWord(options.command) && !shown->known) {
        return cli::NotTransmitted(outputs_view::NotKnown(port, shown->keeper));
    }
    if (options.command == Command::kPulse) {
        return through_server::Pulse(served, port, bit, options.pulseMs, shown);
    }
    return through_server::Change(served, port, ChangeOf(options, outputs), shown);
}

// The tool itself, the port's word in its state file. A pulse prints as it goes.
int Itself(const cli::Options& options, const cli::ToolPort& port, const Word& outputs, int bit,
           FILE* out, Shown* shown) {
    // Status passes on a port this wide, since it sends nothing and outputs_view::Text has its own
    // line for that case.
    if (port.rules.bits > tool_state::kMostBits && options.command != Command::kStatus) {
        return TooWideToKeep(port, options.command);
    }
    // The build's checks see the port's bits, and --bitbang only as given (not a config port's
    // driver), as a command's always have.
    cli::Options sized = options;
    sized.bits = port.rules.bits;
    std::string error;
    if (!tool_build::Prepare(sized, &error)) return cli::UsageError(error);
    switch (options.command) {
    case Command::kStatus: return own_port::Status(port, shown);
    case Command::kPulse:
        // A pulse reports twice, after its on and after its off. With --json the first is skipped,
        // so that a finished pulse prints one object and not two.
        return own_port::Pulse(port, bit, options.pulseMs, [&](const Shown& now, bool last) {
            if (last || !options.json) Print(out, options, port, now);
        });
    default: return own_port::Change(port, ChangeOf(options, outputs), shown);
    }
}

// `port` is a copy because the server's width may replace its bits below.
int OnePort(const cli::Options& options, cli::ToolPort port, const config::Config& settings,
            FILE* out) {
    served_port::Served served;
    std::string error;
    const served_port::Found found = through_server::Find(port, settings, &served, &error);
    // A failed search ends the command; it does not fall back to sending from here.
    if (found == served_port::Found::kFailed) return cli::NotTransmitted(port.name + ": " + error);
    const bool through = found == served_port::Found::kServed;
    // Must come before OutputsOf, which checks numbers against these bits: on a port taken as 8
    // bits but served with 16, output 12 is valid only after this line.
    if (through) port.rules.bits = served.status.value("bits", port.rules.bits);

    Word outputs;
    int bit = 0;
    if (!OutputsOf(options, port, &outputs, &bit, &error)) return cli::UsageError(error);
    Shown shown;
    // Outputs count from 1 here, so that 0 can mean no pulse: bit 0 is stored as 1.
    shown.pulseOutput = options.command == Command::kPulse ? bit + 1 : 0;
    shown.pulseMs = options.pulseMs;
    // Through reads `known` and `keeper`, so they have to be filled before it runs.
    if (through) through_server::ShowServed(served, &shown);
    const int status = through ? Through(options, served, port, outputs, bit, &shown)
                               : Itself(options, port, outputs, bit, out, &shown);
    // The tool's own pulse has printed through its callback and left this Shown untouched;
    // printing it again would show an unknown word.
    const bool printed = !through && options.command == Command::kPulse;
    // A call that failed is printed too, for its report and reason. A refusal before any call
    // prints no state.
    if (!printed && (status == cli::kTransmitted || shown.called)) {
        Print(out, options, port, shown);
    }
    return status;
}

// status without -p: every port of the config, one object for them all.
int EveryPort(const cli::Options& options, const config::Config& settings, FILE* out) {
    nlohmann::json ports = nlohmann::json::array();
    // One failing port does not stop the others; its status is kept, and a later success does not
    // reset it.
    int status = cli::kTransmitted;
    for (const config::Port& each : settings.ports) {
        const cli::ToolPort port = cli::ResolvePort(options, each.name, settings);
        Shown shown;
        served_port::Served served;
        std::string error;
        // `continue` inside this switch moves on to the next port, leaving the failed one out of
        // the output; `break` goes on to the printing below.
        switch (through_server::Find(port, settings, &served, &error)) {
        case served_port::Found::kFailed:
            status = cli::NotTransmitted(port.name + ": " + error);
            continue;
        case served_port::Found::kServed: through_server::ShowServed(served, &shown); break;
        case served_port::Found::kNotServed:
            if (own_port::Status(port, &shown) != cli::kTransmitted) {
                status = cli::kNotTransmitted;
                continue;
            }
            break;
        }
        if (options.json) {
            ports.push_back(outputs_view::Json(port, shown));
        } else {
            Print(out, options, port, shown);
        }
    }
    if (options.json) fprintf(out, "%s\n", nlohmann::json{{"ports", ports}}.dump().c_str());
    return status;
}

}  // namespace

int Run(const cli::Options& options, const config::Config& settings, FILE* out) {
    if (options.command == Command::kStatus && options.port.empty() && !settings.ports.empty()) {
        return EveryPort(options, settings, out);
    }
    std::string typed = options.port;
    std::string error;
    if (typed.empty() && !tool_build::DefaultPort(&typed, &error)) return cli::UsageError(error);
    const cli::ToolPort port = cli::ResolvePort(options, typed, settings);
    if (options.command == Command::kValue) {
        // The width can only be checked now that the port is resolved: 0x1FF needs 9 bits and is
        // refused on a port of 8.
        error = cli::WidthError(options.values.at(0), port.rules.bits);
        if (!error.empty()) return cli::UsageError(error);
    }
    return OnePort(options, port, settings, out);
}

}  // namespace outputs_run
