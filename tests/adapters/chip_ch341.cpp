// CH340/CH341 under ch341: vendor requests to the device. Registers go in pairs: READ_REG
// (0x95) and WRITE_REG (0x9A) name two registers in wValue (low byte first) and WRITE_REG
// carries their two values in wIndex. MODEM_CTRL (0xA4) takes the modem outputs inverted in
// wValue. Some CH340s have no break register: they stall its read, which the driver takes at
// probe as "simulate the break", sending a NUL byte at the lowest rate instead.
#include <math.h>

#include <map>

#include "chip_model.h"

namespace adapters {
namespace {

const uint8_t kReadVersion = 0x5F, kReadReg = 0x95, kWriteReg = 0x9A, kSerialInit = 0xA1,
              kModemCtrl = 0xA4;
const uint8_t kRegBreak = 0x05, kRegStatus = 0x06, kRegPrescaler = 0x12, kRegDivisor = 0x13,
              kRegLcr = 0x18;
const uint8_t kNotBreak = 0x01;
const uint8_t kDtr = 1 << 5, kRts = 1 << 6;
const uint8_t kVersion = 0x31;  // 0x30 and later take the line control in one register

class Ch341 : public ChipModel {
public:
    explicit Ch341(bool breakRegister)
        : ChipModel(Identity{breakRegister ? "ch341" : "ch340-nobreak",
                             breakRegister ? "CH340/CH341" : "CH340 without break register",
                             "ch341", 0x1A86, 0x7523, 0x0264, 0xFF,
                             {EndpointKind::BulkIn, EndpointKind::BulkOut, EndpointKind::InterruptIn},
                             "", "USB Serial", ""}),
          breakRegister_(breakRegister) {
        regs_[kRegBreak] = kNotBreak;
        regs_[kRegStatus] = 0xFF;  // modem inputs, inverted: none active
        regs_[kRegStatus + 1] = 0xEE;
        regs_[kRegLcr] = 0xC3;
    }

    Answer Control(const Setup& s, const std::vector<uint8_t>&, UartLines& lines,
                   int64_t now) override {
        Answer a;
        uint8_t first = s.value & 0xFF, second = s.value >> 8;
        switch (s.request) {
        case kReadVersion: a.data = {kVersion, 0x00}; break;
        case kReadReg:
            if (!breakRegister_ && (first == kRegBreak || second == kRegBreak)) {
                a.stall = true;
                break;
            }
            a.data = {regs_[first], regs_[second]};
            break;
        case kWriteReg:
            regs_[first] = s.index & 0xFF;
            regs_[second] = s.index >> 8;
            if (first == kRegBreak || second == kRegBreak)
                lines.SetBreak(breakRegister_ && (regs_[kRegBreak] & kNotBreak) == 0, now);
            if (first == kRegPrescaler || first == kRegLcr || second == kRegLcr) Reframe(lines, now);
            break;
        case kModemCtrl: {
            uint8_t outputs = static_cast<uint8_t>(~s.value);
            lines.SetModemLines((outputs & kDtr) != 0, (outputs & kRts) != 0, now);
            a.modemLines = true;
            break;
        }
        case kSerialInit: break;
        default:
            if (s.In()) a.data.assign(s.length, 0);
        }
        return a;
    }

private:
    // rate = 48 MHz / (2^(12 - 3 ps - fact) * div); the LCR gives 5..8 data bits and 1 or 2 stops.
    void Reframe(UartLines& lines, int64_t now) {
        uint8_t prescaler = regs_[kRegPrescaler];
        int ps = prescaler & 0x03, fact = (prescaler >> 2) & 1;
        int div = 0x100 - regs_[kRegDivisor];
        double baud = div > 0 ? 48e6 / (ldexp(1.0, 12 - 3 * ps - fact) * div) : lines.Baud();
        uint8_t lcr = regs_[kRegLcr];
        lines.SetFrame(baud, 5 + (lcr & 0x03), (lcr & 0x04) ? 2 : 1, now);
    }

    bool breakRegister_;
    std::map<uint8_t, uint8_t> regs_;
};

}  // namespace

std::unique_ptr<ChipModel> MakeCh341(bool breakRegister) {
    return std::make_unique<Ch341>(breakRegister);
}

}  // namespace adapters
