/*
 * Turns text into a Word within the limits a WordForms sets, and a Word back into text for
 * messages. ReadWord chooses hexadecimal, binary or decimal from the prefix and the form flags,
 * and Digits then checks the characters and drops the underscores. The bare digits go on to Hex,
 * Binary or Decimal, which apply the width limits and make the value, so the limits count digits
 * and not underscores.
 */
#include "word_text.h"

#include <stdint.h>

#include <algorithm>

namespace kavril {
namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The digits of `text` from `from` on, the underscores the forms allow taken out; false when a
// character is not a digit of `base` or an underscore stands where it may not.
bool Digits(const std::string& text, size_t from, int base, Underscores underscores,
            std::string* digits) {
    // Starts false and is also the result, so an empty text and a leading, doubled or trailing
    // underscore are all refused: 1_000 passes, while _1, 1__0 and 1_ do not.
    bool afterDigit = false;
    for (size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_' && underscores == Underscores::kBetweenDigits) {
            if (!afterDigit) return false;
            afterDigit = false;
            continue;
        }
        const int digit = DigitValue(c);
        if (digit < 0 || digit >= base) return false;
        digits->push_back(c);
        afterDigit = true;
    }
    return afterDigit;
}

WordFault Decimal(const std::string& digits, const WordForms& forms, Word* word) {
    if (forms.mostDecimalDigits != 0 && digits.size() > forms.mostDecimalDigits) {
        return WordFault::kDecimalTooWide;
    }
    // A 64-bit value cannot be shifted by 64, so the full width has its limit written out.
    const uint64_t largest =
        forms.decimalBits >= 64 ? UINT64_MAX : (uint64_t{1} << forms.decimalBits) - 1;
    uint64_t value = 0;
    for (char c : digits) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, which could wrap. With decimalBits 8 the limit is 255:
        // after 25, a 6 gives (255 - 6) / 10 = 24 and is refused, a 5 gives 25 and passes.
        if (value > (largest - digit) / 10) return WordFault::kDecimalTooWide;
        value = value * 10 + digit;
    }
    *word = Word(value);
    return WordFault::kNone;
}

WordFault Binary(const std::string& digits, const WordForms& forms, Word* word) {
    const size_t first = digits.find('1');
    // Counted from the first 1, so 0010 has width 2, and digits that are all zeros have width 0
    // and make the zero word.
    const size_t width = first == std::string::npos ? 0 : digits.size() - first;
    if (forms.mostBits != 0 && width > static_cast<size_t>(forms.mostBits)) {
        return WordFault::kTooWide;
    }
    Word made;
    for (size_t i = 0; i < width; ++i) {
        if (digits[digits.size() - 1 - i] == '1') made |= Word::Bit(static_cast<int>(i));
    }
    *word = made;
    return WordFault::kNone;
}

WordFault Hex(const std::string& digits, const WordForms& forms, Word* word) {
    if (forms.mostDigits != 0 && digits.size() > forms.mostDigits) return WordFault::kTooWide;
    Word made;
    if (!Word::FromHex(digits, &made)) return WordFault::kNotAWord;
    if (forms.mostBits != 0 && !made.FitsIn(forms.mostBits)) return WordFault::kTooWide;
    *word = made;
    return WordFault::kNone;
}

}  // namespace

WordFault ReadWord(const std::string& given, const WordForms& forms, Word* word) {
    std::string text = given;
    Underscores underscores = forms.underscores;
    if (underscores == Underscores::kAnywhere) {
        text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
        underscores = Underscores::kNone;
    }
    const bool prefixed = text.size() > 2 && text[0] == '0';
    const char mark = prefixed ? text[1] : '\0';
    std::string digits;
    // bareHex comes before the binary test: with it set, 0b10 is four hexadecimal digits, not the
    // number two.
    if (mark == 'x' || mark == 'X' || forms.bareHex) {
        const size_t from = (mark == 'x' || mark == 'X') ? 2 : 0;
        if (!Digits(text, from, 16, underscores, &digits)) return WordFault::kNotAWord;
        return Hex(digits, forms, word);
    }
    if (forms.binary && (mark == 'b' || mark == 'B')) {
        if (!Digits(text, 2, 2, underscores, &digits)) return WordFault::kNotAWord;
        return Binary(digits, forms, word);
    }
    if (!Digits(text, 0, 10, underscores, &digits)) return WordFault::kNotAWord;
    return Decimal(digits, forms, word);
}

std::string WordShown(const Word& word) {
    if (word.FitsIn(64)) return std::to_string(word.Low64());
    return "0x" + word.Hex(0);
}

}  // namespace kavril
