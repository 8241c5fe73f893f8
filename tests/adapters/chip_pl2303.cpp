// PL2303 under pl2303: the line coding, the modem outputs and the break are class requests to
// the interface (SET_LINE 0x20, GET_LINE 0x21, SET_CONTROL 0x22, BREAK 0x23); the rest are
// vendor register reads and writes (request 0x01). The identity is a PL2303TA: the driver
// tells the types apart by bcdUSB and bcdDevice, and the gadget stack always reports USB 2.0,
// with which bcdDevice 3.00 and an answered status read make a TA.
#include <map>

#include "chip_model.h"

namespace adapters {
namespace {

const uint8_t kSetLine = 0x20, kGetLine = 0x21, kSetControl = 0x22, kBreak = 0x23,
              kVendor = 0x01;
const uint16_t kDtr = 0x01, kRts = 0x02;

class Pl2303 : public ChipModel {
public:
    Pl2303()
        : ChipModel(Identity{"pl2303", "PL2303 (TA)", "pl2303", 0x067B, 0x2303, 0x0300, 0x00,
                             {EndpointKind::InterruptIn, EndpointKind::BulkOut, EndpointKind::BulkIn},
                             "Prolific Technology Inc.", "USB-Serial Controller", ""}) {
        line_.clear();
        PutLe32(line_, 9600);
        line_.insert(line_.end(), {0, 0, 8});  // 1 stop bit, no parity, 8 data bits
    }

    Answer Control(const Setup& s, const std::vector<uint8_t>& out, UartLines& lines,
                   int64_t now) override {
        Answer a;
        bool vendor = (s.requestType & 0x60) == 0x40;
        if (vendor && s.request == kVendor) {
            if (s.In())
                a.data = {regs_[s.value]};
            else
                regs_[s.value] = static_cast<uint8_t>(s.index);
            return a;
        }
        switch (s.request) {
        case kSetLine:
            if (out.size() >= 7) line_ = out;
            lines.SetFrame(Le32(line_, 0), line_[6] >= 5 && line_[6] <= 8 ? line_[6] : 8,
                           line_[4] == 2 ? 2 : 1, now);
            break;
        case kGetLine: a.data = line_; break;
        case kSetControl:
            lines.SetModemLines((s.value & kDtr) != 0, (s.value & kRts) != 0, now);
            a.modemLines = true;
            break;
        case kBreak: lines.SetBreak(s.value != 0, now); break;
        default:
            if (s.In()) a.data.assign(s.length, 0);
        }
        return a;
    }

private:
    std::vector<uint8_t> line_;
    std::map<uint16_t, uint8_t> regs_;
};

}  // namespace

std::unique_ptr<ChipModel> MakePl2303() {
    return std::make_unique<Pl2303>();
}

}  // namespace adapters
