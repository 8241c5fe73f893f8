// A word as the pin states an FTDI chip in asynchronous bit-bang mode clocks out by itself,
// one state a period: the lines the serial driver would switch one USB transfer at a time
// become bytes of one buffer, sent in one transfer.
//
// Pins of the usual adapter: TXD (D0) carries the strobe, RTS (D2) the clock, DTR (D4) the
// data. An RS-232 transceiver between the chip and the register inverts, so a line the serial
// driver makes active (and TXD held in break) is a low pin here.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "kavril_port.h"

namespace kavril {

const uint8_t kPinStrobe = 0x01;  // TXD, D0
const uint8_t kPinClock = 0x04;   // RTS, D2
const uint8_t kPinData = 0x10;    // DTR, D4
const uint8_t kPinsOut = kPinStrobe | kPinClock | kPinData;
// Every line inactive: what the pins read as inputs, pulled up.
const uint8_t kPinsIdle = kPinsOut;

// The most states one word takes: the strobe lowered, clock low with the data and clock high
// for each bit, the strobe raised.
const size_t kMostPinStates = 2 * KAVRIL_PORT_MOST_BITS + 2;

// The states of one word, in storage the caller gives (kMostPinStates bytes), so that nothing
// is allocated once the word is under way. As on the serial driver, the clock low and the data
// leave together, a rising clock leaves on its own and a state that changes nothing is left out.
class PinStates {
public:
    PinStates(uint8_t* storage, uint8_t current) : states_(storage), out_(current), wanted_(current) {}

    void Want(uint8_t pin, bool active) {
        wanted_ = active ? static_cast<uint8_t>(wanted_ & ~pin) : static_cast<uint8_t>(wanted_ | pin);
    }
    // Appends the wanted state when it differs from the last one.
    void Flush() {
        if (wanted_ == out_ || count_ >= kMostPinStates) return;
        states_[count_++] = wanted_;
        out_ = wanted_;
    }
    // After the states went out: the next word starts from the last of them.
    void Clear() { count_ = 0; }
    // Forgets what was wanted and not yet out, and takes `current` as the pins' state.
    void Reset(uint8_t current) {
        count_ = 0;
        out_ = wanted_ = current;
    }

    const uint8_t* States() const { return states_; }
    size_t Count() const { return count_; }
    uint8_t Last() const { return out_; }

private:
    uint8_t* states_;
    size_t count_ = 0;
    uint8_t out_;
    uint8_t wanted_;
};

// The line calls of port.h on a word's states, so that port_cycle.h's ShiftBit makes them.
inline void SetRts(PinStates& word, bool active) {
    // Data must be settled before the register takes it on the rising clock.
    if (active) word.Flush();
    word.Want(kPinClock, active);
    if (active) word.Flush();
}

inline void SetDtr(PinStates& word, bool active) {
    word.Want(kPinData, active);
}

// The strobe falls on its own, before the first bit, and rises on its own after the last.
inline void ClearBreak(PinStates& word) {
    word.Want(kPinStrobe, false);
    word.Flush();
}

inline void SetBreak(PinStates& word) {
    word.Want(kPinStrobe, true);
    word.Flush();
}

}  // namespace kavril
