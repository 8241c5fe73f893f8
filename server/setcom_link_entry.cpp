/*
 * Keeps one port's handle across calls and turns each send into a CallResult. A null handle_ means
 * closed: the constructor, Reopen and Send all go through Open, which opens only in that case. A
 * failed send drops the handle, so the next Send or Reopen starts afresh.
 */
#include "setcom_link_entry.h"

#include <vector>

#include "kavril_failure.h"

namespace serve {

EntryPort::EntryPort(std::string device) : device_(std::move(device)) {
    // A failure is not reported here: the port starts closed and Send tries again.
    int reason = 0, error = 0;
    Open(&reason, &error);
}

EntryPort::~EntryPort() {
    Close();
}

bool EntryPort::Open(int* reason, int* error) {
    if (handle_ == nullptr) handle_ = kavril_open(device_.c_str(), reason, error);
    return handle_ != nullptr;
}

bool EntryPort::Reopen() {
    int reason = 0, error = 0;
    return Open(&reason, &error);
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
    // Room grows with the word: 16 bits make 2 bytes, so 68 characters.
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
