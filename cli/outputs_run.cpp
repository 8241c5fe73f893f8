#include "outputs_run.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <iostream>

#include "KAVRIL.h"
#include "change.h"
#include "exit_status.h"
#include "explain.h"
#include "kavril_failure.h"
#include "outputs_view.h"
#include "send_change.h"
#include "served_port.h"
#include "socket_path.h"
#include "tool_build.h"
#include "tool_state.h"
#include "word_run.h"

namespace outputs_run {
namespace {

using cli::Command;
using outputs_view::Shown;
using kavril::Word;

using cli::kNotTransmitted;
using cli::kTransmitted;

bool NeedsWord(Command command) {
    return command == Command::kOn || command == Command::kOff || command == Command::kToggle ||
           command == Command::kPulse;
}

// What the command asks of the port's word.
kavril::Change ChangeOf(Command command, const Word& bits, uint32_t value) {
    kavril::Change change;
    change.whole = false;
    switch (command) {
    case Command::kOn:
    case Command::kPulse: change.set = bits; break;
    case Command::kOff: change.clear = bits; break;
    case Command::kToggle: change.flip = bits; break;
    case Command::kAllOff: return kavril::Change::Whole(Word());
    case Command::kWord: return kavril::Change::Whole(value);
    case Command::kStatus: break;
    }
    return change;
}

int NotKnown(const cli::ToolPort& target, const std::string& keeper) {
    return cli::NotTransmitted(target.name +
                  ": its word is not known yet, so switching one output would guess the others "
                  "(the register cannot be read back; " +
                  keeper + "). Send a whole word first: kavril -p " + target.name + " 0x00");
}

// A port wider than the tool's own file keeps, with no server: its word is never known here,
// and a command's word goes out only through one that serves it.
int TooWideToKeep(const cli::ToolPort& target, Command command) {
    const std::string bits = std::to_string(target.rules.bits);
    const std::string serve = target.named ? target.name : target.device + ":" + bits;
    const std::string why = NeedsWord(command) ? "its word is not known, so switching one output "
                                                 "would guess the others"
                                               : std::string(cli::CommandName(command)) +
                                                     " goes through a kavril serve here";
    return cli::NotTransmitted(target.name + ": " + why + " (the tool keeps words of up to " +
                  std::to_string(tool_state::kMostBits) + " bits, this port has " + bits +
                  "). Serve it (kavril serve --port " + serve +
                  ") and the tool goes through the server; or send whole words: kavril -p " +
                  target.name + " -n " + bits + " 0x00");
}

void Print(FILE* out, const cli::Options& options, const cli::ToolPort& target, const Shown& shown) {
    if (options.json) {
        fprintf(out, "%s\n", outputs_view::Json(target, shown).dump().c_str());
    } else {
        fputs(outputs_view::Text(target, shown).c_str(), out);
    }
    fflush(out);
}

// --- Without a server: the tool sends itself, under the state file's lock.

// One setcom call of a word as the wire carries it, or one word through the bit-bang driver;
// false when it did not go out.
bool SendItself(const cli::ToolPort& target, const Word& wire, Shown* shown) {
    tool_build::Failure failure;
    if (target.bitbang) {
        const word_run::BitbangSent sent =
            word_run::SendBitbang(target.device, wire, target.rules.bits);
        shown->report = sent.report;
        failure = sent.failure;
    } else {
        const uint32_t word = wire.Low32();
        shown->report = setcom(target.device.c_str(), &word, target.rules.bits);
        failure = tool_build::FailureOf(shown->report.c_str());
    }
    shown->called = true;
    shown->transmitted = failure.reason == KAVRIL_FAILURE_NONE;
    shown->reason.clear();
    shown->hint.clear();
    if (!shown->transmitted) {
        shown->reason = cli::Explain(target.device, failure.reason, failure.error);
        shown->hint = kavril_reason_hint(failure.reason);
    }
    return shown->transmitted;
}

// The command's change of the word in the file: read, sent, recorded, all under the lock.
int ChangeItself(const cli::ToolPort& target, Command command, const Word& bits, uint32_t value,
                 Shown* shown) {
    tool_state::State state;
    shown->keeper = "state file " + state.Path();
    std::string error;
    if (!state.Open(&error)) return cli::NotTransmitted(target.name + ": " + error);
    Word old;
    shown->known = state.LastWord(target.name, target.rules.bits, &old);
    if (command == Command::kStatus) {
        shown->word = old;
        if (const kavril::SavedPort* saved = state.Saved(target.name)) {
            shown->report = shown->known ? saved->report : "";
            shown->transmitted = shown->known;
        }
        return kTransmitted;
    }
    if (NeedsWord(command) && !shown->known) return NotKnown(target, shown->keeper);
    Word now;
    if (!cli::SendChange(ChangeOf(command, bits, value), shown->known ? &old : nullptr,
                         target.rules,
                         [&](const Word& wire) { return SendItself(target, wire, shown); },
                         &now)) {
        return cli::NotTransmitted(shown->reason);
    }
    shown->known = true;
    shown->word = now;
    if (!state.Record(target.name, now, shown->report, &error)) {
        fprintf(stderr, "kavril: warning: %s: sent, but not recorded: %s\n",
                target.name.c_str(), error.c_str());
    }
    return kTransmitted;
}

// Waits `ms`, or less when SIGINT, SIGTERM or SIGHUP comes (they are blocked already): the
// signal, or 0 for none.
int WaitOrSignal(int ms) {
    sigset_t stop;
    sigemptyset(&stop);
    for (int each : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, each);
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
    }
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = (until.tv_sec - now.tv_sec) * 1000000000L + (until.tv_nsec - now.tv_nsec);
        if (left <= 0) return 0;
        const timespec wait{left / 1000000000L, left % 1000000000L};
        const int got = sigtimedwait(&stop, nullptr, &wait);
        if (got > 0) return got;
        if (errno == EAGAIN) return 0;
    }
}

// pulse without a server: on, a wait, off, the others' changes in between kept. A signal
// cuts the wait short; the output goes off all the same.
int PulseItself(const cli::Options& options, const cli::ToolPort& target, int bit, FILE* out) {
    sigset_t stop, before;
    sigemptyset(&stop);
    for (int each : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, each);
    sigprocmask(SIG_BLOCK, &stop, &before);
    Shown shown;
    shown.pulseOutput = bit + 1;
    shown.pulseMs = options.pulseMs;
    int status = ChangeItself(target, Command::kOn, Word::Bit(bit), 0, &shown);
    if (status != kTransmitted) {
        if (shown.called && !options.json) Print(out, options, target, shown);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return status;
    }
    if (!options.json) Print(out, options, target, shown);
    const int signal = WaitOrSignal(options.pulseMs);
    status = ChangeItself(target, Command::kOff, Word::Bit(bit), 0, &shown);
    Print(out, options, target, shown);
    if (status != kTransmitted) {
        fprintf(stderr, "kavril: %s: Q%d may still be on\n", target.name.c_str(), bit + 1);
    }
    if (signal != 0) {
        fprintf(stderr, "kavril: %s: the pulse was cut short by %s; Q%d is off\n",
                target.name.c_str(), strsignal(signal), bit + 1);
        if (status == kTransmitted) status = 128 + signal;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return status;
}

// --- Through a server that serves the port.

// "hex" is on every port, "word" only up to 53 bits.
void FromStatus(const nlohmann::json& status, Shown* shown) {
    shown->word = Word();
    if (status.contains("hex") && status["hex"].is_string()) {
        shown->known = Word::FromHex(status["hex"].get<std::string>(), &shown->word);
    } else {
        shown->known = status.contains("word") && status["word"].is_number_unsigned();
        if (shown->known) shown->word = status["word"].get<uint64_t>();
    }
    auto text = [&](const char* field) {
        return status.contains(field) && status[field].is_string()
                   ? status[field].get<std::string>()
                   : std::string();
    };
    shown->report = text("report");
    shown->reason = text("reason");
    shown->hint = text("hint");
    shown->transmitted = status.value("transmitted", false);
}

nlohmann::json BitList(const Word& bits) {
    nlohmann::json list = nlohmann::json::array();
    for (int bit = 0; bit < bits.Width(); ++bit) {
        if (bits.Test(bit)) list.push_back(bit);
    }
    return list;
}

nlohmann::json BodyOf(const cli::Options& options, Command command, const Word& bits, int bit,
                      uint32_t value) {
    switch (command) {
    case Command::kOn: return {{"set", BitList(bits)}};
    case Command::kOff: return {{"clear", BitList(bits)}};
    case Command::kToggle: return {{"toggle", BitList(bits)}};
    case Command::kPulse: return {{"pulse", {{"output", bit + 1}, {"ms", options.pulseMs}}}};
    case Command::kAllOff: return {{"all_off", true}};
    case Command::kWord: return {{"word", value}};
    case Command::kStatus: break;
    }
    return nullptr;
}

// One change through the server; *shown from its answer.
int ChangeThrough(const served_port::Served& served, const cli::ToolPort& target,
                  const nlohmann::json& body, Shown* shown) {
    served_port::Reply reply;
    std::string error;
    if (!served_port::Put(served, body, &reply, &error))
        return cli::NotTransmitted(target.name + ": " + error);
    const nlohmann::json& answer = reply.body;
    if (!answer.is_object() || !answer.contains("report")) {
        const std::string why = answer.is_object() ? answer.value("error", "") : "";
        const std::string said = target.name + ": kavril serve on unix:" + served.socket +
                                 " refused it (" + std::to_string(reply.status) + ": " + why + ")";
        return reply.status == 400 ? cli::UsageError(said) : cli::NotTransmitted(said);
    }
    FromStatus(answer, shown);
    shown->called = true;
    if (reply.status == 500) {
        fprintf(stderr, "kavril: warning: %s: sent, but kavril serve could not save it: %s\n",
                target.name.c_str(), answer.value("error", "").c_str());
    }
    if (!shown->transmitted) {
        return cli::NotTransmitted(target.name + ": " + shown->reason +
                      (shown->hint.empty() ? "" : ". " + shown->hint));
    }
    return kTransmitted;
}

// Where a server serves the target's port: kServed with *served.
served_port::Found Look(const cli::ToolPort& target, const config::Config& settings,
                        served_port::Served* served, std::string* error) {
    return served_port::Find(kavril::SocketPlaces(settings.serve.socket), target.device, served,
                             error);
}

// --- The commands.

int OnePort(const cli::Options& options, const cli::ToolPort& given, const config::Config& settings,
            FILE* out) {
    cli::ToolPort target = given;
    served_port::Served served;
    std::string error;
    const served_port::Found found = Look(target, settings, &served, &error);
    if (found == served_port::Found::kFailed) return cli::NotTransmitted(target.name + ": " + error);
    const bool through = found == served_port::Found::kServed;
    if (through) target.rules.bits = served.status.value("bits", target.rules.bits);

    Word bits;
    int bit = 0;
    for (const std::string& output : options.outputs) {
        if (!outputs_view::BitOf(target, output, &bit, &error)) return cli::UsageError(error);
        bits |= Word::Bit(bit);
    }
    if (!through && target.rules.bits > tool_state::kMostBits &&
        options.command != Command::kStatus) {
        return TooWideToKeep(target, options.command);
    }
    Shown shown;
    shown.pulseOutput = options.command == Command::kPulse ? bit + 1 : 0;
    shown.pulseMs = options.pulseMs;
    int status;
    if (through) {
        shown.served = true;
        shown.keeper = "kavril serve on unix:" + served.socket;
        FromStatus(served.status, &shown);
        if (options.command == Command::kStatus) {
            status = kTransmitted;
        } else if (NeedsWord(options.command) && !shown.known) {
            return NotKnown(target, shown.keeper);
        } else {
            status = ChangeThrough(
                served, target, BodyOf(options, options.command, bits, bit, options.value), &shown);
        }
    } else {
        cli::Options sized = options;
        sized.bits = target.rules.bits;
        if (!tool_build::Prepare(sized, &error)) return cli::UsageError(error);
        if (options.command == Command::kPulse) return PulseItself(options, target, bit, out);
        status = ChangeItself(target, options.command, bits, options.value, &shown);
    }
    if (status == kTransmitted || shown.called) Print(out, options, target, shown);
    return status;
}

// status without -p: every port of the config, one object for them all.
int EveryPort(const cli::Options& options, const config::Config& settings, FILE* out) {
    nlohmann::json ports = nlohmann::json::array();
    int status = kTransmitted;
    for (const config::Port& port : settings.ports) {
        const cli::ToolPort target = cli::ResolvePort(options, port.name, settings);
        Shown shown;
        served_port::Served served;
        std::string error;
        switch (Look(target, settings, &served, &error)) {
        case served_port::Found::kFailed:
            status = cli::NotTransmitted(target.name + ": " + error);
            continue;
        case served_port::Found::kServed:
            shown.served = true;
            shown.keeper = "kavril serve on unix:" + served.socket;
            FromStatus(served.status, &shown);
            break;
        case served_port::Found::kNotServed:
            if (ChangeItself(target, Command::kStatus, 0, 0, &shown) != kTransmitted) {
                status = kNotTransmitted;
                continue;
            }
            break;
        }
        if (options.json) {
            ports.push_back(outputs_view::Json(target, shown));
        } else {
            Print(out, options, target, shown);
        }
    }
    if (options.json) fprintf(out, "%s\n", nlohmann::json{{"ports", ports}}.dump().c_str());
    return status;
}

// A VALUE for the server: a number as before up to 32 bits, hexadecimal digits above.
nlohmann::json WordBody(const cli::Value& value, int32_t bits) {
    if (bits <= tool_state::kMostBits) return {{"word", value.word.Low32()}};
    return {{"hex", value.word.Hex(bits)}};
}

void Pause(int ms) {
    if (ms <= 0) return;
    const timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    nanosleep(&wait, nullptr);
}

}  // namespace

int Run(const cli::Options& options, const config::Config& settings, FILE* out) {
    if (options.command == Command::kStatus && options.port.empty() && !settings.ports.empty()) {
        return EveryPort(options, settings, out);
    }
    std::string port = options.port;
    std::string error;
    if (port.empty() && !tool_build::DefaultPort(&port, &error)) return cli::UsageError(error);
    const cli::ToolPort target = cli::ResolvePort(options, port, settings);
    if (options.command == Command::kWord) {
        cli::Value value;
        value.text = options.valueText;
        value.word = options.value;
        error = cli::WidthError(value, target.rules.bits);
        if (!error.empty()) return cli::UsageError(error);
    }
    return OnePort(options, target, settings, out);
}

bool SendThroughServer(const cli::Options& options, const cli::ToolPort& target,
                       const config::Config& settings, FILE* out, int* status) {
    served_port::Served served;
    std::string error;
    switch (Look(target, settings, &served, &error)) {
    case served_port::Found::kNotServed: return false;
    case served_port::Found::kFailed:
        *status = cli::NotTransmitted(target.name + ": " + error);
        return true;
    case served_port::Found::kServed: break;
    }
    if (options.trace || !options.svgFile.empty()) {
        *status = cli::UsageError(target.name + " is served by kavril serve on unix:" + served.socket +
                        ": --trace and --svg show only a board this tool drives itself");
        return true;
    }
    const int bits = served.status.value("bits", target.rules.bits);
    if (options.bits > bits) {
        *status = cli::UsageError(target.name + " is served by kavril serve on unix:" + served.socket +
                        ", as a port of " + std::to_string(bits) + " bits");
        return true;
    }
    std::vector<cli::Value> words = options.words;
    if (options.fromInput) {
        std::string line;
        for (int number = 1; std::getline(std::cin, line); ++number) {
            const size_t start = line.find_first_not_of(" \t\r");
            if (start == std::string::npos) continue;
            const std::string text = line.substr(start, line.find_last_not_of(" \t\r") - start + 1);
            cli::Value word;
            if (!cli::ParseWord(text, options.bits, &word, &error) ||
                !(error = cli::WidthError(word, options.bits)).empty()) {
                *status = cli::UsageError("standard input, line " + std::to_string(number) + ": " + error);
                return true;
            }
            words.push_back(word);
        }
    }
    *status = kTransmitted;
    for (size_t i = 0; i < words.size() && *status == kTransmitted; ++i) {
        if (i > 0) Pause(options.intervalMs);
        Shown shown;
        *status = ChangeThrough(served, target, WordBody(words[i], options.bits), &shown);
        if (shown.called) fprintf(out, "%s\n", shown.report.c_str());
        fflush(out);
    }
    return true;
}

void Remember(const cli::Options& options, const cli::ToolPort& target, int status,
              const kavril::Word& now, const std::string& report) {
    tool_state::State state;
    if (state.Path().empty()) return;  // nowhere to keep it, as for a guest with no home
    std::string error;
    if (!state.Open(&error)) {
        fprintf(stderr,
                "kavril: warning: the word was not recorded (%s); on and off will not know it\n",
                error.c_str());
        return;
    }
    const bool one = options.words.size() == 1 && !options.fromInput;
    bool done;
    if (status == kTransmitted && !options.fromInput && target.rules.bits <= tool_state::kMostBits &&
        !options.words.empty()) {
        done = state.Record(target.name, now, report, &error);
    } else if (status != kTransmitted && one) {
        done = true;  // a call that failed latched nothing: the word before still stands
    } else {
        done = state.Forget(target.name, &error);  // which word went out last is not certain
    }
    if (!done)
        fprintf(stderr, "kavril: warning: the state file was not written: %s\n", error.c_str());
}

}  // namespace outputs_run
