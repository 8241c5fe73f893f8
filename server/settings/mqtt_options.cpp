/*
 * Checks the MQTT options of the command line and supplies what goes with them: the usage text,
 * the password, the machine's name and the client id. FinishMqttOptions runs ParseMqttUrl, which
 * turns the URL into host, port and tls with SplitHost and ReadPort, then checks the options that
 * depend on the result. The checks report failure as false with a message in *error. The functions
 * share no state, and the password file is opened only by ReadMqttPassword, not while the options
 * are checked.
 */
#include "mqtt_options.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

namespace serve {

namespace {

// HOST[:PORT] or [IPv6][:PORT]: the host, and the port's text when one is given. The messages
// name the URL, `url`.
bool SplitHost(const std::string& rest, const std::string& url, std::string* host,
               std::optional<std::string>* port, std::string* error) {
    *host = rest;
    // Brackets keep an address's own colons apart from the port's: "[::1]:8883" has its ']' at
    // index 4, which gives host "::1" and port "8883". Without brackets the first colon splits, so
    // "::1" yields an empty host.
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            *error = "--mqtt '" + url + "': an IPv6 address ends with ']'";
            return false;
        }
        *host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                *error = "--mqtt '" + url + "': expected ':PORT' after ']'";
                return false;
            }
            *port = rest.substr(close + 2);
        }
    } else if (rest.find(':') != std::string::npos) {
        *host = rest.substr(0, rest.find(':'));
        *port = rest.substr(rest.find(':') + 1);
    }
    return true;
}

// 1 to 65535, in digits only.
bool ReadPort(const std::string& text, int* port) {
    // At most five digits keep atoi within int: it sees 99999 at the largest, which the range
    // check refuses.
    const bool digits = !text.empty() && text.size() <= 5 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || atoi(text.c_str()) < 1 || atoi(text.c_str()) > 65535) return false;
    *port = atoi(text.c_str());
    return true;
}

}  // namespace

bool ParseMqttUrl(const std::string& url, MqttOptions* options, std::string* error) {
    const std::string plain = "mqtt://";
    const std::string secure = "mqtts://";
    std::string rest;
    // The scheme sets tls and the default port before the rest is checked, so both may have
    // changed even when this returns false; host and url are set only on success.
    if (url.compare(0, plain.size(), plain) == 0) {
        options->tls = false;
        options->port = 1883;
        rest = url.substr(plain.size());
    } else if (url.compare(0, secure.size(), secure) == 0) {
        options->tls = true;
        options->port = 8883;
        rest = url.substr(secure.size());
    } else {
        *error = "--mqtt '" + url + "': expected mqtt://HOST:1883 or mqtts://HOST:8883";
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // Checked before the host is split: the first colon of "u:p@h" would otherwise lead to a
    // message about the port.
    if (rest.find('@') != std::string::npos) {
        *error = "--mqtt '" + url + "': no user or password in the URL; give --mqtt-user NAME "
                 "and --mqtt-password-file FILE";
        return false;
    }
    if (rest.find('/') != std::string::npos || rest.find('?') != std::string::npos) {
        *error = "--mqtt '" + url + "': only a host and a port, no path";
        return false;
    }
    std::string host;
    std::optional<std::string> port;
    if (!SplitHost(rest, url, &host, &port, error)) return false;
    if (host.empty()) {
        *error = "--mqtt '" + url + "': no host";
        return false;
    }
    // A port left out keeps the scheme's default; an empty one, as in "h:", is refused.
    if (port && !ReadPort(*port, &options->port)) {
        *error = "--mqtt '" + url + "': the port must be 1 to 65535";
        return false;
    }
    options->host = host;
    options->url = url;
    return true;
}

bool FinishMqttOptions(MqttOptions* options, std::string* error) {
    if (options->url.empty()) {
        if (!options->caFile.empty() || !options->user.empty() ||
            !options->passwordFile.empty() || !options->prefix.empty()) {
            *error = "the --mqtt-* options need --mqtt URL";
            return false;
        }
        return true;
    }
    if (!ParseMqttUrl(options->url, options, error)) return false;
    // This test needs the tls value that ParseMqttUrl has just set.
    if (!options->caFile.empty() && !options->tls) {
        *error = "--mqtt-ca is for mqtts:// brokers; --mqtt '" + options->url + "' is plain";
        return false;
    }
    if (!options->passwordFile.empty() && options->user.empty()) {
        *error = "--mqtt-password-file needs --mqtt-user NAME";
        return false;
    }
    return true;
}

std::string MqttUsage() {
    return "  --mqtt URL          also serve the outputs on an MQTT broker (mqtt://HOST:1883 or\n"
           "                      mqtts://HOST:8883), where Home Assistant finds them itself\n"
           "  --mqtt-ca FILE      the CA that signed an mqtts:// broker (default: the system's)\n"
           "  --mqtt-user NAME    the broker's user\n"
           "  --mqtt-password-file FILE  that user's password: the file's first line\n"
           "  --mqtt-prefix TOPIC the topics' prefix (default: kavril/ and this machine's name)\n";
}

bool ReadMqttPassword(const std::string& file, std::string* password, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *error = "cannot read MQTT password file '" + file + "': " + strerror(errno);
        return false;
    }
    std::string line;
    std::getline(in, line);
    // getline drops only the '\n', so a file with CRLF line ends would leave '\r' in the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
        *error = "MQTT password file '" + file + "' has no password on its first line";
        return false;
    }
    struct stat info;
    // Any group or other permission bit counts: 0640 & 077 is 040, so it warns. The password is
    // still used.
    if (stat(file.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
        fprintf(stderr, "kavril serve: warning: MQTT password file '%s' is readable by others "
                        "(chmod 600 it)\n", file.c_str());
    }
    *password = line;
    return true;
}

std::string MachineName() {
    char name[256] = {};
    // The last byte stays zero, so a name that gethostname cuts short is still terminated.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// The listen address keeps servers on one machine apart: a broker drops the older connection when
// another arrives with the same client id.
std::string MqttClientId(const std::string& machine, const std::string& listen) {
    return "kavril-" + machine + "-" + listen;
}

}  // namespace serve
