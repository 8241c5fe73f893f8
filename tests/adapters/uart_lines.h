// What an adapter chip drives onto the register: DTR (data), RTS (clock) and its transmit line,
// whose spacing level (a held break, or the low bits of a byte going out) is the strobe. The
// chip models set the levels from the requests they decode; this keeps them, clocks the bytes
// out in time at the chip's rate, runs the CD4094 chain and tells every change.
#pragma once
#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "cd4094.h"

namespace adapters {

struct Levels {
    bool dtr = false;
    bool rts = false;
    bool strobe = false;  // the transmit line spacing: break held, or a 0 bit going out
};

// One change of the levels as the register saw it, `micros` after the model started.
struct LineEvent {
    int64_t micros = 0;
    Levels levels;
    uint32_t outputs = 0;
    std::string cause;  // "dtr/rts", "break", "txd"
};

class UartLines {
public:
    using Listener = std::function<void(const LineEvent&)>;

    explicit UartLines(int registers = 1) : chain_(registers) {}
    void OnChange(Listener listener) { listener_ = std::move(listener); }

    // Everything below happens at `now` (microseconds); transitions of bytes still going out
    // that fall due before it are applied first, in order.
    void SetModemLines(bool dtr, bool rts, int64_t now);
    void SetDtr(bool dtr, int64_t now) { SetModemLines(dtr, levels_.rts, now); }
    void SetRts(bool rts, int64_t now) { SetModemLines(levels_.dtr, rts, now); }
    void SetBreak(bool on, int64_t now);
    // The frame the chip sends bytes in from now on (start bit, `dataBits` LSB first, stop bits).
    void SetFrame(double baud, int dataBits, int stopBits, int64_t now);
    // Bytes handed to the transmitter: they go out after any still on the line.
    void Send(const std::vector<uint8_t>& bytes, int64_t now);
    // All three levels at once, the break held or not: a chip's pins going over to another
    // mode (bit-bang, and back to the UART).
    void SetAll(const Levels& levels, bool breakHeld, int64_t now, const char* cause);
    // Levels the chip clocks out by itself, one each `periodMicros`, after those still due
    // (bit-bang mode). DropClocked loses those not out yet: the chip lost its power.
    void Clock(const std::vector<Levels>& states, double periodMicros, int64_t now);
    void DropClocked() {
        clocked_.clear();
        clockedFreeAt_ = 0;
    }
    size_t ClockedPending() const { return clocked_.size(); }
    void Advance(int64_t now);

    const Levels& Now() const { return levels_; }
    bool BreakHeld() const { return breakHeld_; }
    double Baud() const { return baud_; }
    uint32_t Outputs() const { return chain_.Outputs(); }
    // When the next byte transition falls due, or -1 when the transmitter is idle.
    int64_t NextTransition() const;
    // How often the frame changed while a byte was still going out (what a real chip does
    // then is not known; the model keeps the old timing).
    int FrameChangesMidByte() const { return frameChangesMidByte_; }

private:
    struct Transition {
        int64_t at;
        bool spacing;
    };
    void Apply(const Levels& next, int64_t at, const char* cause);

    sim::Cd4094Chain chain_;
    Levels levels_;
    bool breakHeld_ = false;
    bool txdSpacing_ = false;
    double baud_ = 9600;
    int dataBits_ = 8;
    int stopBits_ = 1;
    int64_t lineFreeAt_ = 0;
    int frameChangesMidByte_ = 0;
    std::deque<Transition> txd_;
    struct Clocked {
        int64_t at;
        Levels levels;
    };
    std::deque<Clocked> clocked_;
    double clockedFreeAt_ = 0;
    Listener listener_;
};

}  // namespace adapters
