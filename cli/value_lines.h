// VALUE '-': the VALUEs on standard input, one a line, read the one way for every send that
// takes them. Blanks around a VALUE and blank lines are passed over.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "options.h"

namespace cli {

class ValueLines {
public:
    // `stopped`, when given, ends the lines early (a signal came).
    explicit ValueLines(FILE* in, bool (*stopped)() = nullptr) : in_(in), stopped_(stopped) {}
    ~ValueLines();
    ValueLines(const ValueLines&) = delete;
    ValueLines& operator=(const ValueLines&) = delete;

    enum Got { kValue, kEnd, kBad };
    // The next VALUE, read for a word of `bits` bits: kValue with *value, kEnd at the end of
    // the input, or kBad with the usage error, which names the line.
    Got Next(int32_t bits, Value* value, std::string* error);

private:
    bool NextText(std::string* text);

    FILE* in_;
    bool (*stopped_)();
    char* line_ = nullptr;
    size_t room_ = 0;
    int number_ = 0;  // of the line last read, from 1
};

}  // namespace cli
