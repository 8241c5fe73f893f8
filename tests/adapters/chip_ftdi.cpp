// FT232R under ftdi_sio: vendor requests to the device. MODEM_CTRL (0x01) sets DTR and RTS,
// each with its mask bit in the high byte; SET_DATA (0x04) carries the frame and, in bit 14,
// the break. GET_MODEM_STATUS answers TIOCMGET and the close's wait for an empty transmitter.
// bcdDevice 6.00 is what makes the driver (and libftdi1) take it for an FT232R; 2.00 with a
// serial number for the FT8U232AM, which has the same requests but no bit-bang mode.
//
// Asynchronous bit-bang mode, as libftdi1 drives it: SET_BITMODE (0x0B, mode in the high
// byte, the output pins in the low one) turns D0-D7 into pins, the outputs driven from a latch
// and the inputs pulled up; each byte on the bulk OUT endpoint is the latch for one period of
// 1 / (16 x the rate SET_BAUDRATE sets), clocked out in order. GET_PINS (0x0C) reads the pins
// as they are at that moment. Meanwhile MODEM_CTRL and the break of SET_DATA only set the
// UART's registers, which take the pins again when the mode goes back to 0.
//
// The pins as an adapter's RS-232 transceiver passes them on, inverted: TXD (D0) low is the
// transmit line spacing, the strobe; RTS (D2) low the clock high; DTR (D4) low the data 1.
#include <utility>

#include "chip_model.h"

namespace adapters {
namespace {

const uint8_t kModemCtrl = 0x01, kSetBaudrate = 0x03, kSetData = 0x04, kGetModemStatus = 0x05,
              kGetLatency = 0x0A, kSetBitmode = 0x0B, kGetPins = 0x0C;
const uint8_t kModeUart = 0x00, kModeBitbang = 0x01;
const uint8_t kPinTxd = 0x01, kPinRts = 0x04, kPinDtr = 0x10;
const uint16_t kDtr = 0x0001, kRts = 0x0002, kDtrMask = 0x0100, kRtsMask = 0x0200;
const uint16_t kBreak = 1 << 14;
const uint8_t kStatusReserved = 0x01, kThre = 0x20, kTemt = 0x40;

class Ft232r : public ChipModel {
public:
    Ft232r(Identity id, bool bitbang) : ChipModel(std::move(id)), bitbang_(bitbang) {}

    Answer Control(const Setup& s, const std::vector<uint8_t>&, UartLines& lines,
                   int64_t now) override {
        Answer a;
        const Levels& l = lines.Now();
        const bool uart = mode_ == kModeUart;
        switch (s.request) {
        case kModemCtrl: {
            bool dtr = (s.value & kDtrMask) ? (s.value & kDtr) != 0 : (uart ? l.dtr : uartDtr_);
            bool rts = (s.value & kRtsMask) ? (s.value & kRts) != 0 : (uart ? l.rts : uartRts_);
            uartDtr_ = dtr;
            uartRts_ = rts;
            if (uart) lines.SetModemLines(dtr, rts, now);
            a.modemLines = uart;
            break;
        }
        case kSetData: {
            uartBreak_ = (s.value & kBreak) != 0;
            if (uart) lines.SetBreak(uartBreak_, now);
            int data = s.value & 0xFF;
            lines.SetFrame(baud_, data >= 5 && data <= 8 ? data : 8, ((s.value >> 11) & 7) == 2 ? 2 : 1, now);
            break;
        }
        case kSetBaudrate: baud_ = Baud(s.value, s.index); break;
        case kGetModemStatus: a.data = {kStatusReserved, kThre | kTemt}; break;
        case kGetLatency: a.data = {16}; break;
        case kSetBitmode: {
            uint8_t mode = static_cast<uint8_t>(s.value >> 8);
            if (!bitbang_ || (mode != kModeUart && mode != kModeBitbang)) {
                a.stall = true;  // the modes of other chips, which the model does not know
                break;
            }
            if (uart) {
                // The UART's lines as they are now, the ones a mode change later gives back.
                uartDtr_ = l.dtr;
                uartRts_ = l.rts;
            }
            mode_ = mode;
            mask_ = static_cast<uint8_t>(s.value & 0xFF);
            if (mode_ == kModeUart) {
                lines.SetAll(Levels{uartDtr_, uartRts_, uartBreak_}, uartBreak_, now, "uart");
            } else {
                lines.SetAll(PinLevels(latch_), false, now, "bitbang");
            }
            break;
        }
        case kGetPins: {
            lines.Advance(now);
            const Levels& pins = lines.Now();
            a.data = {static_cast<uint8_t>(0xFF & ~(pins.strobe ? kPinTxd : 0) &
                                           ~(pins.rts ? kPinRts : 0) & ~(pins.dtr ? kPinDtr : 0))};
            break;
        }
        default:
            if (s.In()) a.data.assign(s.length, 0);
        }
        return a;
    }

    Bulk BulkOut(const std::vector<uint8_t>& data, UartLines& lines, int64_t now) override {
        if (mode_ == kModeUart) return ChipModel::BulkOut(data, lines, now);
        std::vector<Levels> states;
        for (uint8_t byte : data) {
            latch_ = byte;
            states.push_back(PinLevels(latch_));
        }
        const double period = 1e6 / (16 * baud_);
        lines.Clock(states, period, now);
        return Bulk{states.size(), period};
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

    // An output pin shows the latch, an input reads high: a low pin is an active line.
    Levels PinLevels(uint8_t latch) const {
        uint8_t pins = static_cast<uint8_t>((latch & mask_) | ~mask_);
        return Levels{(pins & kPinDtr) == 0, (pins & kPinRts) == 0, (pins & kPinTxd) == 0};
    }

    bool bitbang_;
    double baud_ = 9600;
    uint8_t mode_ = kModeUart;
    uint8_t mask_ = 0;
    uint8_t latch_ = 0;  // what a chip's pins would jump to if driven before a first write
    bool uartDtr_ = false, uartRts_ = false, uartBreak_ = false;
};

}  // namespace

std::unique_ptr<ChipModel> MakeFt232r() {
    return std::make_unique<Ft232r>(Identity{"ft232r", "FT232R", "ftdi_sio", 0x0403, 0x6001, 0x0600,
                                             0x00, {EndpointKind::BulkIn, EndpointKind::BulkOut},
                                             "FTDI", "FT232R USB UART", "A50285BI"},
                                    true);
}

std::unique_ptr<ChipModel> MakeFt232am() {
    return std::make_unique<Ft232r>(Identity{"ft232am", "FT8U232AM", "ftdi_sio", 0x0403, 0x6001,
                                             0x0200, 0x00,
                                             {EndpointKind::BulkIn, EndpointKind::BulkOut}, "FTDI",
                                             "USB <-> Serial", "A9010203"},
                                    false);
}

}  // namespace adapters
