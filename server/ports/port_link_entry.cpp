#include "port_link_entry.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "entry_report.h"
#include "kavril_failure.h"
#include "port_name.h"

namespace serve {
namespace {

// The result of a port-handle entry call, from its report, reason and errno.
CallResult ResultOf(std::string report, int reason, int error) {
    CallResult result;
    result.report = std::move(report);
    result.transmitted = reason == KAVRIL_FAILURE_NONE;
    if (!result.transmitted) {
        result.reason = kavril_reason_text(reason);
        char text[128];
        // Ports are driven from threads of their own: strerror's buffer is not theirs to share.
        if (error != 0) result.reason += std::string(": ") + strerror_r(error, text, sizeof text);
        result.hint = kavril_reason_hint(reason);
    }
    return result;
}

// The report of a port that could not be opened, in the library's words.
std::string NotAvailableReport(const std::string& device) {
    kavril::TextBuffer names = {nullptr, 0};
    const kavril::PortName name = kavril::PreparePortName(device.c_str(), names);
    std::string report;
    if (name.shown != nullptr) {
        std::vector<char> text(strlen(name.shown) + 64, '\0');
        kavril::WriteNotAvailable(name.shown, text.data(), text.size());
        report = text.data();
    }
    free(names.data);
    return report;
}

}  // namespace

EntryPort::EntryPort(std::string device) : device_(std::move(device)) {
    int reason = 0, error = 0;
    Open(&reason, &error);
}

EntryPort::~EntryPort() {
    Close();
}

bool EntryPort::Open(int* reason, int* error) {
    if (handle_ == nullptr) {
        handle_ = kavril_open(device_.c_str(), reason, error);
        refusal_ = handle_ == nullptr ? *reason : 0;
    }
    return handle_ != nullptr;
}

bool EntryPort::Reopen() {
    int reason = 0, error = 0;
    return Open(&reason, &error);
}

bool EntryPort::StillThere() {
    if (handle_ == nullptr) return false;
    int error = 0;
    if (kavril_check(handle_, &error) == KAVRIL_FAILURE_NONE) return true;
    Close();
    return false;
}

void EntryPort::Close() {
    kavril_close(handle_);
    handle_ = nullptr;
}

CallResult EntryPort::Send(const Word& word, int bits) {
    int reason = KAVRIL_FAILURE_NONE, error = 0;
    if (!Open(&reason, &error)) {
        CallResult result = ResultOf(NotAvailableReport(device_), reason, error);
        result.connected = false;
        return result;
    }
    const std::vector<uint8_t> bytes = word.BigEndian(bits);
    std::vector<char> report(64 + 2 * bytes.size(), '\0');
    reason = kavril_send(handle_, bytes.data(), static_cast<size_t>(bits), report.data(),
                         report.size(), &error);
    CallResult result = ResultOf(report.data(), reason, error);
    // The entry has closed a port that went away or refused a line: it is ours no longer
    // until it is opened again.
    if (reason != KAVRIL_FAILURE_NONE) {
        Close();
        result.connected = false;
    }
    return result;
}

}  // namespace serve
