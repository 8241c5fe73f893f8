#include "entry_report.h"

#include "report.h"

namespace kavril {
namespace {

const char kBadArgument[] = "zarn: bad argument.";

// Appends what fits, keeping room for the NUL; a null `out` takes nothing.
class Writer {
public:
    Writer(char* out, size_t size) : out_(size > 0 ? out : nullptr), size_(size) {
        if (out_ != nullptr) out_[0] = '\0';
    }
    void Put(char c) {
        if (out_ == nullptr || used_ + 1 >= size_) return;
        out_[used_++] = c;
        out_[used_] = '\0';
    }
    void Put(const char* text) {
        while (*text != '\0') Put(*text++);
    }

private:
    char* out_;
    size_t size_;
    size_t used_ = 0;
};

}  // namespace

// Upper-case hexadecimal, at least two digits, as many more as the word needs: setcom's form.
void WriteTransmitted(const uint8_t* word, size_t bytes, char* out, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    Writer report(out, size);
    report.Put(kTransmitted);
    size_t digitCount = 2 * bytes;
    size_t first = 0;
    auto digitAt = [word](size_t i) { return (word[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0xF; };
    while (first + 2 < digitCount && digitAt(first) == 0) ++first;
    for (size_t i = first; i < digitCount; ++i) report.Put(digits[digitAt(i)]);
}

void WriteNotAvailable(const char* shownName, char* out, size_t size) {
    Writer report(out, size);
    report.Put(kReportPrefix);
    report.Put(shownName);
    report.Put(kNotAvailable);
}

void WriteBadArgument(char* out, size_t size) {
    Writer report(out, size);
    report.Put(kBadArgument);
}

}  // namespace kavril
