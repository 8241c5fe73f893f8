// The settings of `kavril serve`: its command line, and kavril.toml for what the command line
// leaves out (the ports of the config, [serve], [mqtt]).
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "config.h"
#include "mqtt_options.h"
#include "word.h"

namespace serve {

using kavril::Word;

struct ServeConfig {
    std::string listenHost = "127.0.0.1";  // an IP address, without brackets
    int listenPort = 8094;                 // 0: any free port
    std::vector<config::Port> ports;
    std::string stateFile;           // empty: nothing kept across restarts
    std::string tokenFile;           // empty: no token asked
    std::vector<std::string> hosts;  // more names for the Host header, lower case
    bool simulate = false;
    std::string tlsCert;  // both empty: plain HTTP
    std::string tlsKey;
    bool insecureHttp = false;     // plain HTTP off loopback, asked for by name
    int requestTimeoutMs = 10000;  // a whole request, from its first byte to its last
    int idleTimeoutMs = 30000;     // a keep-alive connection between requests
    MqttOptions mqtt;              // url empty: no broker
    std::string socket;            // the Unix socket's path; empty: the listener's default
    bool socketOff = false;        // --no-socket
};

// The command line as given; an empty string or list: not given, the config or the default
// decides.
struct ServeArgs {
    std::string configFile;  // --config: this file alone instead of the standard places
    std::vector<std::string> ports;  // NAME[:BITS] each, as given
    std::string listen;
    std::string stateFile;
    std::string tokenFile;
    std::vector<std::string> hosts;
    bool simulate = false;
    std::string tlsCert;
    std::string tlsKey;
    bool insecureHttp = false;
    std::string requestTimeout;  // seconds, as given
    std::string idleTimeout;
    std::string socket;
    bool noSocket = false;
    MqttOptions mqtt;  // the --mqtt options; url and the rest empty when not given
};

enum class ServeAction { kServe, kHelp, kVersion, kUsageError };

// The command line alone: help, version, a usage error, or what it asks to serve.
ServeAction ReadServeArgs(const std::vector<std::string>& args, ServeArgs* given,
                          std::string* error);

// Where the config is read from: --config FILE alone, or the standard places.
std::vector<config::Source> ConfigSources(const ServeArgs& given);

// The command line over the config (the command line wins), checked: the ports (every port of
// the config when no --port is given), the listen address, and that a server off loopback has
// a token, TLS or --insecure-http and, listening on every address, the names it is reached by.
bool Resolve(const ServeArgs& given, const config::Config& file, ServeConfig* config,
             std::string* error);

struct ServeParsed {
    ServeAction action = ServeAction::kUsageError;
    ServeConfig config;
    std::string error;
};

// ReadServeArgs and Resolve over `file` (which the caller has read, or none).
ServeParsed ParseServeArgs(const std::vector<std::string>& args,
                           const config::Config& file = config::Config());
std::string ServeUsage();

const int kMaxPorts = 64;

bool IsLoopback(const std::string& host);
bool IsWildcard(const std::string& host);
// "127.0.0.1:8094" or "[::1]:8094".
std::string HostPort(const std::string& host, int port);

}  // namespace serve
