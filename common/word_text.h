// A word written as text, read the one way every way in reads it. Each way in says which forms
// it takes (WordForms), so a word means the same on the command line, in kavril.toml, over MQTT
// and in the API.
#pragma once
#include <stddef.h>

#include <string>

#include "word.h"

namespace kavril {

enum class Underscores {
    kNone,
    kBetweenDigits,  // 0xA5_5A, 1_000: each one between two digits
    kAnywhere,       // taken out wherever they stand, as a TOML string may have them
};

struct WordForms {
    bool binary = false;   // 0b1010_0101
    bool bareHex = false;  // hexadecimal digits with or without 0x, and nothing else ("A5")
    Underscores underscores = Underscores::kNone;
    int decimalBits = 64;          // the widest word written in decimal
    size_t mostDecimalDigits = 0;  // 0: any number of them
    int mostBits = 0;              // hexadecimal and binary, leading zeros aside; 0: any width
    size_t mostDigits = 0;         // hexadecimal digits after 0x; 0: any number of them
};

enum class WordFault {
    kNone,
    kNotAWord,        // not one of the forms
    kDecimalTooWide,  // a decimal word beyond decimalBits or mostDecimalDigits
    kTooWide,         // a hexadecimal or binary word beyond mostBits or mostDigits
};

// 0xA5, 165 or 0b10100101, as `forms` allows; *word is set only when the fault is kNone.
WordFault ReadWord(const std::string& text, const WordForms& forms, Word* word);

// As messages show a word: decimal up to 64 bits, 0x and hexadecimal wider.
std::string WordShown(const Word& word);

}  // namespace kavril
