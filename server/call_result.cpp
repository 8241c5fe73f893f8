/*
 * Turns a finished call's reason and error codes into the words a request is answered with,
 * keeping the report on success and failure alike, and writes the report for a port that is not
 * available.
 */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "entry_report.h"
#include "kavril_failure.h"
#include "port_name.h"
#include "setcom_link.h"

namespace serve {

CallResult ResultOf(std::string report, int reason, int error) {
    CallResult result;
    result.report = std::move(report);
    result.transmitted = reason == KAVRIL_FAILURE_NONE;
    if (!result.transmitted) {
        result.reason = kavril_reason_text(reason);
        // The GNU strerror_r may return a text of its own and leave this buffer untouched, so its
        // return value is what gets appended.
        char text[128];
        // Ports are driven from threads of their own: strerror's buffer is not theirs to share.
        if (error != 0) result.reason += std::string(": ") + strerror_r(error, text, sizeof text);
        result.hint = kavril_reason_hint(reason);
    }
    return result;
}

std::string NotAvailableReport(const std::string& device) {
    kavril::TextBuffer names = {nullptr, 0};
    const kavril::PortName name = kavril::PreparePortName(device.c_str(), names);
    std::string report;
    if (name.shown != nullptr) {
        std::vector<char> text(strlen(name.shown) + 64, '\0');
        kavril::WriteNotAvailable(name.shown, text.data(), text.size());
        report = text.data();
    }
    // Freed only now: name.shown may point into this buffer.
    free(names.data);
    return report;
}

}  // namespace serve
