#include "word_run.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include <string>
#include <vector>

#include "change.h"
#include "exit_status.h"
#include "explain.h"
#include "kavril_failure.h"
#include "kavril_port.h"
#include "send_change.h"
#include "value_lines.h"

namespace word_run {
namespace {

using cli::kNotTransmitted;
using cli::kTransmitted;
using cli::kUsageError;

// A holder of the bit-bang driver that a signal ends must still close the port: else ftdi_sio
// never gets the chip back, and its tty stays gone until the adapter is plugged in again. The
// handler only notes the signal; without SA_RESTART it breaks the wait for the next line.
volatile sig_atomic_t stopSignal = 0;

void NoteStop(int signal) {
    stopSignal = signal;
}

// Called before the port is opened and for the bit-bang driver only; elsewhere these signals keep
// the action they had.
void CatchStops() {
    struct sigaction action = {};
    action.sa_handler = NoteStop;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool Stopped() {
    return stopSignal != 0;
}

void Wait(int milliseconds) {
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // nanosleep leaves the unslept rest in left, so another signal does not shorten the interval,
    // while a noted stop ends it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR && !Stopped()) {
    }
}

class Sender {
public:
    Sender(const cli::Options& options, const kavril::PortRules& rules, FILE* out)
        : options_(options), rules_(rules), out_(out) {}
    ~Sender() { kavril_close(port_); }

    bool Open() {
        int reason = 0, error = 0;
        port_ = options_.bitbang ? kavril_open_bitbang(options_.port.c_str(), &reason, &error)
                                 : kavril_open(options_.port.c_str(), &reason, &error);
        if (port_ == nullptr) Fail(reason, error);
        return port_ != nullptr;
    }

    // One VALUE, after the interval when it is not the first: the tool's exit status. The
    // word before it is known once one went out on this open.
    int Send(const cli::Value& value) {
        if (sent_++ > 0 && options_.intervalMs > 0) Wait(options_.intervalMs);
        const cli::ChangeSent sent = cli::SendChange(
            kavril::Change::Whole(value.word), cli::Last(known_ ? &now_ : nullptr), rules_,
            [this](const kavril::Word& wire) { return SendWire(wire); });
        if (sent.anySent) {
            now_ = sent.now;
            known_ = true;
        }
        switch (sent.result) {
        case cli::ChangeSent::kSent: return kTransmitted;
        case cli::ChangeSent::kRefused:
        case cli::ChangeSent::kNeedsServer: return cli::Refusal(sent, options_.port, {});
        case cli::ChangeSent::kFailed: break;
        }
        return kNotTransmitted;
    }

    // The port's word after the last word that went out, as the user means it.
    const kavril::Word& Now() const { return now_; }

private:
    bool SendWire(const kavril::Word& wire) {
        std::vector<uint8_t> bytes = wire.BigEndian(options_.bits);
        std::vector<char> report(64 + 2 * bytes.size());
        int error = 0;
        int reason = kavril_send(port_, bytes.data(), static_cast<size_t>(options_.bits),
                                 report.data(), report.size(), &error);
        fprintf(out_, "%s\n", report.data());
        fflush(out_);
        if (reason != KAVRIL_FAILURE_NONE) Fail(reason, error);
        return reason == KAVRIL_FAILURE_NONE;
    }

    void Fail(int reason, int error) {
        fprintf(stderr, "kavril: %s\n", cli::Explain(options_.port, reason, error).c_str());
    }

    const cli::Options& options_;
    const kavril::PortRules rules_;
    FILE* out_;
    kavril_port* port_ = nullptr;
    int sent_ = 0;
    kavril::Word now_;
    bool known_ = false;
};

// Opens the port and sends the VALUEs: the tool's exit status.
int SendAll(const cli::Options& options, FILE* in, Sender* sender) {
    if (!sender->Open()) return kNotTransmitted;
    if (!options.fromInput) {
        for (const cli::Value& value : options.values) {
            if (Stopped()) return 128 + stopSignal;
            const int status = sender->Send(value);
            if (status != kTransmitted) return status;
        }
        return kTransmitted;
    }
    cli::ValueLines lines(in, Stopped);
    cli::Value value;
    std::string error;
    for (int sent = 0;; ++sent) {
        switch (lines.Next(options.bits, &value, &error)) {
        case cli::ValueLines::kEnd: return Stopped() ? 128 + stopSignal : kTransmitted;
        case cli::ValueLines::kBad:
            fprintf(stderr, "kavril: %s%s\n", error.c_str(),
                    sent > 0 ? "; the VALUEs before it were sent" : "; nothing was sent");
            return kUsageError;
        case cli::ValueLines::kValue: {
            const int status = sender->Send(value);
            if (status != kTransmitted) return status;
            break;
        }
        }
    }
}

}  // namespace

tool_build::Sent SendBitbang(const std::string& port, const kavril::Word& wire, int32_t bits) {
    tool_build::Sent sent;
    tool_build::Failure& failure = sent.failure;
    kavril_port* held = kavril_open_bitbang(port.c_str(), &failure.reason, &failure.error);
    if (held == nullptr) {
        sent.report = "zarn: " + port + " not available.";
        return sent;
    }
    const std::vector<uint8_t> bytes = wire.BigEndian(bits);
    char report[64];
    failure.reason = kavril_send(held, bytes.data(), static_cast<size_t>(bits), report,
                                 sizeof report, &failure.error);
    sent.report = report;
    kavril_close(held);
    return sent;
}

int Run(const cli::Options& options, const kavril::PortRules& rules, FILE* in, FILE* out,
        kavril::Word* now) {
    if (options.bitbang) CatchStops();
    Sender sender(options, rules, out);
    const int status = SendAll(options, in, &sender);
    *now = sender.Now();
    return status;
}

}  // namespace word_run
