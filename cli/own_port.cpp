/*
 * Sends changes to a port directly and keeps its word in the tool's state file. Change is the
 * core: it opens the file, reads the last word, lets cli::SendChange plan and send through
 * SendWire, then records the result, with one State alive throughout. Pulse is two such changes
 * around a wait, with the stop signals blocked from before the first until after the second.
 * Status only reads the file, and Remember brings it up to date after VALUEs sent elsewhere.
 */
#include "own_port.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include "exit_status.h"
#include "explain.h"
#include "kavril_failure.h"
#include "outputs_view.h"
#include "send_change.h"
#include "setcom_run.h"
#include "tool_build.h"
#include "tool_state.h"
#include "word_run.h"

namespace own_port {
namespace {

using kavril::Word;
using outputs_view::Shown;

// One word as the wire carries it, through setcom or the bit-bang driver; false when it did
// not go out.
bool SendWire(const cli::ToolPort& port, const Word& wire, Shown* shown) {
    // One change may send several words, and a pulse reuses its Shown for the off, so each call
    // overwrites the report and clears the reason and hint of the one before.
    const tool_build::Sent sent = port.bitbang
                                      ? word_run::SendBitbang(port.device, wire, port.rules.bits)
                                      : setcom_run::SendOne(port.device, wire, port.rules.bits);
    const tool_build::Failure& failure = sent.failure;
    shown->report = sent.report;
    shown->called = true;
    shown->transmitted = failure.reason == KAVRIL_FAILURE_NONE;
    shown->reason.clear();
    shown->hint.clear();
    if (!shown->transmitted) {
        shown->reason = cli::Explain(port.device, failure.reason, failure.error);
        shown->hint = kavril_reason_hint(failure.reason);
    }
    return shown->transmitted;
}

// The state file, taken; false, with the message given, when it cannot be.
bool OpenState(const cli::ToolPort& port, tool_state::State* state, Shown* shown) {
    // Set before opening, as the messages and the printed state name the file.
    shown->keeper = "state file " + state->Path();
    std::string error;
    if (state->Open(&error)) return true;
    cli::NotTransmitted(port.name + ": " + error);
    return false;
}

// The signals that cut a pulse short.
sigset_t Stops() {
    // Pulse blocks this set and WaitOrSignal waits for it; the two must match, or a signal could
    // end the process in mid-pulse.
    sigset_t stop;
    sigemptyset(&stop);
    for (int each : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, each);
    return stop;
}

// Waits `ms`, or less when one of Stops() comes (they are blocked already): the signal, or 0
// for none.
int WaitOrSignal(int ms) {
    const sigset_t stop = Stops();
    timespec until;
    // The deadline is fixed once, on the monotonic clock, so neither a change of the system time
    // nor an interrupted wait alters the pulse's length.
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    // Carries into the seconds: 1500 ms from a clock at 0.7 s gives 1 s and 1200000000 ns, which
    // becomes 2 s and 200000000 ns.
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
        // sigtimedwait takes the signal off the pending ones, so it does not strike again when the
        // mask is restored. EAGAIN means the time is up; after other errors, such as EINTR, the
        // loop waits for what is left.
        if (got > 0) return got;
        if (errno == EAGAIN) return 0;
    }
}

// The pulse's on, the wait and the off, with the signals blocked.
int PulseBlocked(const cli::ToolPort& port, int bit, int ms, const ShowPulse& show) {
    Shown shown;
    shown.pulseOutput = bit + 1;
    shown.pulseMs = ms;
    kavril::Change on;
    on.whole = false;
    on.set = Word::Bit(bit);
    int status = Change(port, on, &shown);
    if (status == cli::kTransmitted || shown.called) show(shown, false);
    // When the on did not go out there is no wait and no off.
    if (status != cli::kTransmitted) return status;
    const int signal = WaitOrSignal(ms);
    kavril::Change off;
    off.whole = false;
    off.clear = Word::Bit(bit);
    // The off is a change of its own that reads the file again. Pulsing Q3 on 0x01 sends 0x05; if
    // another tool switches Q2 on meanwhile, the file has 0x07 and the off sends 0x03, keeping Q2.
    status = Change(port, off, &shown);
    show(shown, true);
    if (status != cli::kTransmitted) {
        fprintf(stderr, "kavril: %s: Q%d may still be on\n", port.name.c_str(), bit + 1);
    }
    if (signal != 0) {
        fprintf(stderr, "kavril: %s: the pulse was cut short by %s; Q%d is off\n",
                port.name.c_str(), strsignal(signal), bit + 1);
        // SIGINT, signal 2, gives 130. A failed off keeps its own status, which matters more than
        // the signal.
        if (status == cli::kTransmitted) status = 128 + signal;
    }
    return status;
}

}  // namespace

int Status(const cli::ToolPort& port, Shown* shown) {
    tool_state::State state;
    if (!OpenState(port, &state, shown)) return cli::kNotTransmitted;
    shown->known = state.LastWord(port.name, port.rules.bits, &shown->word);
    // A record may exist without a usable word for this width; its report is then left out, as it
    // would describe a word that is not shown.
    if (const kavril::SavedPort* saved = state.Saved(port.name)) {
        shown->report = shown->known ? saved->report : "";
        shown->transmitted = shown->known;
    }
    // An unknown word is an answer too; only a state file that cannot be opened makes status fail.
    return cli::kTransmitted;
}

int Change(const cli::ToolPort& port, const kavril::Change& change, Shown* shown) {
    tool_state::State state;
    if (!OpenState(port, &state, shown)) return cli::kNotTransmitted;
    Word last;
    shown->known = state.LastWord(port.name, port.rules.bits, &last);
    // A whole word, as from all-off, needs no earlier one and goes on with `before` null.
    if (!change.whole && !shown->known) {
        return cli::NotTransmitted(outputs_view::NotKnown(port, shown->keeper));
    }
    const Word* before = shown->known ? &last : nullptr;
    auto send = [&](const Word& wire) { return SendWire(port, wire, shown); };
    const cli::ChangeSent sent = cli::SendChange(change, cli::Last(before), port.rules, send,
                                                 state.SinceChange(port.name));
    // Both results come back before any word is sent, so the file stays as it was.
    if (sent.result == cli::ChangeSent::kRefused || sent.result == cli::ChangeSent::kNeedsServer) {
        return cli::Refusal(sent, port.name, port.outputs);
    }
    std::string error;
    // The failure may hit a later word of the plan. If the first of two went out, sent.now holds
    // that one, and it is what gets recorded.
    if (sent.result == cli::ChangeSent::kFailed) {
        // A break word that went out is the port's word now; after it nothing is certain.
        if (sent.anySent && !state.Record(port.name, before, sent.now, port.rules.bits,
                                          shown->report, &error)) {
            fprintf(stderr, "kavril: warning: %s: not recorded: %s\n", port.name.c_str(),
                    error.c_str());
        }
        return cli::NotTransmitted(shown->reason);
    }
    const Word now = sent.now;
    shown->known = true;
    shown->word = now;
    // The port has the word already, so a failed write is a warning and the command still counts
    // as transmitted.
    if (!state.Record(port.name, before, now, port.rules.bits, shown->report, &error)) {
        fprintf(stderr, "kavril: warning: %s: sent, but not recorded: %s\n", port.name.c_str(),
                error.c_str());
    }
    return cli::kTransmitted;
}

int Pulse(const cli::ToolPort& port, int bit, int ms, const ShowPulse& show) {
    const sigset_t stop = Stops();
    sigset_t before;
    // Has to precede the on: a signal between the on and the wait would otherwise end the tool
    // with the output left on. Blocked, it stays pending until the wait picks it up.
    sigprocmask(SIG_BLOCK, &stop, &before);
    const int status = PulseBlocked(port, bit, ms, show);
    // Restores the caller's mask rather than unblocking the set. A signal that came during the off
    // is delivered now.
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return status;
}

void Remember(const cli::Options& options, const cli::ToolPort& port, int status, const Word& now,
              const std::string& report) {
    tool_state::State state;
    if (state.Path().empty()) return;  // nowhere to keep it, as for a guest with no home
    std::string error;
    if (!state.Open(&error)) {
        fprintf(stderr,
                "kavril: warning: the word was not recorded (%s); on and off will not know it\n",
                error.c_str());
        return;
    }
    // True for exactly one VALUE from the command line, the one case where a failure can leave the
    // old word standing.
    const bool one = options.values.size() == 1 && !options.fromInput;
    Word last;
    const bool known = state.LastWord(port.name, port.rules.bits, &last);
    bool done;
    // Three outcomes: record the word, keep the old one, or forget it. If the second of three
    // VALUEs fails, the word is forgotten. So it is after a single failed VALUE on a port with
    // interlocks, where another word may have gone out first, and after VALUEs from standard
    // input, even when all went out.
    if (status == cli::kTransmitted && !options.fromInput &&
        port.rules.bits <= tool_state::kMostBits && !options.values.empty()) {
        done = state.Record(port.name, known ? &last : nullptr, now, port.rules.bits, report,
                            &error);
    } else if (status != cli::kTransmitted && one && port.rules.interlocks.empty()) {
        done = true;  // a call that failed latched nothing: the word before still stands
    } else {
        done = state.Forget(port.name, &error);  // which word went out last is not certain
    }
    // Only a warning, since the VALUEs have been dealt with and the exit status is the caller's.
    if (!done) {
        fprintf(stderr, "kavril: warning: the state file was not written: %s\n", error.c_str());
    }
}

}  // namespace own_port
