/*
 * Turns the command line of `kavril serve` and a config already read into one checked ServeConfig.
 * ReadServeArgs has CLI11 split the arguments into a ServeArgs of plain strings, where empty means
 * not given. Resolve lays those over the config's tables and the defaults, then refuses settings
 * that contradict each other or leave a server off loopback without its token. ParseServeArgs runs
 * the two in that order. Both stop at the first problem with a message in `error`, and both fill a
 * local first, so the caller's result is written only on success.
 */
#include "serve_options.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <tuple>

#include <CLI/CLI.hpp>

#include "duration.h"
#include "kavril_port.h"
#include "listen_address.h"

namespace serve {
namespace {

// Nine digits at most keep the number within an int (999999999 fits), so the std::stoi in
// ParsePort cannot go out of range. Empty text is no number, so a trailing colon, as in
// "ttyUSB0:", is not read as BITS.
bool AllDigits(const std::string& text) {
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A short name goes into URLs as it is: no slash, no dot segments, nothing to escape (the
// colons of /dev/serial/by-path names may stand in a path).
bool IsUrlSafeName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-' || c == '~' || c == ':';
    });
}

// NAME[:BITS]: a port of the config by its name, or a device. A path may hold colons
// (/dev/serial/by-path/pci-0000:00:14.0-...), so only digits after the last one are BITS.
bool ParsePort(const std::string& arg, const config::Config& file, config::Port* port,
               std::string* error) {
    // The whole argument is tried as a config name before any colon is looked at, so a port whose
    // own name ended in ":2" would be found and not split. The copy brings the port's bits and
    // other settings along.
    if (const config::Port* named = config::FindPort(file, arg)) {
        *port = *named;
        return true;
    }
    std::string device = arg;
    size_t colon = arg.rfind(':');
    // "/dev/ttyUSB0:16" splits into "/dev/ttyUSB0" and 16 bits. In
    // "/dev/serial/by-path/pci-0000:00:14.0-usb" the last colon is followed by "14.0-usb", so the
    // whole argument stays the device and port->bits keeps the value config::Port starts with.
    if (colon != std::string::npos && AllDigits(arg.substr(colon + 1))) {
        device = arg.substr(0, colon);
        // The config alone decides the bits of its ports: "--port relays:16" is refused for a
        // config port "relays" even when the file says 16 too.
        if (const config::Port* named = config::FindPort(file, device)) {
            *error = "--port '" + arg + "': port '" + device + "' has its bits in " +
                     named->file + " (" + std::to_string(named->bits) +
                     "); give --port " + device + " alone, or change them there";
            return false;
        }
        int bits = std::stoi(arg.substr(colon + 1));
        if (bits < 1 || bits > KAVRIL_PORT_MOST_BITS) {
            *error = "bad BITS in --port '" + arg + "' (want 1 to " +
                     std::to_string(KAVRIL_PORT_MOST_BITS) + ")";
            return false;
        }
        port->bits = bits;
    }
    // ":8" ends here: the digits are taken off and no device remains.
    if (device.empty()) {
        *error = "--port '" + arg + "' names no port";
        return false;
    }
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole device is its
    // own name. "/dev/ttyUSB0" becomes "ttyUSB0", and "/dev/" an empty name, which IsUrlSafeName
    // refuses.
    std::string name = device.substr(device.find_last_of('/') + 1);
    if (!IsUrlSafeName(name)) {
        *error = "--port '" + arg + "': its short name '" + name +
                 "' must be letters, digits, '.', '_', '-', '~' or ':'";
        return false;
    }
    port->device = device;
    port->name = name;
    return true;
}

// Sixteen bytes hold either family: inet_pton writes 4 for IPv4 and 16 for IPv6. It reads numeric
// text and looks no name up, so a host name gives false.
bool IsIp(const std::string& host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// `what` names where ADDR:PORT came from: "--listen 'x'" or "listen 'x' in FILE".
bool ParseListen(const std::string& arg, const std::string& what, ServeConfig* config,
                 std::string* error) {
    *error = "bad " + what + " (want ADDR:PORT, an IP address and a port, e.g. 127.0.0.1:8094 "
             "or [::1]:8094)";
    // The message is in `error` before anything is checked and stays there on success, so callers
    // must go by the returned bool and not by whether `error` is empty. ParseSeconds does the
    // same.
    std::string host;
    int port = 0;
    if (!kavril::SplitListenAddress(arg, &host, &port)) return false;
    // The one name accepted becomes its IPv4 address here, because IsIp, and later IsLoopback,
    // know numeric addresses only.
    if (host == "localhost") host = "127.0.0.1";
    if (!IsIp(host)) return false;
    config->listenHost = host;
    config->listenPort = port;
    return true;
}

// SECONDS as a whole or decimal number (0.5), more than nothing and at most a day.
bool ParseSeconds(const std::string& arg, const std::string& value, int* ms, std::string* error) {
    *error = "bad " + arg + " '" + value + "' (want seconds, e.g. 10 or 0.5)";
    kavril::DurationForms forms;
    forms.units = false;
    forms.bareSeconds = true;
    return kavril::ReadDuration(value, forms, ms);
}

// Expects a name that has been through Lower, as a capital letter is refused. Colons and brackets
// let IPv6 literals such as "[::1]" pass.
bool ValidHostName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':' || c == '[' || c == ']';
    });
}

// Returns a reference to one of its arguments, so both must outlive the use; the callers here copy
// the result into a field at once.
const std::string& Either(const std::string& given, const std::string& file) {
    return given.empty() ? file : given;
}

bool ResolvePorts(const ServeArgs& given, const config::Config& file, ServeConfig* config,
                  std::string* error) {
    // Ports are not merged: a single --port replaces the config's whole list.
    if (given.ports.empty()) {
        for (const config::Port& named : file.ports) config->ports.push_back(named);
    }
    // One port is pushed for each argument, in order; `label` below relies on that when it looks
    // up given.ports[i].
    for (const std::string& arg : given.ports) {
        config::Port port;
        if (!ParsePort(arg, file, &port, error)) return false;
        config->ports.push_back(port);
    }
    // The service opens no USB devices, and a chip in bit-bang mode is no tty at all.
    for (const config::Port& port : config->ports) {
        // A port without `named` skips this check. A bit-bang port in the config stops the start
        // even when no --port asked for it, so it does not go unserved in silence.
        const config::Port* named = port.named ? config::FindPort(file, port.name) : nullptr;
        if (named != nullptr && named->bitbang) {
            *error = "port '" + port.name + "' of " + named->file +
                     " has driver = \"ftdi-bitbang\", which kavril serve does not drive (it "
                     "opens serial ports only); serve it with driver = \"serial\", or leave it "
                     "out with --port";
            return false;
        }
    }
    if (config->ports.empty()) {
        *error = "no port: name each one to serve with --port NAME, or in kavril.toml as "
                 "[port.NAME] (then every port there is served)";
        return false;
    }
    // Checked before the comparison of all pairs below, which 64 ports keep to 64 * 63 / 2 = 2016
    // steps.
    if (config->ports.size() > static_cast<size_t>(kMaxPorts)) {
        *error = "at most " + std::to_string(kMaxPorts) + " ports";
        return false;
    }
    // A device comes only from --port, so its index is its argument's.
    auto label = [&](size_t i) {
        const config::Port& port = config->ports[i];
        return port.named ? "port '" + port.name + "' of the config"
                          : "--port '" + given.ports[i] + "'";
    };
    for (size_t i = 0; i < config->ports.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            const config::Port& port = config->ports[i];
            // "/dev/ttyUSB0" and "/tmp/ttyusb0" meet here as "ttyusb0" and are refused, though
            // their paths differ.
            if (Lower(config->ports[j].name) != Lower(port.name)) continue;
            if (port.named && config->ports[j].name == port.name) {
                *error = "--port '" + port.name + "' is given twice";
            } else {
                *error = label(i) + " and " + label(j) + " would both be called '" + port.name +
                         "' (the API takes names in any case); give one of them another name";
            }
            return false;
        }
    }
    return true;
}

bool ResolveMqtt(const ServeArgs& given, const config::Mqtt& file, MqttOptions* mqtt,
                 std::string* error) {
    // Each field is chosen on its own, so --mqtt-user from the command line may pair with the
    // config's password file. FinishMqttOptions therefore runs after the merge, on the mixed set
    // rather than on either source alone.
    mqtt->url = Either(given.mqtt.url, file.url);
    mqtt->caFile = Either(given.mqtt.caFile, file.ca);
    mqtt->user = Either(given.mqtt.user, file.user);
    mqtt->passwordFile = Either(given.mqtt.passwordFile, file.passwordFile);
    mqtt->prefix = Either(given.mqtt.prefix, file.prefix);
    mqtt->failsafeAfterMs = file.failsafeAfterMs;
    if (!FinishMqttOptions(mqtt, error)) {
        // The options may have come from the file, whose keys have other names.
        if (!file.file.empty()) *error += " (or its key in [mqtt] of " + file.file + ")";
        return false;
    }
    return true;
}

// --- The command line, as CLI11 reads it.

// How the command line is read: the help text is ours (ServeUsage), unknown options are named
// in our words (NothingLeft), and as with getopt a repeated option's last value counts (--port
// and --host add up).
void SetRules(CLI::App& app) {
    // Called without arguments, this removes CLI11's own help flag; ReadServeArgs adds -h,--help
    // itself later, and the two would clash.
    app.set_help_flag();
    app.allow_extras();
    app.allow_windows_style_options(false);
    // These defaults are copied into an option when it is added, so SetRules must run before
    // AddValued.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// An option with a value: its names, what its value is called in messages, and where it goes.
struct Valued {
    const char* names;
    const char* value;
    // Exactly one of `one` and `many` is set; `many` marks an option whose values are all kept.
    std::string* one;
    std::vector<std::string>* many;
    // Owned by the CLI::App, so it must not be used once the app is gone.
    CLI::Option* option;
};

// The options with a value, added to `app`, each bound to its place in `read`. A value may be
// missing (expected 0 or 1) so that TakeValues can say which one.
std::vector<Valued> AddValued(CLI::App& app, ServeArgs* read, std::string* mqttPassword) {
    // The pointers lead into `read` and `mqttPassword`, which must outlive the list.
    // --mqtt-password is here only so that TakeValues can refuse it with a reason; its value name
    // stays empty because that refusal comes before the message that would print it.
    std::vector<Valued> valued = {
        {"-p,--port", "NAME", nullptr, &read->ports, nullptr},
        {"--config", "FILE", &read->configFile, nullptr, nullptr},
        {"--listen", "ADDR:PORT", &read->listen, nullptr, nullptr},
        {"--state", "FILE", &read->stateFile, nullptr, nullptr},
        {"--token-file", "FILE", &read->tokenFile, nullptr, nullptr},
        {"--host", "NAME", nullptr, &read->hosts, nullptr},
        {"--tls-cert", "FILE", &read->tlsCert, nullptr, nullptr},
        {"--tls-key", "FILE", &read->tlsKey, nullptr, nullptr},
        {"--request-timeout", "SECONDS", &read->requestTimeout, nullptr, nullptr},
        {"--idle-timeout", "SECONDS", &read->idleTimeout, nullptr, nullptr},
        {"--socket", "FILE", &read->socket, nullptr, nullptr},
        {"--mqtt", "URL", &read->mqtt.url, nullptr, nullptr},
        {"--mqtt-ca", "FILE", &read->mqtt.caFile, nullptr, nullptr},
        {"--mqtt-user", "NAME", &read->mqtt.user, nullptr, nullptr},
        {"--mqtt-password-file", "FILE", &read->mqtt.passwordFile, nullptr, nullptr},
        {"--mqtt-prefix", "TOPIC", &read->mqtt.prefix, nullptr, nullptr},
        {"--mqtt-password", "", mqttPassword, nullptr, nullptr},
    };
    for (Valued& each : valued) {
        each.option = app.add_option(each.names)->expected(0, 1);
        if (each.many) each.option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    return valued;
}

// Serve takes no arguments, so whatever follows a '--' is one too many. (CLI11 would still
// take a known option there.)
bool Parse(CLI::App& app, const std::vector<std::string>& args, std::string* error) {
    // A '--' with nothing behind it is accepted: {"--simulate", "--"} parses as {"--simulate"},
    // while {"--", "x"} is refused, naming 'x'.
    const auto end = std::find(args.begin(), args.end(), "--");
    if (end != args.end() && end + 1 != args.end()) {
        *error = "unexpected argument '" + *(end + 1) + "'";
        return false;
    }
    // CLI11 wants the arguments last first.
    std::vector<std::string> reversed(std::make_reverse_iterator(end), args.rend());
    // The reversed list starts with the argument before '--', or the last one when there is none:
    // {"--listen", "[::1]:8094"} goes in as {"[::1]:8094", "--listen"}. CLI11 reports errors by
    // throwing, and they are turned into a bool and a message here.
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& failure) {
        *error = failure.what();
        return false;
    }
    return true;
}

// What CLI11 left over: an unknown option or an argument.
bool NothingLeft(const CLI::App& app, std::string* error) {
    for (const std::string& extra : app.remaining()) {
        // A lone '-' counts as an argument, not an option.
        const bool option = extra.size() > 1 && extra[0] == '-';
        *error = option ? "unknown option '" + extra + "'" : "unexpected argument '" + extra + "'";
        return false;
    }
    return true;
}

// Each value given into its place: false, with a message, for an option given without one,
// and for --mqtt-password.
bool TakeValues(const std::vector<Valued>& valued, std::string* error) {
    for (const Valued& each : valued) {
        if (each.option->count() == 0) continue;
        const std::string name = each.option->get_name();
        if (name == "--mqtt-password") {
            *error = "--mqtt-password: a password on the command line shows in every process "
                     "list; put it in a file (chmod 600) and give --mqtt-password-file FILE";
            return false;
        }
        const std::vector<std::string>& values = each.option->results();
        // An empty string in ServeArgs means not given, so letting one through would quietly fall
        // back to the config or the default. For --port and --host each value is checked, not just
        // the last.
        if (values.empty() || std::find(values.begin(), values.end(), "") != values.end()) {
            const std::string kind = std::string(each.value) == "FILE" ? "a file name" : "a value";
            *error = name + " needs " + kind + " (" + name + " " + each.value + " or " + name +
                     "=" + each.value + ")";
            return false;
        }
        if (each.many) {
            *each.many = values;
        } else {
            *each.one = values.back();
        }
    }
    return true;
}

}  // namespace

bool IsLoopback(const std::string& host) {
    in_addr v4;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool IsWildcard(const std::string& host) {
    in_addr v4;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return v4.s_addr == INADDR_ANY;
    in6_addr v6;
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6);
}

// IPv4 text holds no colon, so one marks IPv6. The host must come without brackets, or it would
// get a second pair.
std::string HostPort(const std::string& host, int port) {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Parse comes first because it sets the flags; help and version are answered before leftovers and
// missing values are looked at. So "--help --bogus" shows the help, and with both flags given help
// wins over version.
ServeAction ReadServeArgs(const std::vector<std::string>& args, ServeArgs* given,
                          std::string* error) {
    ServeArgs read;
    std::string mqttPassword;  // refused once given
    bool help = false;
    bool version = false;
    CLI::App app("", "kavril serve");
    SetRules(app);
    const std::vector<Valued> valued = AddValued(app, &read, &mqttPassword);
    app.add_flag("--simulate", read.simulate);
    app.add_flag("--insecure-http", read.insecureHttp);
    app.add_flag("--no-socket", read.noSocket);
    app.add_flag("-h,--help", help);
    app.add_flag("-V,--version", version);

    if (!Parse(app, args, error)) return ServeAction::kUsageError;
    if (help) return ServeAction::kHelp;
    if (version) return ServeAction::kVersion;
    if (!NothingLeft(app, error) || !TakeValues(valued, error)) return ServeAction::kUsageError;
    *given = read;
    return ServeAction::kServe;
}

std::vector<config::Source> ConfigSources(const ServeArgs& given) {
    if (given.configFile.empty()) return config::StandardSources();
    return {{given.configFile, true}};
}

bool Resolve(const ServeArgs& given, const config::Config& file, ServeConfig* resolved,
             std::string* error) {
    ServeConfig config;
    const config::Serve& table = file.serve;
    // A value from the file names where it came from.
    const std::string in = " in [serve] of " + table.file;
    config.simulate = given.simulate;

    if (!given.listen.empty()) {
        if (!ParseListen(given.listen, "--listen '" + given.listen + "'", &config, error)) {
            return false;
        }
    } else if (!table.listen.empty()) {
        if (!ParseListen(table.listen, "listen '" + table.listen + "'" + in, &config, error)) {
            return false;
        }
    }
    if (!ResolvePorts(given, file, &config, error)) return false;

    // Host names are replaced, not added up: one --host hides the file's whole list.
    for (const std::string& host : given.hosts.empty() ? table.hosts : given.hosts) {
        std::string name = Lower(host);
        if (!ValidHostName(name)) {
            *error = given.hosts.empty() ? "bad host '" + host + "'" + in
                                         : "bad --host '" + host + "'";
            return false;
        }
        config.hosts.push_back(name);
    }
    config.tokenFile = Either(given.tokenFile, table.tokenFile);
    config.stateFile = Either(given.stateFile, table.state);
    config.tlsCert = Either(given.tlsCert, table.tlsCert);
    config.tlsKey = Either(given.tlsKey, table.tlsKey);
    // Either side can turn this on, and neither can turn it off again.
    config.insecureHttp = given.insecureHttp || table.insecureHttp;
    // Three layers, weakest first: the default, the file's value if above zero, then the option.
    // With 20000 in the file and "--request-timeout 0.5" the field goes from 10000 to 20000 to
    // 500.
    if (table.requestTimeoutMs > 0) config.requestTimeoutMs = table.requestTimeoutMs;
    if (table.idleTimeoutMs > 0) config.idleTimeoutMs = table.idleTimeoutMs;
    if (!given.requestTimeout.empty() &&
        !ParseSeconds("--request-timeout", given.requestTimeout, &config.requestTimeoutMs,
                      error)) {
        return false;
    }
    if (!given.idleTimeout.empty() &&
        !ParseSeconds("--idle-timeout", given.idleTimeout, &config.idleTimeoutMs, error)) {
        return false;
    }
    // Only two options on one command line contradict each other. --no-socket over a socket from
    // the file is the command line winning, and the file's path is dropped below.
    if (given.noSocket && !given.socket.empty()) {
        *error = "--no-socket asks for no Unix socket, --socket for one: give one";
        return false;
    }
    config.socketOff = given.noSocket;
    config.socket = given.noSocket ? "" : Either(given.socket, table.socket);
    if (!ResolveMqtt(given, file.mqtt, &config.mqtt, error)) return false;

    // Looked at after the merge, so the certificate may come from one source and the key from the
    // other.
    if (config.tlsCert.empty() != config.tlsKey.empty()) {
        *error = config.tlsCert.empty() ? "--tls-key needs --tls-cert FILE too"
                                        : "--tls-cert needs --tls-key FILE too";
        return false;
    }
    const bool tls = !config.tlsCert.empty();
    if (tls && config.insecureHttp) {
        *error = "--insecure-http asks for plain HTTP, --tls-cert for HTTPS: give one";
        return false;
    }
    if (!IsLoopback(config.listenHost) && config.tokenFile.empty()) {
        *error = "listening on " + config.listenHost +
                 ", off loopback, needs --token-file FILE: without a token anyone on the "
                 "network could switch the outputs";
        return false;
    }
    if (!IsLoopback(config.listenHost) && !tls && !config.insecureHttp) {
        *error = "listening on " + config.listenHost +
                 ", off loopback, needs --tls-cert FILE and --tls-key FILE: in plain HTTP the "
                 "token crosses the network in clear (--insecure-http to serve so anyway)";
        return false;
    }
    if (IsWildcard(config.listenHost) && config.hosts.empty()) {
        *error = "listening on every address needs --host NAME for each name or address "
                 "clients reach this machine by (the Host header is checked)";
        return false;
    }
    *resolved = config;
    return true;
}

// For help and version Resolve is not run, so a mistake in the config's values does not get in
// their way and `config` holds the bare defaults.
ServeParsed ParseServeArgs(const std::vector<std::string>& args, const config::Config& file) {
    ServeParsed parsed;
    ServeArgs given;
    parsed.action = ReadServeArgs(args, &given, &parsed.error);
    if (parsed.action == ServeAction::kServe && !Resolve(given, file, &parsed.config, &parsed.error)) {
        parsed.action = ServeAction::kUsageError;
    }
    return parsed;
}

std::string ServeUsage() {
    // The timeouts come from ServeConfig in whole seconds: 10000 and 30000 print as 10 and 30, and
    // a default of 2500 would print as 2. The address, port and BITS range are plain text, to be
    // changed by hand along with the values they describe.
    const ServeConfig defaults;
    return "usage: kavril serve [--listen ADDR:PORT] [--port NAME[:BITS]]... [--config FILE]\n"
           "                    [--state FILE] [--token-file FILE] [--host NAME]...\n"
           "                    [--simulate]\n"
           "                    [--tls-cert FILE --tls-key FILE | --insecure-http]\n"
           "                    [--request-timeout SECONDS] [--idle-timeout SECONDS]\n"
           "                    [--socket FILE | --no-socket]\n"
           "                    [--mqtt URL [--mqtt-ca FILE] [--mqtt-user NAME\n"
           "                     --mqtt-password-file FILE] [--mqtt-prefix TOPIC]]\n"
           "       kavril serve --help | --version\n"
           "Serves the outputs of the named ports as a web page and an HTTP API. What the\n"
           "command line leaves out comes from kavril.toml: the ports, and the [serve] and\n"
           "[mqtt] tables (see kavril.toml(5)); an option given wins over the file.\n"
           "  --config FILE       read FILE alone, not /etc/kavril/kavril.toml and then\n"
           "                      ~/.config/kavril/kavril.toml\n"
           "  -p, --port NAME[:BITS]  a port the API may drive: one named in the config, or\n"
           "                      a device with its bits (1 to 4096, default 8), which the\n"
           "                      API calls by NAME's last path component; without --port,\n"
           "                      every port of the config\n"
           "  --listen ADDR:PORT  where to listen (default 127.0.0.1:8094; port 0: any free\n"
           "                      one, printed at start)\n"
           "  --state FILE        keep each port's last word in FILE across restarts\n"
           "  --token-file FILE   ask for 'Authorization: Bearer TOKEN', TOKEN being the file's\n"
           "                      first line; needed when listening off loopback\n"
           "  --tls-cert FILE     serve HTTPS with this PEM certificate (chain) and\n"
           "  --tls-key FILE      its PEM private key; needed off loopback unless\n"
           "  --insecure-http     plain HTTP off loopback: the token crosses the network in clear\n"
           "  --request-timeout SECONDS  a request must arrive whole within it (default " +
           std::to_string(defaults.requestTimeoutMs / 1000) +
           ")\n"
           "  --idle-timeout SECONDS     an idle keep-alive connection is closed after it\n"
           "                             (default " +
           std::to_string(defaults.idleTimeoutMs / 1000) +
           ")\n"
           "  --host NAME         another name clients reach this server by (checked against\n"
           "                      the Host header), e.g. relays.local\n"
           "  --socket FILE       the Unix socket the tool reaches this server by (default:\n"
           "                      kavril.sock in $RUNTIME_DIRECTORY under systemd, else in\n"
           "                      $XDG_RUNTIME_DIR)\n"
           "  --no-socket         no Unix socket\n"
           "  --simulate          the simulated boards instead of serial ports\n" +
           MqttUsage() +
           "  -V, --version       print the version\n"
           "Stops on SIGINT or SIGTERM once the call under way is done; SIGHUP reads the\n"
           "config again (a bad one is logged and the one in use kept). Exit status:\n"
           "0 stopped, 1 could not start, 2 usage error or bad config file.\n";
}

}  // namespace serve
