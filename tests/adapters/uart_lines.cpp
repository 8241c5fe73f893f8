/*
 * Merges two time-ordered queues, the edges of bytes being sent and the pin states clocked out in
 * bit-bang mode, into one stream of level changes driven into the register chain. The calls that
 * set levels or queue them first run Advance(now), so edges already due are applied before the new
 * request takes effect. Each change passes through Apply, which updates the levels, the chain and
 * the listener in that order. Time has to be passed in without going backwards for the events to
 * stay in order.
 */
#include "uart_lines.h"

#include <math.h>

namespace adapters {

void UartLines::Apply(const Levels& next, int64_t at, const char* cause) {
    // A request that changes nothing causes no event: a break set while a 0 bit already holds the
    // line spacing is silent.
    if (next.dtr == levels_.dtr && next.rts == levels_.rts && next.strobe == levels_.strobe) return;
    levels_ = next;
    chain_.Drive(next.dtr, next.rts, next.strobe);
    if (listener_) listener_(LineEvent{at, levels_, chain_.Outputs(), cause});
}

int64_t UartLines::NextTransition() const {
    int64_t txd = txd_.empty() ? -1 : txd_.front().at;
    int64_t pins = clocked_.empty() ? -1 : clocked_.front().at;
    if (txd < 0) return pins;
    return pins < 0 || txd < pins ? txd : pins;
}

void UartLines::Advance(int64_t now) {
    for (;;) {
        bool txdDue = !txd_.empty() && txd_.front().at <= now;
        bool pinsDue = !clocked_.empty() && clocked_.front().at <= now;
        // On a tie the pin state goes first, and the transmit edge then changes only the strobe on
        // top of it.
        if (pinsDue && (!txdDue || clocked_.front().at <= txd_.front().at)) {
            Clocked c = clocked_.front();
            clocked_.pop_front();
            Apply(c.levels, c.at, "pins");
        } else if (txdDue) {
            Transition t = txd_.front();
            txd_.pop_front();
            txdSpacing_ = t.spacing;
            Levels next = levels_;
            next.strobe = breakHeld_ || txdSpacing_;
            Apply(next, t.at, "txd");
        } else {
            return;
        }
    }
}

void UartLines::SetAll(const Levels& levels, bool breakHeld, int64_t now, const char* cause) {
    Advance(now);
    breakHeld_ = breakHeld;
    Apply(levels, now, cause);
}

void UartLines::Clock(const std::vector<Levels>& states, double periodMicros, int64_t now) {
    Advance(now);
    // Kept unrounded between calls, so a period of 2.5 from 0 gives 0, 3, 5, 8 without drift.
    double at = clockedFreeAt_ > static_cast<double>(now) ? clockedFreeAt_ : static_cast<double>(now);
    for (const Levels& levels : states) {
        clocked_.push_back(Clocked{static_cast<int64_t>(llround(at)), levels});
        at += periodMicros;
    }
    clockedFreeAt_ = at;
    Advance(now);  // the first state goes out at once
}

void UartLines::SetModemLines(bool dtr, bool rts, int64_t now) {
    Advance(now);
    Levels next = levels_;
    next.dtr = dtr;
    next.rts = rts;
    Apply(next, now, "dtr/rts");
}

void UartLines::SetBreak(bool on, int64_t now) {
    Advance(now);
    breakHeld_ = on;
    Levels next = levels_;
    next.strobe = breakHeld_ || txdSpacing_;
    Apply(next, now, "break");
}

void UartLines::SetFrame(double baud, int dataBits, int stopBits, int64_t now) {
    Advance(now);
    if (!txd_.empty()) ++frameChangesMidByte_;
    // A rate of zero or less keeps the old one, as Send divides by it.
    baud_ = baud > 0 ? baud : baud_;
    dataBits_ = dataBits;
    stopBits_ = stopBits;
}

void UartLines::Send(const std::vector<uint8_t>& bytes, int64_t now) {
    Advance(now);
    double bit = 1e6 / baud_;
    double at = static_cast<double>(lineFreeAt_ > now ? lineFreeAt_ : now);
    // Edges are queued only where the level changes, so the comparison starts from the level after
    // the last queued edge. At 10000 baud, 8 data bits, 0x0F from time 0 gives edges at 0, 100,
    // 500 and 900.
    bool spacing = txd_.empty() ? txdSpacing_ : txd_.back().spacing;
    auto level = [&](bool s) {
        if (s != spacing) txd_.push_back(Transition{static_cast<int64_t>(llround(at)), s});
        spacing = s;
    };
    for (uint8_t byte : bytes) {
        level(true);  // start bit
        at += bit;
        for (int k = 0; k < dataBits_; ++k) {
            level(((byte >> k) & 1) == 0);
            at += bit;
        }
        level(false);  // stop bits, marking
        at += bit * stopBits_;
    }
    lineFreeAt_ = static_cast<int64_t>(llround(at));
    Advance(now);  // the start bit goes out at once
}

}  // namespace adapters
