#include "options.h"

#include <CLI/CLI.hpp>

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

Parsed Just(Action action) {
    Parsed parsed;
    parsed.action = action;
    return parsed;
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
    if (args.empty()) return Just(Action::kBareUsage);

    Parsed parsed;
    Options& options = parsed.options;
    std::string bits;
    std::vector<std::string> values;
    bool help = false;
    bool version = false;
    bool list = false;

    CLI::App app("", "kavril");
    app.set_help_flag();  // the help text is ours: Usage()
    app.allow_extras();   // so that unknown options are named in our words, below
    app.allow_windows_style_options(false);  // /dev/ttyUSB0, C:/x.svg are values everywhere
    // As with getopt: a repeated option's last value counts.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // A value may be missing (expected 0 or 1) so that the message can say which one, not
    // CLI11's "1 required TEXT missing".
    CLI::Option* port = app.add_option("-p,--port", options.port)->expected(0, 1);
    CLI::Option* bitsOption = app.add_option("-n,--bits", bits)->expected(0, 1);
    CLI::Option* svg = app.add_option("--svg", options.svgFile)->expected(0, 1);
    CLI::Option* configFile = app.add_option("--config", options.configFile)->expected(0, 1);
    app.add_flag("--trace", options.trace);
    app.add_flag("--simulate", options.simulate);
    app.add_flag("--list", list);
    app.add_flag("-h,--help", help);
    app.add_flag("-V,--version", version);
    app.add_option("VALUE", values);
    // serve's options are its own: everything after the word goes to it untouched.
    CLI::App* serve = app.add_subcommand("serve")->prefix_command();
    CLI::App* config = app.add_subcommand("config")->fallthrough();
    CLI::App* check = config->add_subcommand("check")->fallthrough();

    // CLI11 wants the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        return Error(error.what());
    }

    if (serve->parsed()) {
        if (args[0] != "serve") return Error("'serve' comes first: kavril serve [OPTIONS]");
        parsed.action = Action::kServe;
        parsed.serveArgs = args.size() - 1;
        return parsed;
    }
    if (help) return Just(Action::kHelp);
    if (version) return Just(Action::kVersion);
    if (list) return Just(Action::kList);

    for (const std::string& extra : app.remaining()) {
        if (extra == "--") continue;  // the end of the options, which CLI11 also lists here
        return Error("unknown option '" + extra + "'");
    }
    for (const auto& [option, name, hint] :
         {std::make_tuple(port, "-p", "-p PORT or --port=PORT"),
          std::make_tuple(bitsOption, "-n", "-n BITS or --bits=BITS"),
          std::make_tuple(svg, "--svg", "--svg FILE or --svg=FILE"),
          std::make_tuple(configFile, "--config", "--config FILE or --config=FILE")}) {
        if (option->count() > 0 && option->results().back().empty()) {
            return Error(std::string(name) + " needs a value (" + hint + ")");
        }
    }

    if (config->parsed()) {
        if (!check->parsed()) return Error("config needs a command: kavril config check");
        if (!values.empty()) return Error("unexpected argument '" + values[0] + "'");
        parsed.action = Action::kConfigCheck;
        return parsed;
    }

    if (bitsOption->count() > 0) {
        uint32_t n = 0;
        if (!ParseValue(bits, &n) || n < 1 || n > 32) {
            return Error("bad BITS '" + bits + "' (want 1 to 32)");
        }
        options.bits = static_cast<int32_t>(n);
        options.bitsGiven = true;
    }
    if (values.empty()) return Error("missing VALUE");
    if (values.size() > 1) return Error("unexpected argument '" + values[1] + "'");
    options.valueText = values[0];
    if (!ParseValue(values[0], &options.value)) {
        return Error("bad VALUE '" + values[0] +
                     "' (want 0xA5, 165 or 0b10100101, at most 32 bits)");
    }
    parsed.action = Action::kSend;
    return parsed;
}

std::string WidthError(const Options& options) {
    // As the HTTP API does: a bit that would not go out is a mistake, not a request.
    int needed = 0;
    while (needed < 32 && (options.value >> needed) != 0) ++needed;
    if (needed <= options.bits) return "";
    return "VALUE '" + options.valueText + "' needs " + std::to_string(needed) +
           " bits, more than BITS (" + std::to_string(options.bits) + ")";
}

std::string Usage(const std::string& portHelp, const std::string& buildOptions,
                  const std::string& buildNotes) {
    return "usage: kavril [-p PORT] [-n BITS] VALUE\n"
           "       kavril --list | config check | serve [OPTIONS] | --help | --version\n"
           "Shifts the low BITS bits of VALUE into the CD4094 on PORT, most significant first,\n"
           "and prints the library's report.\n"
           "  -p PORT     " +
           portHelp +
           "\n"
           "              or a port named in kavril.toml (long form --port PORT)\n"
           "  -n BITS     bits to shift, 1 to 32 (default 8 or the named port's; --bits)\n"
           "  VALUE       hexadecimal 0xA5, decimal 165 or binary 0b1010_0101\n"
           "  --config F  read the config file F alone, not /etc/kavril/kavril.toml\n"
           "              and then ~/.config/kavril/kavril.toml\n" +
           buildOptions +
           "  -h, --help  this text\n"
           "  -V, --version  the version\n"
           "Commands:\n"
           "  config check  check the config files and list their ports; sends nothing\n"
           "  serve       the outputs as a web page and an HTTP API ('kavril serve --help')\n" +
           buildNotes +
           "Exit status: 0 transmitted, 1 port not available, 2 usage error or bad config\n"
           "file (nothing sent), 3 transmitted but the --svg diagram could not be written.\n";
}

}  // namespace cli
