// A port held open through the port-handle entry: the one PortLink both builds use, over the
// serial ports or over the simulated boards.
#pragma once
#include <string>

#include "kavril_port.h"
#include "port_link.h"

namespace serve {

class EntryPort : public PortLink {
public:
    explicit EntryPort(std::string device);  // opened now, when it can be
    ~EntryPort() override;
    EntryPort(const EntryPort&) = delete;
    EntryPort& operator=(const EntryPort&) = delete;

    CallResult Send(const Word& word, int bits) override;
    bool Reopen() override;
    bool IsOpen() const override { return handle_ != nullptr; }
    bool StillThere() override;
    int OpenRefusal() const override { return handle_ != nullptr ? 0 : refusal_; }
    void Close() override;

    const std::string& Device() const { return device_; }

private:
    bool Open(int* reason, int* error);

    const std::string device_;
    kavril_port* handle_ = nullptr;  // null: not open
    int refusal_ = 0;                // why the last open failed
};

}  // namespace serve
