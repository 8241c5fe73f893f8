// How `kavril serve` reaches an MQTT broker: the --mqtt options (or kavril.toml's [mqtt]),
// the broker's URL and the password file. The password is read from a file only, so it never
// shows in a process list.
#pragma once
#include <string>

namespace serve {

struct MqttOptions {
    std::string url;  // empty: no broker
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string caFile;  // mqtts: empty trusts the system's CAs
    std::string user;
    std::string passwordFile;
    std::string prefix;  // empty: kavril/ and the machine's name
    // The broker gone this long: each port's failsafe outputs off, once. 0: never. Only from
    // kavril.toml's [mqtt] failsafe-after, beside the ports' failsafe.
    int failsafeAfterMs = 0;
};

// "mqtt://HOST[:PORT]" (1883) or "mqtts://HOST[:PORT]" (8883); HOST may be [IPv6].
bool ParseMqttUrl(const std::string& url, MqttOptions* options, std::string* error);

// Once the command line and the config are read: the URL parsed and the options consistent
// with each other.
bool FinishMqttOptions(MqttOptions* options, std::string* error);
// The lines `kavril serve --help` shows for them.
std::string MqttUsage();

// The password file's first line, without the line end.
bool ReadMqttPassword(const std::string& file, std::string* password, std::string* error);

// This machine's name, as gethostname gives it ("localhost" when it gives none).
std::string MachineName();
// The client id: the machine's name and the server's listen address, so two servers on one
// machine keep sessions of their own.
std::string MqttClientId(const std::string& machine, const std::string& listen);

}  // namespace serve
