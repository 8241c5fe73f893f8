// CP2102 under cp210x: requests to the interface (0x41 out, 0xC1 in). SET_MHS sets DTR and
// RTS, each only with its write-enable bit; SET_FLOW sets them too (the handshake modes carry
// the levels), so both are decoded. GET_COMM_STATUS answers the close's wait for an empty
// transmitter; the part number comes from a vendor-specific read to the device.
#include "chip_model.h"

namespace adapters {
namespace {

const uint8_t kSetBreak = 0x05, kSetMhs = 0x07, kGetMdmsts = 0x08, kGetCommStatus = 0x10,
              kSetFlow = 0x13, kGetFlow = 0x14, kSetLineCtl = 0x03, kGetLineCtl = 0x04,
              kGetBaudrate = 0x1D, kSetBaudrate = 0x1E, kVendorSpecific = 0xFF;
const uint16_t kGetPartnum = 0x370B;
const uint8_t kPartCp2102 = 0x02;
// The low byte of wValue holds the levels, the high byte says which of them to take: 0x0101 raises
// DTR and leaves RTS alone, 0x0100 drops DTR.
const uint16_t kDtr = 0x0001, kRts = 0x0002, kWriteDtr = 0x0100, kWriteRts = 0x0200;
// Two-bit mode fields, DTR in the first word of SET_FLOW and RTS in the second; the value 1 in a
// field means the line is held active.
const uint32_t kDtrMask = 0x03, kDtrActive = 0x01;
const uint32_t kRtsMask = 0xC0, kRtsActive = 0x40;

// Keeps the last flow words, rate and line control, so that the GET requests can answer from them,
// while the DTR and RTS levels live in UartLines alone. Both SET_MHS and SET_FLOW move those, so
// replies take them from there.
class Cp2102 : public ChipModel {
public:
    Cp2102()
        : ChipModel(Identity{"cp2102", "CP2102", "cp210x", 0x10C4, 0xEA60, 0x0100, 0x00,
                             {EndpointKind::BulkIn, EndpointKind::BulkOut}, "Silicon Labs",
                             "CP2102 USB to UART Bridge Controller", "0001"}) {}

    Answer Control(const Setup& s, const std::vector<uint8_t>& out, UartLines& lines,
                   int64_t now) override {
        Answer a;
        const Levels& l = lines.Now();
        switch (s.request) {
        case kSetMhs: {
            // A line without its write-enable bit keeps its present level, and both are worked out
            // before either is set.
            bool dtr = (s.value & kWriteDtr) ? (s.value & kDtr) != 0 : l.dtr;
            bool rts = (s.value & kWriteRts) ? (s.value & kRts) != 0 : l.rts;
            lines.SetModemLines(dtr, rts, now);
            a.modemLines = true;
            break;
        }
        case kSetFlow: {
            handshake_ = Le32(out, 0);
            replace_ = Le32(out, 4);
            // Any mode but "active" leaves the line low: an RTS field of 0x80 is not 0x40, so RTS
            // drops.
            lines.SetModemLines((handshake_ & kDtrMask) == kDtrActive,
                                (replace_ & kRtsMask) == kRtsActive, now);
            break;
        }
        case kGetFlow:
            a.data.clear();
            // The mode fields are rebuilt from the present levels, since a SET_MHS may have moved
            // them after the last SET_FLOW. Returning the stored words would let a driver that
            // reads, edits and writes back restore an old level.
            PutLe32(a.data, (handshake_ & ~kDtrMask) | (l.dtr ? kDtrActive : 0));
            PutLe32(a.data, (replace_ & ~kRtsMask) | (l.rts ? kRtsActive : 0));
            PutLe32(a.data, 0);
            PutLe32(a.data, 0);
            break;
        case kGetMdmsts: a.data = {static_cast<uint8_t>((l.dtr ? kDtr : 0) | (l.rts ? kRts : 0))}; break;
        case kSetBreak: lines.SetBreak(s.value != 0, now); break;
        case kSetBaudrate:
            baud_ = Le32(out, 0);
            Reframe(lines, now);
            break;
        case kGetBaudrate: PutLe32(a.data, baud_); break;
        case kSetLineCtl:
            lineCtl_ = s.value;
            Reframe(lines, now);
            break;
        case kGetLineCtl: a.data = {static_cast<uint8_t>(lineCtl_), static_cast<uint8_t>(lineCtl_ >> 8)}; break;
        case kGetCommStatus: a.data.assign(0x13, 0); break;  // nothing queued either way
        case kVendorSpecific:
            if (s.In()) a.data.assign(s.length, 0);
            // Comes after the zero fill so that the part number replaces it with its single byte.
            if (s.value == kGetPartnum) a.data = {kPartCp2102};
            break;
        default:
            // Unknown reads get zeros of the length asked for, and unknown writes are accepted, so
            // neither stalls.
            if (s.In()) a.data.assign(s.length, 0);
        }
        return a;
    }

private:
    void Reframe(UartLines& lines, int64_t now) {
        // 0x0800 gives 8 data bits and 1 stop bit, 0x0702 gives 7 and 2. A data count outside 5 to
        // 8 is taken as 8, and bits 4 to 7 are not looked at.
        int data = (lineCtl_ >> 8) & 0x0F;
        lines.SetFrame(baud_, data >= 5 && data <= 8 ? data : 8, (lineCtl_ & 0x0F) == 2 ? 2 : 1, now);
    }

    uint32_t handshake_ = 0, replace_ = 0;
    // These starting values reach the lines only when the first rate or line control request calls
    // Reframe(), which sends both, so the two may come in either order.
    uint32_t baud_ = 9600;
    uint16_t lineCtl_ = 0x0800;
};

}  // namespace

std::unique_ptr<ChipModel> MakeCp2102() {
    return std::make_unique<Cp2102>();
}

}  // namespace adapters
