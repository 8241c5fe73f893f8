/*
 * Holds a word of bits as 64-bit limbs, the lowest first. The top limb is never zero and a zero
 * word has no limbs; Width depends on this, so each operation here that can clear top bits ends in
 * Trim. Bits past the last limb count as 0, so words of different lengths can be combined.
 */
#include "word.h"

#include <ostream>

namespace kavril {

Word::Word(uint64_t low) {
    if (low != 0) limbs_.push_back(low);
}

Word Word::Bit(int bit) {
    Word word;
    if (bit < 0) return word;
    word.limbs_.assign(bit / 64 + 1, 0);
    word.limbs_.back() = uint64_t{1} << (bit % 64);
    return word;
}

Word Word::Ones(int bits) {
    Word word;
    if (bits <= 0) return word;
    word.limbs_.assign((bits + 63) / 64, UINT64_MAX);
    // A multiple of 64 must skip this, as a shift by 0 would turn the full top limb into 0.
    // Ones(70) has two limbs, the upper one 0x3F.
    if (bits % 64 != 0) word.limbs_.back() = (uint64_t{1} << (bits % 64)) - 1;
    return word;
}

bool Word::FromHex(const std::string& digits, Word* word) {
    if (digits.empty()) return false;
    Word made;
    made.limbs_.assign((digits.size() + 15) / 16, 0);
    for (size_t i = 0; i < digits.size(); ++i) {
        // Taken from the last digit, sixteen to a limb: the 17th from the right starts limb 1 at
        // shift 0.
        const char c = digits[digits.size() - 1 - i];
        uint64_t value;
        if (c >= '0' && c <= '9') {
            value = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            value = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            value = c - 'A' + 10;
        } else {
            return false;
        }
        made.limbs_[i / 16] |= value << (4 * (i % 16));
    }
    made.Trim();
    *word = std::move(made);
    return true;
}

bool Word::Test(int bit) const {
    if (bit < 0 || static_cast<size_t>(bit / 64) >= limbs_.size()) return false;
    return (limbs_[bit / 64] >> (bit % 64)) & 1u;
}

int Word::Width() const {
    if (limbs_.empty()) return 0;
    // __builtin_clzll is undefined for 0, which the top limb never is. With only bit 70 set this
    // is 64 + 64 - 57 = 71.
    return static_cast<int>(limbs_.size() - 1) * 64 + 64 - __builtin_clzll(limbs_.back());
}

uint32_t Word::Low32() const {
    return static_cast<uint32_t>(Low64());
}

uint64_t Word::Low64() const {
    return limbs_.empty() ? 0 : limbs_[0];
}

std::string Word::Hex(int bits, int least) const {
    static const char kDigits[] = "0123456789ABCDEF";
    int digits = (bits + 3) / 4;
    if (digits < least) digits = least;
    // `bits` and `least` only pad with zeros; a wider word gets more digits rather than losing its
    // top.
    const int needed = (Width() + 3) / 4;
    if (digits < needed) digits = needed;
    std::string text(digits, '0');
    for (int i = 0; i < digits; ++i) {
        const size_t limb = i / 16;
        if (limb >= limbs_.size()) break;
        text[digits - 1 - i] = kDigits[(limbs_[limb] >> (4 * (i % 16))) & 0xF];
    }
    return text;
}

std::vector<uint8_t> Word::BigEndian(int bits) const {
    // 12 bits take two bytes, so 0xABC becomes 0A BC; higher bytes of the word are left out.
    const size_t bytes = (bits + 7) / 8;
    std::vector<uint8_t> out(bytes, 0);
    for (size_t i = 0; i < bytes; ++i) {
        const size_t limb = i / 8;
        if (limb >= limbs_.size()) break;
        out[bytes - 1 - i] = static_cast<uint8_t>(limbs_[limb] >> (8 * (i % 8)));
    }
    return out;
}

Word& Word::operator|=(const Word& other) {
    if (other.limbs_.size() > limbs_.size()) limbs_.resize(other.limbs_.size(), 0);
    // Needs no Trim: OR clears no bit, so the top limb stays non-zero.
    for (size_t i = 0; i < other.limbs_.size(); ++i) limbs_[i] |= other.limbs_[i];
    return *this;
}

Word& Word::operator&=(const Word& other) {
    // Limbs that `other` lacks would be ANDed with zeros, so they are cut off at once.
    if (limbs_.size() > other.limbs_.size()) limbs_.resize(other.limbs_.size());
    for (size_t i = 0; i < limbs_.size(); ++i) limbs_[i] &= other.limbs_[i];
    Trim();
    return *this;
}

Word& Word::operator^=(const Word& other) {
    if (other.limbs_.size() > limbs_.size()) limbs_.resize(other.limbs_.size(), 0);
    for (size_t i = 0; i < other.limbs_.size(); ++i) limbs_[i] ^= other.limbs_[i];
    Trim();
    return *this;
}

Word Word::Without(const Word& clear) const {
    Word word = *this;
    for (size_t i = 0; i < word.limbs_.size() && i < clear.limbs_.size(); ++i) {
        word.limbs_[i] &= ~clear.limbs_[i];
    }
    word.Trim();
    return word;
}

void Word::Trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
}

std::ostream& operator<<(std::ostream& out, const Word& word) {
    return out << "0x" << word.Hex(0);
}

}  // namespace kavril
