#include "options.h"

#include <algorithm>
#include <tuple>

#include <CLI/CLI.hpp>

#include "duration.h"
#include "word_text.h"

namespace cli {
namespace {

// Starts from a fresh Parsed, so the options gathered before the mistake are dropped and only the
// message goes back.
Parsed Error(std::string what) {
    Parsed parsed;
    parsed.error = std::move(what);
    return parsed;
}

// For actions that need no options; whatever else was on the command line is dropped.
Parsed Just(Action action) {
    Parsed parsed;
    parsed.action = action;
    return parsed;
}

// A VALUE on the command line: hexadecimal, decimal or binary, underscores between digits;
// decimal up to 32 bits, hexadecimal and binary up to `mostBits`.
kavril::WordForms ValueForms(int mostBits) {
    kavril::WordForms forms;
    forms.binary = true;
    forms.underscores = kavril::Underscores::kBetweenDigits;
    forms.decimalBits = 32;
    forms.mostBits = mostBits;
    return forms;
}

// BITS: 1 to kMostBits, written as a VALUE of at most 32 bits is.
bool ParseBits(const std::string& text, int32_t* bits) {
    kavril::Word word;
    if (kavril::ReadWord(text, ValueForms(32), &word) != kavril::WordFault::kNone) return false;
    const uint32_t n = word.Low32();
    if (n < 1 || n > static_cast<uint32_t>(kMostBits)) return false;
    *bits = static_cast<int32_t>(n);
    return true;
}

}  // namespace

bool ParseValue(const std::string& text, int32_t bits, Value* value, std::string* error) {
    Value parsed;
    parsed.text = text;
    if (kavril::ReadWord(text, ValueForms(bits <= 32 ? 32 : kMostBits), &parsed.word) !=
        kavril::WordFault::kNone) {
        *error = "bad VALUE '" + text + "' (want 0xA5, 165 or 0b10100101, at most " +
                 (bits <= 32 ? std::string("32 bits)")
                             : std::to_string(kMostBits) +
                                   " bits in hexadecimal or binary, 32 in decimal)");
        return false;
    }
    *value = std::move(parsed);
    return true;
}

bool ParseInterval(const std::string& text, int* milliseconds) {
    kavril::DurationForms forms;
    forms.zero = true;
    return kavril::ReadDuration(text, forms, milliseconds);
}

bool ParseDuration(const std::string& text, int* milliseconds) {
    kavril::DurationForms forms;
    forms.minutes = true;
    return kavril::ReadDuration(text, forms, milliseconds);
}

const char* CommandName(Command command) {
    switch (command) {
    case Command::kValue: return "VALUE";
    case Command::kOn: return "on";
    case Command::kOff: return "off";
    case Command::kToggle: return "toggle";
    case Command::kPulse: return "pulse";
    case Command::kAllOff: return "all-off";
    case Command::kStatus: return "status";
    }
    return "";
}

bool HeldOpen(const Options& options) {
    return options.values.size() > 1 || options.fromInput || options.bits > 32 || options.bitbang;
}

namespace {

// What CLI11 reads into besides the options themselves, before any of it is checked.
struct Raw {
    std::string bits;
    std::string interval;
    std::vector<std::string> values;       // the VALUEs, or a command's stray arguments
    std::vector<std::string> commandArgs;  // a command's OUTPUTs (and a pulse's DURATION)
    bool help = false;
    bool version = false;
    bool list = false;
};

// The command line as CLI11 reads it: every option, command and argument.
class Grammar {
public:
    Grammar(Options* options, Raw* raw);
    // False with CLI11's message.
    bool Parse(const std::vector<std::string>& args, std::string* error);

    CLI::App app{"", "kavril"};
    CLI::Option* port;
    CLI::Option* bits;
    CLI::Option* svg;
    CLI::Option* configFile;
    CLI::Option* interval;
    std::vector<std::pair<Command, CLI::App*>> commands;
    CLI::App* serve;
    CLI::App* config;
    CLI::App* check;
};

Grammar::Grammar(Options* options, Raw* raw) {
    app.set_help_flag();  // the help text is ours: Usage()
    app.allow_extras();   // so that unknown options are named in our words, below
    app.allow_windows_style_options(false);  // /dev/ttyUSB0, C:/x.svg are values everywhere
    // As with getopt: a repeated option's last value counts.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // A value may be missing (expected 0 or 1) so that the message can say which one, not
    // CLI11's "1 required TEXT missing".
    port = app.add_option("-p,--port", options->port)->expected(0, 1);
    bits = app.add_option("-n,--bits", raw->bits)->expected(0, 1);
    svg = app.add_option("--svg", options->svgFile)->expected(0, 1);
    configFile = app.add_option("--config", options->configFile)->expected(0, 1);
    interval = app.add_option("--interval", raw->interval)->expected(0, 1);
    app.add_flag("--trace", options->trace);
    app.add_flag("--simulate", options->simulate);
    app.add_flag("--bitbang", options->bitbang);
    app.add_flag("--list", raw->list);
    app.add_flag("-h,--help", raw->help);
    app.add_flag("-V,--version", raw->version);
    app.add_flag("--json", options->json);
    app.add_option("VALUE", raw->values);
    // One output at a time; the options may stand before or after the command.
    for (Command command : {Command::kOn, Command::kOff, Command::kToggle, Command::kPulse,
                            Command::kAllOff, Command::kStatus}) {
        CLI::App* sub = app.add_subcommand(CommandName(command))->fallthrough();
        sub->add_option("OUTPUT", raw->commandArgs);
        commands.emplace_back(command, sub);
    }
    // serve's options are its own: everything after the word goes to it untouched.
    serve = app.add_subcommand("serve")->prefix_command();
    config = app.add_subcommand("config")->fallthrough();
    check = config->add_subcommand("check")->fallthrough();
}

bool Grammar::Parse(const std::vector<std::string>& args, std::string* error) {
    // CLI11 wants the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& failed) {
        *error = failed.what();
        return false;
    }
    return true;
}

// Unknown options, and options given without their value: the usage error, or empty.
std::string Leftovers(const Grammar& grammar) {
    for (const std::string& extra : grammar.app.remaining()) {
        if (extra == "--") continue;  // the end of the options, which CLI11 also lists here
        return "unknown option '" + extra + "'";
    }
    for (const auto& [option, name, hint] :
         {std::make_tuple(grammar.port, "-p", "-p PORT or --port=PORT"),
          std::make_tuple(grammar.bits, "-n", "-n BITS or --bits=BITS"),
          std::make_tuple(grammar.svg, "--svg", "--svg FILE or --svg=FILE"),
          std::make_tuple(grammar.configFile, "--config", "--config FILE or --config=FILE"),
          std::make_tuple(grammar.interval, "--interval", "--interval 200ms or --interval=1.5s")}) {
        if (option->count() > 0 && option->results().back().empty()) {
            return std::string(name) + " needs a value (" + hint + ")";
        }
    }
    return "";
}

// -n and --interval, read before the commands, which take -n (a port's bits) and refuse
// --interval: the usage error, or empty.
std::string ReadNumbers(const Grammar& grammar, const Raw& raw, Options* options) {
    if (grammar.bits->count() > 0) {
        if (!ParseBits(raw.bits, &options->bits)) {
            return "bad BITS '" + raw.bits + "' (want 1 to " + std::to_string(kMostBits) + ")";
        }
        options->bitsGiven = true;
    }
    if (grammar.interval->count() > 0 && !ParseInterval(raw.interval, &options->intervalMs)) {
        return "bad --interval '" + raw.interval + "' (want a time such as 200ms or 1.5s)";
    }
    return "";
}

// `kavril [OPTIONS] COMMAND ARGS`: the command's own arguments checked, and the options that
// only a VALUE's send has refused.
Parsed ParseCommand(Command command, const std::vector<std::string>& values,
                    const std::vector<std::string>& args, Parsed parsed) {
    Options& options = parsed.options;
    const std::string name = CommandName(command);
    if (!values.empty()) return Error("unexpected argument '" + values[0] + "'");
    if (options.trace || !options.svgFile.empty() || options.intervalMs > 0) {
        return Error("--trace, --svg and --interval go with VALUEs, not with " + name);
    }
    options.command = command;
    switch (command) {
    case Command::kOn:
    case Command::kOff:
    case Command::kToggle:
        if (args.empty()) {
            return Error(name + " needs an OUTPUT: a name from the config or a number from 1 " +
                         "(kavril -p relays " + name + " pump)");
        }
        options.outputs = args;
        break;
    case Command::kPulse:
        if (args.size() != 2) {
            return Error("pulse needs an OUTPUT and a DURATION (kavril -p relays pulse gate 2s)");
        }
        if (!ParseDuration(args[1], &options.pulseMs)) {
            return Error("bad DURATION '" + args[1] + "' (want a time such as 500ms, 2s or 1m)");
        }
        options.outputs = {args[0]};
        break;
    case Command::kAllOff:
    case Command::kStatus:
    case Command::kValue:
        if (!args.empty()) return Error("unexpected argument '" + args[0] + "'");
        break;
    }
    parsed.action = Action::kOutputs;
    return parsed;
}

Parsed ParseServe(const std::vector<std::string>& args, Parsed parsed) {
    if (args[0] != "serve") return Error("'serve' comes first: kavril serve [OPTIONS]");
    parsed.action = Action::kServe;
    parsed.serveArgs = args.size() - 1;
    return parsed;
}

Parsed ParseConfig(const Grammar& grammar, const std::vector<std::string>& values, Parsed parsed) {
    if (!grammar.check->parsed()) return Error("config needs a command: kavril config check");
    if (!values.empty()) return Error("unexpected argument '" + values[0] + "'");
    parsed.action = Action::kConfigCheck;
    return parsed;
}

// The VALUEs, or '-' for standard input: the usage error, or empty.
std::string ReadValues(const std::vector<std::string>& values, Options* options) {
    if (values.empty()) return "missing VALUE";
    if (std::find(values.begin(), values.end(), "-") != values.end()) {
        if (values.size() > 1) {
            return "'-' reads the VALUEs from standard input: give no other VALUE";
        }
        options->fromInput = true;
        return "";
    }
    for (const std::string& text : values) {
        Value value;
        std::string error, wider;
        if (!ParseValue(text, options->bits, &value, &error)) {
            // Without -n a named port's bits may take it: ValuesError says once they are known.
            if (options->bitsGiven || !ParseValue(text, kMostBits, &value, &wider)) return error;
            if (options->narrowError.empty()) options->narrowError = error;
        }
        options->values.push_back(std::move(value));
    }
    return "";
}

// --json prints one object for one word, as a command does: the usage error, or empty.
std::string JsonError(const Options& options) {
    if (options.values.size() > 1 || options.fromInput || options.bits > 32) {
        return "--json takes one VALUE of at most 32 bits";
    }
    if (!options.narrowError.empty()) return options.narrowError;
    if (options.trace || !options.svgFile.empty()) {
        return "--json prints the port's outputs, not --trace or --svg";
    }
    return "";
}

// `kavril [OPTIONS] VALUE...`
Parsed ParseSend(const std::vector<std::string>& values, Parsed parsed) {
    Options& options = parsed.options;
    std::string error = ReadValues(values, &options);
    if (error.empty() && options.json) error = JsonError(options);
    if (!error.empty()) return Error(error);
    parsed.action = options.json ? Action::kOutputs : Action::kSend;
    return parsed;
}

}  // namespace

Parsed ParseArgs(const std::vector<std::string>& args) {
    if (args.empty()) return Just(Action::kBareUsage);
    Parsed parsed;
    Raw raw;
    Grammar grammar(&parsed.options, &raw);
    std::string error;
    if (!grammar.Parse(args, &error)) return Error(error);
    if (grammar.serve->parsed()) return ParseServe(args, std::move(parsed));
    if (raw.help) return Just(Action::kHelp);
    if (raw.version) return Just(Action::kVersion);
    if (raw.list) return Just(Action::kList);

    error = Leftovers(grammar);
    if (error.empty()) error = ReadNumbers(grammar, raw, &parsed.options);
    if (!error.empty()) return Error(error);
    for (const auto& [command, sub] : grammar.commands) {
        if (sub->parsed()) {
            return ParseCommand(command, raw.values, raw.commandArgs, std::move(parsed));
        }
    }
    if (grammar.config->parsed()) return ParseConfig(grammar, raw.values, std::move(parsed));
    return ParseSend(raw.values, std::move(parsed));
}

std::string WidthError(const Value& value, int32_t bits) {
    // As the HTTP API does: a bit that would not go out is a mistake, not a request.
    const int needed = value.word.Width();
    if (needed <= bits) return "";
    return "VALUE '" + value.text + "' needs " + std::to_string(needed) +
           " bits, more than BITS (" + std::to_string(bits) + ")";
}

std::string ValuesError(const Options& options) {
    if (options.bits <= 32 && !options.narrowError.empty()) return options.narrowError;
    for (const Value& each : options.values) {
        const std::string error = WidthError(each, options.bits);
        if (!error.empty()) return error;
    }
    if (HeldOpen(options) && !options.svgFile.empty()) {
        return "--svg draws one VALUE of at most 32 bits";
    }
    return "";
}

// The three texts go in as they are. portHelp gets its line end here and must not bring one; the
// other two must end in a line end or be empty, or the next line runs on.
std::string Usage(const std::string& portHelp, const std::string& buildOptions,
                  const std::string& buildNotes) {
    return "usage: kavril [-p PORT] [-n BITS] VALUE\n"
           "       kavril --list | config check | serve [OPTIONS] | --help | --version\n"
           "Shifts the low BITS bits of VALUE into the CD4094 on PORT, most significant first,\n"
           "and prints the library's report. More VALUEs, or '-' for one a line from standard\n"
           "input, go out in turn on one open of the port, each report printed, until one fails.\n"
           "  -p PORT     " +
           portHelp +
           "\n"
           "              or a port named in kavril.toml (long form --port PORT)\n"
           "  -n BITS     bits to shift, 1 to 4096 (default 8 or the named port's; --bits)\n"
           "  VALUE       hexadecimal 0xA5, decimal 165 or binary 0b1010_0101; with BITS over\n"
           "              32, hexadecimal or binary VALUEs as wide as BITS\n"
           "  --interval T  wait T (200ms, 1.5s) between two VALUEs\n"
           "  --config F  read the config file F alone, not /etc/kavril/kavril.toml\n"
           "              and then ~/.config/kavril/kavril.toml\n" +
           buildOptions +
           "  -h, --help  this text\n"
           "  -V, --version  the version\n"
           "  --json      print one JSON object (the port, its word and outputs, the report)\n"
           "Commands, one output at a time (OUTPUT: a name from the config, or 1 for Q1):\n"
           "  on OUTPUT...   switch them on; the other outputs stay as they are\n"
           "  off OUTPUT...  switch them off\n"
           "  toggle OUTPUT...  switch them over\n"
           "  pulse OUTPUT DURATION  on for DURATION (500ms, 2s, 1m), then off again\n"
           "  all-off     every output of the port off\n"
           "  status      the outputs as last sent; every port of the config without -p\n"
           "  Each prints the port's outputs afterwards. Where a kavril serve serves the\n"
           "  port, these and VALUEs go through it; else the tool keeps the last word in\n"
           "  ~/.local/state/kavril/state.json. Until a whole VALUE has been sent, a port's\n"
           "  word is not known, and on, off, toggle and pulse refuse.\n"
           "  config check  check the config files and list their ports; sends nothing\n"
           "  serve       the outputs as a web page and an HTTP API ('kavril serve --help')\n" +
           buildNotes +
           "Exit status: 0 transmitted, 1 port not available, 2 usage error or bad config\n"
           "file (nothing sent), 3 transmitted but the --svg diagram could not be written.\n"
           "A command on a port whose word is not known exits 1 and sends nothing.\n";
}

}  // namespace cli
