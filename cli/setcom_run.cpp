/*
 * Sends one whole word to a serial port through setcom and turns the outcome into an exit status.
 * Run hands SendChange a callback that calls SendOne for each word to go out, and keeps the last
 * failure for the closing message.
 */
#include "setcom_run.h"

#include "KAVRIL.h"
#include "exit_status.h"
#include "explain.h"
#include "kavril_failure.h"
#include "send_change.h"
#include "tool_build.h"

namespace setcom_run {

// Only the low 32 bits of `wire` are sent; the failure is worked out from the report's text.
tool_build::Sent SendOne(const std::string& port, const kavril::Word& wire, int32_t bits) {
    const uint32_t word = wire.Low32();
    tool_build::Sent sent;
    sent.report = setcom(port.c_str(), &word, bits);
    sent.failure = tool_build::FailureOf(sent.report.c_str());
    return sent;
}

int Run(const cli::Options& options, const kavril::PortRules& rules, FILE* out, std::string* report,
        kavril::Word* now) {
    tool_build::Failure failure{KAVRIL_FAILURE_NONE, 0};
    auto send = [&](const kavril::Word& wire) {
        const tool_build::Sent sent = SendOne(options.port, wire, options.bits);
        fprintf(out, "%s\n", sent.report.c_str());
        fflush(out);
        *report = sent.report;
        // Kept outside the lambda because SendChange learns only true or false, while Explain
        // below needs the reason and error.
        failure = sent.failure;
        return failure.reason == KAVRIL_FAILURE_NONE;
    };
    const kavril::Change change = kavril::Change::Whole(options.values.at(0).word);
    const cli::ChangeSent sent = cli::SendChange(change, cli::Last(nullptr), rules, send);
    *now = sent.now;
    switch (sent.result) {
    case cli::ChangeSent::kSent: return cli::kTransmitted;
    case cli::ChangeSent::kRefused:
    case cli::ChangeSent::kNeedsServer: return cli::Refusal(sent, options.port, {});
    case cli::ChangeSent::kFailed: break;
    }
    return cli::NotTransmitted(cli::Explain(options.port, failure.reason, failure.error));
}

}  // namespace setcom_run
