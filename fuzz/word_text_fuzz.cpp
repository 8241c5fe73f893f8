// A word's text through the one reader, in the forms of every way in (the tool's VALUE,
// kavril.toml, MQTT, the API's "hex"). Beyond not crashing: a word read is within the widths
// its forms allow, and the word written out again (as 0x and its digits, and in binary where
// the forms take it) reads back as the same word.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "word_text.h"

namespace {

using kavril::Underscores;
using kavril::Word;
using kavril::WordFault;
using kavril::WordForms;

WordForms Forms(int which) {
    WordForms forms;
    switch (which) {
    case 0:  // the tool's VALUE
        forms.binary = true;
        forms.underscores = Underscores::kBetweenDigits;
        forms.decimalBits = 32;
        forms.mostBits = 4096;
        break;
    case 1:  // kavril.toml
        forms.binary = true;
        forms.underscores = Underscores::kAnywhere;
        forms.mostDecimalDigits = 20;
        break;
    case 2:  // MQTT
        forms.mostDecimalDigits = 20;
        break;
    default:  // the API's "hex"
        forms.bareHex = true;
        forms.mostDigits = 1024;
        break;
    }
    return forms;
}

void Check(bool holds) {
    if (!holds) abort();
}

std::string Binary(const Word& word) {
    std::string text = "0b";
    for (int bit = word.Width(); bit-- > 0;) text += word.Test(bit) ? '1' : '0';
    return word.IsZero() ? "0b0" : text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (int which = 0; which < 4; ++which) {
        const WordForms forms = Forms(which);
        Word word = 0x5A5A;
        const WordFault fault = kavril::ReadWord(text, forms, &word);
        if (fault != WordFault::kNone) {
            Check(word == Word(0x5A5A));  // a refusal leaves the word alone
            continue;
        }
        if (forms.mostBits != 0) Check(word.FitsIn(forms.mostBits));
        Word again;
        Check(kavril::ReadWord("0x" + word.Hex(0), forms, &again) == WordFault::kNone);
        Check(again == word);
        if (forms.binary) {
            Check(kavril::ReadWord(Binary(word), forms, &again) == WordFault::kNone);
            Check(again == word);
        }
    }
    return 0;
}
