#include "uart_lines.h"

#include <math.h>

namespace adapters {

void UartLines::Apply(const Levels& next, int64_t at, const char* cause) {
    if (next.dtr == levels_.dtr && next.rts == levels_.rts && next.strobe == levels_.strobe) return;
    levels_ = next;
    chain_.Drive(next.dtr, next.rts, next.strobe);
    if (listener_) listener_(LineEvent{at, levels_, chain_.Outputs(), cause});
}

void UartLines::Advance(int64_t now) {
    while (!txd_.empty() && txd_.front().at <= now) {
        Transition t = txd_.front();
        txd_.pop_front();
        txdSpacing_ = t.spacing;
        Levels next = levels_;
        next.strobe = breakHeld_ || txdSpacing_;
        Apply(next, t.at, "txd");
    }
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
    baud_ = baud > 0 ? baud : baud_;
    dataBits_ = dataBits;
    stopBits_ = stopBits;
}

void UartLines::Send(const std::vector<uint8_t>& bytes, int64_t now) {
    Advance(now);
    double bit = 1e6 / baud_;
    double at = static_cast<double>(lineFreeAt_ > now ? lineFreeAt_ : now);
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
