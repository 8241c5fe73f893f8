// A length of time written as text, read the one way every way in reads it: the tool's
// grammar (500ms, 1.5s, 1m) or a plain number of seconds, as the way in allows (DurationForms).
#pragma once
#include <string>

namespace kavril {

const int kDayMs = 86400 * 1000;
const int kWeekMs = 7 * kDayMs;

struct DurationForms {
    bool units = true;         // 500ms, 1.5s
    bool minutes = false;      // 1m, 1.5m
    bool hours = false;        // 2h, 1.5h
    bool bareSeconds = false;  // 10, 0.5, .5: seconds without a unit
    bool zero = false;         // "0" (without a unit) and no time at all
    int mostMs = kDayMs;
};

// In milliseconds; a unit's digits past the thousandth are dropped. False for anything else.
bool ReadDuration(const std::string& text, const DurationForms& forms, int* ms);

// A number of seconds (kavril.toml's 10 or 0.5) in milliseconds: more than nothing, at most
// `mostMs`; false otherwise.
bool SecondsToMs(double seconds, int mostMs, int* ms);

}  // namespace kavril
