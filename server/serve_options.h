// The command line of `kavril serve`.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "mqtt_options.h"

namespace serve {

struct PortConfig {
    std::string name;    // what the API calls it: NAME's last path component
    std::string device;  // NAME as given, handed to setcom
    int bits = 8;
    std::vector<std::string> outputs;  // names for Q1..Qn; may be empty
    uint32_t activeLow = 0;            // bits inverted on the wire: the API shows what is meant
    std::string startup = "none";      // at start: "none", "restore" or a word such as "0x00"
};

struct ServeConfig {
    std::string listenHost = "127.0.0.1";  // an IP address, without brackets
    int listenPort = 8094;                 // 0: any free port
    std::vector<PortConfig> ports;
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

enum class ServeAction { kServe, kHelp, kUsageError };

struct ServeParsed {
    ServeAction action = ServeAction::kUsageError;
    ServeConfig config;
    std::string error;
};

const int kMaxPorts = 64;

// Parses and checks ARGS: the ports, the listen address, and that a server off loopback has a
// token, TLS or --insecure-http and, listening on every address, the names it is reached by.
ServeParsed ParseServeArgs(const std::vector<std::string>& args);
std::string ServeUsage();

bool IsLoopback(const std::string& host);
bool IsWildcard(const std::string& host);
// "127.0.0.1:8094" or "[::1]:8094".
std::string HostPort(const std::string& host, int port);

}  // namespace serve
