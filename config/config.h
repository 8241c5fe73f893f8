// kavril.toml: the ports a person has named, and the server's settings. Read by the tool
// (kavril -p relays 0x05) and by kavril serve.
//
//   [port.relays]
//   device = "/dev/serial/by-id/usb-FTDI_relays-if00-port0"
//   bits = 8                          # 1 to 4096, default 8
//   active_low = ["pump", 3]          # or true: outputs that switch on a low input
//   outputs = ["pump", "lamp"]        # names of Q1, Q2, ...
//   driver = "ftdi-bitbang"           # or "serial", the default (kavril serve takes only that)
//
//   startup = "none"                  # or "restore", or a word such as 0x00 (kavril serve)
//
//   interlock = [["up", "down"]]      # at most one output of a group is on
//   interlock_delay = "200ms"         # the group off, this long, then one of it on
//   max_on = { heater = "30m" }       # switched off after being on this long (kavril serve)
//   on_stop = "none"                  # sent at an orderly stop: "none", "off" or a word
//   failsafe = ["heater"]             # off when MQTT control is lost ([mqtt] failsafe-after)
//
//   [serve]
//   listen = "127.0.0.1:8094"
//   hosts = ["relays.example"]
//   token-file = "/etc/kavril/token"
//   state = "/var/lib/kavril/state.json"
//   socket = "/run/kavril/kavril.sock"
//   tls-cert = "/etc/kavril/cert.pem"  tls-key = ...  insecure-http = false
//   request-timeout = 10              idle-timeout = 30   # seconds
//
//   [mqtt]
//   url = "mqtts://broker.lan:8883"
//   user = "kavril"   password-file = "..."   prefix = "kavril/lab"   ca = "..."
//   failsafe-after = "60s"            # the broker gone this long: the failsafe outputs off
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "change.h"
#include "word.h"

namespace config {

// Where in which file a setting was written, for a refusal that comes once every file is read.
struct Place {
    std::string file;
    int line = 0;
    int column = 0;
};

struct Port {
    std::string name;    // the table's name: [port.NAME]
    std::string device;  // as the library takes it: a path, a name under /dev, COMn
    int32_t bits = 8;
    kavril::Word activeLow;             // bit i set: Q(i+1) is on when its input is low
    std::vector<std::string> outputs;  // Q1, Q2, ... (may name fewer than bits)
    std::string file;                  // where it was defined
    bool bitbang = false;              // driver = "ftdi-bitbang": an FTDI chip's own clock
    bool named = false;                // a port of the config, not a device named directly
    // What kavril serve sends at start: "none", "restore" (the saved word), or a word, then
    // written as hexadecimal of the port's width ("0x00") with its value in startupWord, as
    // the user means it.
    std::string startup = "none";
    kavril::Word startupWord;

    // The rules no way in gets around. A port of the system's file keeps its rules wherever
    // its device is used: a later file may add to them, never drop them.
    std::vector<kavril::Interlock> interlocks;
    int interlockDelayMs = 0;
    std::vector<int> maxOnMs;  // by output (bit), 0 where the output has no longest on-time
    kavril::Word failsafe;     // off when MQTT control has been lost for failsafe-after
    Place failsafeAt;          // where failsafe was written
    std::string onStop = "none";  // at an orderly stop: "none", "off", or a word as "0x..."
    kavril::Word onStopWord;
};

// Empty strings and lists: not set, the server's own default applies.
struct Serve {
    std::string listen;  // ADDR:PORT, [v6]:PORT
    std::vector<std::string> hosts;
    std::string tokenFile;
    std::string state;
    std::string socket;
    std::string tlsCert;
    std::string tlsKey;
    bool insecureHttp = false;
    int requestTimeoutMs = 0;  // 0: not set
    int idleTimeoutMs = 0;
    std::string file;  // where the table came from, empty when there was none
};

// kavril serve's MQTT bridge; empty: not set.
struct Mqtt {
    std::string url;  // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
    std::string user;
    std::string passwordFile;
    std::string prefix;
    std::string ca;
    int failsafeAfterMs = 0;  // 0: not set
    std::string file;
};

struct Config {
    std::vector<Port> ports;  // by name
    std::vector<Port> systemPorts;  // as the system's file has them: their rules hold for their devices
    Serve serve;
    Mqtt mqtt;
    std::vector<std::string> files;  // the files read, in order
};

struct Error {
    std::string file;
    int line = 0;  // 0: the file as a whole (it could not be read)
    int column = 0;
    std::string message;
};

// "FILE:LINE:COLUMN: message", as compilers write it.
std::string Text(const Error& error);

struct Source {
    std::string path;
    bool required;        // false: a missing file is skipped
    bool system = false;  // the system's file: its ports' rules hold for their devices
    bool rulesOnly = false;  // only its ports' rules are taken (the system's file beside --config)
};

// /etc/kavril/kavril.toml, then $XDG_CONFIG_HOME/kavril/kavril.toml (~/.config when unset).
// Empty on builds that read no config file.
std::vector<Source> StandardSources();

// --config FILE (with the system's file for its rules), or the standard places when empty.
std::vector<Source> SourcesFor(const std::string& configFile);

// Reads the sources in order; a [port.NAME], [serve] or [mqtt] table in a later file replaces
// the one of an earlier file. False with the first error; *config is then left as it was.
bool Load(const std::vector<Source>& sources, Config* config, Error* error);

// One file's text, checked whole: unknown keys, wrong types and values out of range are
// errors, with the line and column of the offending key or value.
bool Parse(const std::string& text, const std::string& file, Config* config, Error* error);

// The state file's key for a port: the config's name, or the device as given.
inline const std::string& StateKey(const Port& port) { return port.named ? port.name : port.device; }

// The port of that name, or null.
const Port* FindPort(const Config& config, const std::string& name);

// Whether the system's file names a port on `device`.
bool IsSystemDevice(const Config& config, const std::string& device);

// The rules the system's file gives a device named directly (-p /dev/ttyUSB0), merged into
// `port`; false when it names none of its ports' devices.
bool AddSystemRules(const Config& config, Port* port);

// What the port's wiring makes of its words, at `bits` (-n may differ from the port's own).
kavril::PortRules RulesOf(const Port& port, int32_t bits);

}  // namespace config
