#include "options.h"

namespace cli {
namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Parsed Error(std::string what) {
    Parsed parsed;
    parsed.error = std::move(what);
    return parsed;
}

// "-1" is a bad value rather than an unknown option.
bool IsOption(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-' && DigitValue(arg[1]) < 0;
}

}  // namespace

bool ParseValue(const std::string& text, uint32_t* value) {
    unsigned base = 10;
    size_t i = 0;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    } else if (text.size() > 1 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        base = 2;
        i = 2;
    }
    uint64_t result = 0;
    bool afterDigit = false;
    for (; i < text.size(); ++i) {
        if (text[i] == '_') {
            if (!afterDigit) return false;
            afterDigit = false;
            continue;
        }
        int digit = DigitValue(text[i]);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) return false;
        result = result * base + static_cast<unsigned>(digit);
        if (result > UINT32_MAX) return false;
        afterDigit = true;
    }
    if (!afterDigit) return false;
    *value = static_cast<uint32_t>(result);
    return true;
}

Parsed ParseArgs(const std::vector<std::string>& args) {
    Parsed parsed;
    Options& options = parsed.options;
    std::vector<std::string> values;
    bool optionsEnded = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || !IsOption(arg)) {
            values.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "-h" || arg == "--help") {
            parsed.action = Action::kHelp;
            return parsed;
        } else if (arg == "--version") {
            parsed.action = Action::kVersion;
            return parsed;
        } else if (arg == "--list") {
            parsed.action = Action::kList;
            return parsed;
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "--simulate") {
            options.simulate = true;
        } else if (arg == "-p" || arg == "-n" || arg == "--svg") {
            if (i + 1 == args.size()) return Error(arg + " needs a value");
            const std::string& next = args[++i];
            if (arg == "-p") {
                options.port = next;
            } else if (arg == "--svg") {
                if (next.empty()) return Error("--svg needs a file name");
                options.svgFile = next;
            } else {
                uint32_t bits = 0;
                if (!ParseValue(next, &bits) || bits < 1 || bits > 32) {
                    return Error("bad BITS '" + next + "' (want 1 to 32)");
                }
                options.bits = static_cast<int32_t>(bits);
            }
        } else {
            return Error("unknown option '" + arg + "'");
        }
    }

    if (values.empty()) return Error("missing VALUE");
    if (values.size() > 1) return Error("unexpected argument '" + values[1] + "'");
    if (!ParseValue(values[0], &options.value)) {
        return Error("bad VALUE '" + values[0] +
                     "' (want 0xA5, 165 or 0b10100101, at most 32 bits)");
    }
    // As the HTTP API does: a bit that would not go out is a mistake, not a request.
    int needed = 0;
    while (needed < 32 && (options.value >> needed) != 0) ++needed;
    if (needed > options.bits) {
        return Error("VALUE '" + values[0] + "' needs " + std::to_string(needed) +
                     " bits, more than BITS (" + std::to_string(options.bits) + ")");
    }
    parsed.action = Action::kSend;
    return parsed;
}

std::string Usage(const std::string& portHelp, const std::string& buildOptions,
                  const std::string& buildNotes) {
    return "usage: kavril [-p PORT] [-n BITS] VALUE\n"
           "Shifts the low BITS bits of VALUE into the CD4094 on PORT, most significant first,\n"
           "and prints the library's report.\n"
           "  -p PORT     " +
           portHelp +
           "\n"
           "  -n BITS     bits to shift, 1 to 32 (default 8)\n"
           "  VALUE       hexadecimal 0xA5, decimal 165 or binary 0b1010_0101\n" +
           buildOptions +
           "  -h, --help  this text\n"
           "  --version   the version\n" +
           buildNotes +
           "Exit status: 0 transmitted, 1 port not available, 2 usage error, 3 transmitted but\n"
           "the --svg diagram could not be written.\n";
}

}  // namespace cli
