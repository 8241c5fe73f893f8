/*
 * Turns the arguments of kavril serve into a ServeParsed that holds either an action with its
 * config or an error text. ParseServeArgs walks the arguments once, and the small parsers above it
 * check each value and write it into the config. Rules that tie options together, such as a token
 * being needed off loopback, wait until the walk is over, so options may come in any order. Those
 * rules rest on IsLoopback and IsWildcard, which take numeric addresses; ParseListen therefore
 * lets nothing else into listenHost.
 */
#include "serve_options.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <iterator>

namespace serve {
namespace {

// Starts from a fresh ServeParsed, so the options read before the mistake are not handed back with
// it.
ServeParsed Error(std::string what) {
    ServeParsed parsed;
    parsed.error = std::move(what);
    return parsed;
}

// Nine digits at most, so that the largest accepted value, 999999999, fits an int and std::stoi
// cannot throw. Empty text is not a number.
bool AllDigits(const std::string& text) {
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ASCII letters only, whatever the locale.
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

// NAME[:BITS]. A path may hold colons (/dev/serial/by-path/pci-0000:00:14.0-...), so only
// digits after the last one are BITS.
bool ParsePort(const std::string& arg, PortConfig* port, std::string* error) {
    // "ttyUSB0:16" splits into ttyUSB0 and 16 bits. In "pci-0000:00:14.0-x" the text after the
    // last colon is not all digits, so the whole argument stays the device and port->bits keeps
    // its default.
    std::string device = arg;
    size_t colon = arg.rfind(':');
    if (colon != std::string::npos && AllDigits(arg.substr(colon + 1))) {
        int bits = std::stoi(arg.substr(colon + 1));
        if (bits < 1 || bits > 32) {
            *error = "bad BITS in --port '" + arg + "' (want 1 to 32)";
            return false;
        }
        port->bits = bits;
        device = arg.substr(0, colon);
    }
    if (device.empty()) {
        *error = "--port '" + arg + "' names no port";
        return false;
    }
    // The part after the last slash: "/dev/ttyUSB0" is called ttyUSB0. Without a slash
    // find_last_of gives npos, and npos + 1 is 0, so the whole device is the name. A trailing
    // slash leaves an empty name, which is refused.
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

// Tests the notation and looks nothing up, so a host name is false. The 16 bytes hold an IPv6
// address, the larger of the two.
bool IsIp(const std::string& host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Writes the message first, so that each early return needs no text of its own; *error is
// therefore set after success too and means something only on false. *config is changed once
// everything has passed.
bool ParseListen(const std::string& arg, ServeConfig* config, std::string* error) {
    *error = "bad --listen '" + arg + "' (want ADDR:PORT, e.g. 127.0.0.1:8094 or [::1]:8094)";
    size_t colon = arg.rfind(':');
    if (colon == std::string::npos || !AllDigits(arg.substr(colon + 1))) return false;
    int port = std::stoi(arg.substr(colon + 1));
    if (port > 65535) return false;
    std::string host = arg.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (host.find(':') == std::string::npos) return false;
    } else if (host.find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    // The one name taken; it becomes a numeric address, as IsIp and the loopback check need.
    if (host == "localhost") host = "127.0.0.1";
    if (!IsIp(host)) return false;
    config->listenHost = host;
    config->listenPort = port;
    return true;
}

// SECONDS as a whole or decimal number (0.5), more than nothing and at most a day.
bool ParseSeconds(const std::string& arg, const std::string& value, int* ms, std::string* error) {
    *error = "bad " + arg + " '" + value + "' (want seconds, e.g. 10 or 0.5)";
    // "0.5" gives whole "0" and fraction "5"; ".5" is taken as well. "5." is refused, because a
    // dot must be followed by digits.
    size_t dot = value.find('.');
    std::string whole = value.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : value.substr(dot + 1);
    if (whole.empty() && fraction.empty()) return false;
    if ((!whole.empty() && !AllDigits(whole)) ||
        (dot != std::string::npos && !AllDigits(fraction))) {
        return false;
    }
    long total = whole.empty() ? 0 : std::stol(whole) * 1000;
    // Padding or cutting to three digits makes the fraction milliseconds: "5" becomes "500",
    // "0625" becomes "062". An empty one becomes "000", so the stol below has digits to read.
    fraction.resize(3, '0');  // milliseconds; finer is dropped
    total += std::stol(fraction);
    // Tested after the cut, so 0.0004 counts as 0 and is refused. 86400 passes, 86400.001 does
    // not.
    if (total <= 0 || total > 86400L * 1000) return false;
    *ms = static_cast<int>(total);
    return true;
}

// Expects text already in lower case; a capital letter fails. Colons and brackets are let in for
// IPv6 addresses, but their arrangement is not checked.
bool ValidHostName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':' || c == '[' || c == ']';
    });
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

// Puts back the brackets that ParseListen took off: ::1 and 8094 give "[::1]:8094". A colon in the
// host is what marks it as IPv6.
std::string HostPort(const std::string& host, int port) {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Stops at the first mistake. A repeated --port or --host adds to its list, while for the other
// options handled here a later value replaces the earlier one.
ServeParsed ParseServeArgs(const std::vector<std::string>& args) {
    ServeParsed parsed;
    ServeConfig& config = parsed.config;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Returns at once, so neither the arguments after it nor the rules below the loop can turn
        // help into an error. A mistake before it is still reported.
        if (arg == "-h" || arg == "--help") {
            parsed.action = ServeAction::kHelp;
            return parsed;
        }
        if (arg == "--simulate") {
            config.simulate = true;
            continue;
        }
        if (arg == "--insecure-http") {
            config.insecureHttp = true;
            continue;
        }
        std::string mqttError;
        // Gets the index by pointer so that it can step past a value it has used. The loop's own
        // ++i then moves to the next argument.
        switch (TakeMqttArg(args, &i, &config.mqtt, &mqttError)) {
        case MqttArg::kTaken:
            continue;
        case MqttArg::kError:
            return Error(mqttError);
        case MqttArg::kNotMine:
            break;
        }
        static const char* const withValue[] = {
            "--listen",   "--port",    "--state",           "--token-file",  "--host",
            "--tls-cert", "--tls-key", "--request-timeout", "--idle-timeout"};
        // A new option with a value needs an entry in this list and a branch below. With the entry
        // alone, its value would land in the last else and be stored as the token file.
        if (std::find(std::begin(withValue), std::end(withValue), arg) == std::end(withValue)) {
            return Error(arg.size() > 1 && arg[0] == '-' ? "unknown option '" + arg + "'"
                                                         : "unexpected argument '" + arg + "'");
        }
        if (i + 1 == args.size()) return Error(arg + " needs a value");
        // Takes the next argument whatever it looks like: in "--state -h" the -h is a file name,
        // not a call for help.
        const std::string& value = args[++i];
        std::string error;
        if (arg == "--listen") {
            if (!ParseListen(value, &config, &error)) return Error(error);
        } else if (arg == "--port") {
            PortConfig port;
            if (!ParsePort(value, &port, &error)) return Error(error);
            for (const PortConfig& other : config.ports) {
                // Compared without case, so /dev/ttyA and /other/TTYa clash although their paths
                // differ. The same port given twice is caught here too.
                if (Lower(other.name) == Lower(port.name)) {
                    return Error("--port '" + value + "' and --port '" + other.device +
                                 "' would both be called '" + port.name +
                                 "'; give one of them by another path");
                }
            }
            if (config.ports.size() == static_cast<size_t>(kMaxPorts)) {
                return Error("at most " + std::to_string(kMaxPorts) + " ports");
            }
            config.ports.push_back(port);
        } else if (arg == "--host") {
            // Lowered before the check, which refuses capitals. The error still quotes the name as
            // it was typed.
            std::string name = Lower(value);
            if (!ValidHostName(name)) return Error("bad --host '" + value + "'");
            config.hosts.push_back(name);
        } else if (arg == "--request-timeout") {
            if (!ParseSeconds(arg, value, &config.requestTimeoutMs, &error)) return Error(error);
        } else if (arg == "--idle-timeout") {
            if (!ParseSeconds(arg, value, &config.idleTimeoutMs, &error)) return Error(error);
        } else if (value.empty()) {
            // Reached by the options that name a file, since the others were handled above. An
            // empty name must stop here: the rules below read an empty string as option not given.
            return Error(arg + " needs a file name");
        } else if (arg == "--state") {
            config.stateFile = value;
        } else if (arg == "--tls-cert") {
            config.tlsCert = value;
        } else if (arg == "--tls-key") {
            config.tlsKey = value;
        } else {
            config.tokenFile = value;
        }
    }
    if (config.ports.empty()) return Error("no port: name each one to serve with --port NAME");
    std::string mqttError;
    if (!FinishMqttOptions(&config.mqtt, &mqttError)) return Error(mqttError);
    // True when exactly one of the two is given; the message then names the one that is missing.
    if (config.tlsCert.empty() != config.tlsKey.empty()) {
        return Error(config.tlsCert.empty() ? "--tls-key needs --tls-cert FILE too"
                                            : "--tls-cert needs --tls-key FILE too");
    }
    const bool tls = !config.tlsCert.empty();
    if (tls && config.insecureHttp) {
        return Error("--insecure-http asks for plain HTTP, --tls-cert for HTTPS: give one");
    }
    // Applies with TLS as well: a certificate does not stand in for the token.
    if (!IsLoopback(config.listenHost) && config.tokenFile.empty()) {
        return Error("listening on " + config.listenHost +
                     ", off loopback, needs --token-file FILE: without a token anyone on the "
                     "network could switch the outputs");
    }
    if (!IsLoopback(config.listenHost) && !tls && !config.insecureHttp) {
        return Error("listening on " + config.listenHost +
                     ", off loopback, needs --tls-cert FILE and --tls-key FILE: in plain HTTP "
                     "the token crosses the network in clear (--insecure-http to serve so "
                     "anyway)");
    }
    // A wildcard address does not say which names clients will use, so the Host check needs at
    // least one from the user.
    if (IsWildcard(config.listenHost) && config.hosts.empty()) {
        return Error(
            "listening on every address needs --host NAME for each name or address "
            "clients reach this machine by (the Host header is checked)");
    }
    parsed.action = ServeAction::kServe;
    return parsed;
}

// The limits and defaults in this text are written out by hand. A change to a range, such as the 1
// to 32 bits in ParsePort, has to be made here as well.
std::string ServeUsage() {
    return "usage: kavril serve [--listen ADDR:PORT] --port NAME[:BITS]... [--state FILE]\n"
           "                    [--token-file FILE] [--host NAME]... [--simulate]\n"
           "                    [--tls-cert FILE --tls-key FILE | --insecure-http]\n"
           "                    [--request-timeout SECONDS] [--idle-timeout SECONDS]\n"
           "                    [--mqtt URL [--mqtt-ca FILE] [--mqtt-user NAME\n"
           "                     --mqtt-password-file FILE] [--mqtt-prefix TOPIC]]\n"
           "Serves the outputs of the named ports as a web page and an HTTP API.\n"
           "  --listen ADDR:PORT  where to listen (default 127.0.0.1:8094; port 0: any free\n"
           "                      one, printed at start)\n"
           "  --port NAME[:BITS]  a port the API may drive, with its bits (1 to 32, default 8);\n"
           "                      the API calls it by NAME's last path component\n"
           "  --state FILE        keep each port's last word in FILE across restarts\n"
           "  --token-file FILE   ask for 'Authorization: Bearer TOKEN', TOKEN being the file's\n"
           "                      first line; needed when listening off loopback\n"
           "  --tls-cert FILE     serve HTTPS with this PEM certificate (chain) and\n"
           "  --tls-key FILE      its PEM private key; needed off loopback unless\n"
           "  --insecure-http     plain HTTP off loopback: the token crosses the network in clear\n"
           "  --request-timeout SECONDS  a request must arrive whole within it (default 10)\n"
           "  --idle-timeout SECONDS     an idle keep-alive connection is closed after it\n"
           "                             (default 30)\n"
           "  --host NAME         another name clients reach this server by (checked against\n"
           "                      the Host header), e.g. relays.local\n"
           "  --simulate          the simulated boards instead of serial ports\n" +
           MqttUsage() +
           "Stops on SIGINT or SIGTERM once the call under way is done. Exit status: 0 stopped,\n"
           "1 could not start, 2 usage error.\n";
}

}  // namespace serve
