/*
 * Turns written lengths of time into whole milliseconds. ReadDuration has Number split the leading
 * digits into a whole part and thousandths, then lets the caller's DurationForms decide whether
 * what follows is an allowed unit. The sums are done in integers, so 1.5s is exactly 1500, and *ms
 * is written only on success.
 */
#include "duration.h"

#include <stdint.h>

namespace kavril {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// WHOLE[.FRACTION] at the start of `text`: the whole part and the thousandths after the point;
// `at` is left after it. A whole part of more than a day's milliseconds is refused early.
bool Number(const std::string& text, bool looseDot, size_t* at, uint64_t* whole,
            uint64_t* thousandths) {
    size_t i = 0;
    *whole = 0;
    while (i < text.size() && IsDigit(text[i])) {
        *whole = *whole * 10 + static_cast<unsigned>(text[i++] - '0');
        // Checked at each digit, so a long run of digits cannot overflow; it also keeps the
        // largest product below, the one for hours, well inside 64 bits.
        if (*whole > static_cast<uint64_t>(kDayMs)) return false;
    }
    const bool hasWhole = i > 0;
    *thousandths = 0;
    if (i < text.size() && text[i] == '.') {
        const size_t first = ++i;
        // The scale goes 100, 10, 1 and then 0, so .2579 gives 200 + 50 + 7 and the fourth digit
        // adds nothing.
        for (uint64_t scale = 100; i < text.size() && IsDigit(text[i]); ++i, scale /= 10) {
            *thousandths += scale * static_cast<unsigned>(text[i] - '0');
        }
        const bool hasFraction = i > first;
        // The seconds of --request-timeout take ".5"; the tool's units want a digit each side.
        if (looseDot ? !hasFraction : (!hasWhole || !hasFraction)) return false;
    } else if (!hasWhole) {
        return false;
    }
    *at = i;
    return true;
}

}  // namespace

bool ReadDuration(const std::string& text, const DurationForms& forms, int* ms) {
    const bool minutes = forms.minutes && text.size() > 1 && text.back() == 'm' &&
                         text[text.size() - 2] != 'm';
    const bool hours = forms.hours && text.size() > 1 && text.back() == 'h';
    size_t at = 0;
    uint64_t whole = 0;
    uint64_t thousandths = 0;
    if (!Number(text, forms.bareSeconds, &at, &whole, &thousandths)) return false;
    const std::string unit = text.substr(at);
    uint64_t total;
    if (forms.units && unit == "ms") {
        total = whole + thousandths / 1000;
    } else if ((forms.units && unit == "s") || (forms.bareSeconds && unit.empty())) {
        total = whole * 1000 + thousandths;
    } else if (minutes && unit == "m") {
        total = (whole * 1000 + thousandths) * 60;
    } else if (hours && unit == "h") {
        total = (whole * 1000 + thousandths) * 3600;
    } else if (forms.zero && unit.empty() && whole == 0 && thousandths == 0) {
        total = 0;
    } else {
        return false;
    }
    // Judged after the digits are dropped: 0.5ms and 0.0004s both come to 0 and are refused unless
    // zero is allowed.
    if (total == 0 && !forms.zero) return false;
    if (total > static_cast<uint64_t>(forms.mostMs)) return false;
    *ms = static_cast<int>(total);
    return true;
}

bool SecondsToMs(double seconds, int mostMs, int* ms) {
    const double total = seconds * 1000;
    // Written as a negation so that NaN, for which both comparisons are false, is refused as well.
    if (!(total >= 1 && total <= mostMs)) return false;
    *ms = static_cast<int>(total);
    return true;
}

}  // namespace kavril
