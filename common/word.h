// A port's word at any width the chain has (up to 4096 bits): bit 0 is Q1. A number converts
// to a word on its own, so a word of up to 64 bits is written as one.
#pragma once
#include <stdint.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace kavril {

class Word {
public:
    Word() = default;
    Word(uint64_t low);  // NOLINT: a number is a word

    static Word Bit(int bit);
    static Word Ones(int bits);  // bits 0 .. bits - 1
    // Hexadecimal digits, most significant first, either case; false for anything else.
    static bool FromHex(const std::string& digits, Word* word);

    bool Test(int bit) const;
    bool IsZero() const { return limbs_.empty(); }
    int Width() const;  // up to the highest bit set; 0 for zero
    bool FitsIn(int bits) const { return Width() <= bits; }
    uint32_t Low32() const;
    uint64_t Low64() const;

    // (bits + 3) / 4 upper-case digits, at least `least`: the word as a port of `bits` shows it.
    std::string Hex(int bits, int least = 1) const;
    // (bits + 7) / 8 bytes, most significant first: the port-handle entry's form.
    std::vector<uint8_t> BigEndian(int bits) const;

    Word& operator|=(const Word& other);
    Word& operator&=(const Word& other);
    Word& operator^=(const Word& other);
    Word Without(const Word& clear) const;  // this and not `clear`

    friend Word operator|(Word a, const Word& b) { return a |= b; }
    friend Word operator&(Word a, const Word& b) { return a &= b; }
    friend Word operator^(Word a, const Word& b) { return a ^= b; }
    friend bool operator==(const Word& a, const Word& b) { return a.limbs_ == b.limbs_; }
    friend bool operator!=(const Word& a, const Word& b) { return !(a == b); }

private:
    void Trim();
    std::vector<uint64_t> limbs_;  // least significant first; no zero limb at the top
};

// 0x... for test messages.
std::ostream& operator<<(std::ostream& out, const Word& word);

}  // namespace kavril
