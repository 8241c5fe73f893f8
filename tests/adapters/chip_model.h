// A USB serial chip as its Linux driver sees it: the identity it enumerates with, and the
// answers to the vendor and class control requests the driver sends at probe, open, the modem
// line and break calls and close, with their effect on the lines. Written from the requests the
// drivers send; anything a chip model does not know is taken (OUT) or answered with zeros (IN)
// and shows in the log.
#pragma once
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "uart_lines.h"

namespace adapters {

struct Setup {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    bool In() const { return (requestType & 0x80) != 0; }
};

struct Answer {
    bool stall = false;
    std::vector<uint8_t> data;  // for IN requests; cut to the request's length
    bool modemLines = false;    // a request that sets DTR and RTS
};

enum class EndpointKind { BulkIn, BulkOut, InterruptIn };

struct Identity {
    std::string name;    // as the cases call it: ch341, ch340-nobreak, cp2102, pl2303, ft232r, ...
    std::string chip;    // as the table shows it
    std::string driver;  // the Linux driver that must bind
    uint16_t vendor = 0, product = 0, bcdDevice = 0;
    uint8_t deviceClass = 0;
    std::vector<EndpointKind> endpoints;
    std::string manufacturer, productName, serial;
};

class ChipModel {
public:
    virtual ~ChipModel() = default;
    const Identity& Id() const { return id_; }
    virtual Answer Control(const Setup& setup, const std::vector<uint8_t>& out, UartLines& lines,
                           int64_t now) = 0;
    // Bytes the host wrote to the bulk OUT endpoint: the chip transmits them as they are, or,
    // in a bit-bang mode, clocks them onto its pins, one state a period.
    struct Bulk {
        size_t pinStates = 0;  // 0: the bytes went out as serial data
        double periodMicros = 0;
    };
    virtual Bulk BulkOut(const std::vector<uint8_t>& data, UartLines& lines, int64_t now) {
        lines.Send(data, now);
        return Bulk{};
    }

protected:
    explicit ChipModel(Identity id) : id_(std::move(id)) {}

private:
    Identity id_;
};

// The chip called `name`, or null; `Names` lists them all.
std::unique_ptr<ChipModel> MakeChip(const std::string& name);
std::vector<std::string> ChipNames();

std::unique_ptr<ChipModel> MakeCh341(bool breakRegister);
std::unique_ptr<ChipModel> MakeCp2102();
std::unique_ptr<ChipModel> MakePl2303();
std::unique_ptr<ChipModel> MakeFt232r();
std::unique_ptr<ChipModel> MakeFt232am();

// Little-endian helpers for the request payloads.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at);
void PutLe32(std::vector<uint8_t>& bytes, uint32_t value);

}  // namespace adapters
