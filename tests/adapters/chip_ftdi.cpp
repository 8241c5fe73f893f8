// FT232R under ftdi_sio: vendor requests to the device. MODEM_CTRL (0x01) sets DTR and RTS,
// each with its mask bit in the high byte; SET_DATA (0x04) carries the frame and, in bit 14,
// the break. GET_MODEM_STATUS answers TIOCMGET and the close's wait for an empty transmitter.
// bcdDevice 6.00 is what makes the driver take it for an FT232R.
#include "chip_model.h"

namespace adapters {
namespace {

const uint8_t kModemCtrl = 0x01, kSetBaudrate = 0x03, kSetData = 0x04, kGetModemStatus = 0x05,
              kGetLatency = 0x0A;
const uint16_t kDtr = 0x0001, kRts = 0x0002, kDtrMask = 0x0100, kRtsMask = 0x0200;
const uint16_t kBreak = 1 << 14;
const uint8_t kStatusReserved = 0x01, kThre = 0x20, kTemt = 0x40;

class Ft232r : public ChipModel {
public:
    Ft232r()
        : ChipModel(Identity{"ft232r", "FT232R", "ftdi_sio", 0x0403, 0x6001, 0x0600, 0x00,
                             {EndpointKind::BulkIn, EndpointKind::BulkOut}, "FTDI",
                             "FT232R USB UART", "A50285BI"}) {}

    Answer Control(const Setup& s, const std::vector<uint8_t>&, UartLines& lines,
                   int64_t now) override {
        Answer a;
        const Levels& l = lines.Now();
        switch (s.request) {
        case kModemCtrl: {
            bool dtr = (s.value & kDtrMask) ? (s.value & kDtr) != 0 : l.dtr;
            bool rts = (s.value & kRtsMask) ? (s.value & kRts) != 0 : l.rts;
            lines.SetModemLines(dtr, rts, now);
            a.modemLines = true;
            break;
        }
        case kSetData: {
            lines.SetBreak((s.value & kBreak) != 0, now);
            int data = s.value & 0xFF;
            lines.SetFrame(baud_, data >= 5 && data <= 8 ? data : 8, ((s.value >> 11) & 7) == 2 ? 2 : 1, now);
            break;
        }
        case kSetBaudrate: baud_ = Baud(s.value, s.index); break;
        case kGetModemStatus: a.data = {kStatusReserved, kThre | kTemt}; break;
        case kGetLatency: a.data = {16}; break;
        default:
            if (s.In()) a.data.assign(s.length, 0);
        }
        return a;
    }

private:
    // 3 MHz over a divisor with a fraction in eighths, coded in bits 14-15 and index bit 0.
    static double Baud(uint16_t value, uint16_t index) {
        static const double kEighths[8] = {0, 0.5, 0.25, 0.125, 0.375, 0.625, 0.75, 0.875};
        int divisor = value & 0x3FFF;
        int code = (value >> 14) | ((index & 1) << 2);
        if (divisor == 0) return 3e6;
        if (divisor == 1 && code == 0) return 2e6;
        return 3e6 / (divisor + kEighths[code]);
    }

    double baud_ = 9600;
};

}  // namespace

std::unique_ptr<ChipModel> MakeFt232r() {
    return std::make_unique<Ft232r>();
}

}  // namespace adapters
