// The command line of `kavril serve`: what it accepts, and the refusals that keep a server from
// starting where it would be unsafe or ambiguous.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve_options.h"

namespace {

using serve::ParseServeArgs;
using serve::ServeAction;
using serve::ServeParsed;

// A command line that must be refused, with the words that must appear in the refusal.
struct Refusal {
    const char* what;
    std::vector<std::string> args;
    // Looked for anywhere in the message, so a row may give the whole text or just the part that
    // tells its refusal from others.
    const char* says;
};

// Rows about other options still give --port x, since otherwise the missing port could be what is
// refused. For the same reason the row without host names has a token file and --insecure-http.
// Limits are tried one step past the end: 4097 bits here against 4096 in kAccepted, port 65536,
// and 86401 seconds, one more than a day has.
const Refusal kRefusals[] = {
    {"no_port", {}, "no port: name each one to serve with --port NAME"},
    {"bits_of_zero", {"--port", "COM1:0"}, "bad BITS in --port 'COM1:0' (want 1 to 4096)"},
    {"bits_over_4096", {"--port", "COM1:4097"}, "bad BITS in --port 'COM1:4097' (want 1 to 4096)"},
    {"bits_past_what_a_number_holds", {"--port", "COM1:999999999"}, "(want 1 to 4096)"},
    {"port_without_a_name", {"--port", ":8"}, "--port ':8' names no port"},
    {"port_that_is_a_folder", {"--port", "/dev/"}, "its short name '' must be"},
    {"short_name_with_a_blank", {"--port", "/dev/tty USB0"}, "its short name 'tty USB0' must be"},
    {"short_name_of_dots", {"--port", "/dev/serial/.."}, "its short name '..' must be"},
    {"short_names_that_clash",
     {"--port", "/dev/serial/by-id/relays", "--port", "/tmp/relays:4"},
     "--port '/tmp/relays:4' and --port '/dev/serial/by-id/relays' would both be called "
     "'relays'"},
    {"short_names_that_differ_only_in_case",
     {"--port", "com1", "--port", "COM1"},
     "would both be called 'COM1'"},
    {"listen_without_a_port", {"--listen", "127.0.0.1", "--port", "x"}, "bad --listen '127.0.0.1'"},
    {"listen_on_ipv6_without_brackets", {"--listen", "::1:80", "--port", "x"}, "bad --listen"},
    {"listen_port_over_65535", {"--listen", "127.0.0.1:65536", "--port", "x"}, "bad --listen"},
    {"listen_on_a_host_name", {"--listen", "relays.local:80", "--port", "x"}, "bad --listen"},
    {"off_loopback_without_a_token",
     {"--listen", "192.168.1.5:8094", "--port", "x"},
     "listening on 192.168.1.5, off loopback, needs --token-file FILE"},
    {"every_ipv4_address_without_a_token",
     {"--listen", "0.0.0.0:8094", "--port", "x"},
     "off loopback, needs --token-file"},
    {"every_ipv6_address_without_a_token",
     {"--listen", "[::]:8094", "--port", "x"},
     "off loopback, needs --token-file"},
    {"every_address_without_host_names",
     {"--listen", "0.0.0.0:8094", "--token-file", "t", "--insecure-http", "--port", "x"},
     "listening on every address needs --host NAME"},
    {"option_without_its_value", {"--port"}, "--port needs a value"},
    {"unknown_option", {"--port", "x", "--bogus"}, "unknown option '--bogus'"},
    {"stray_argument", {"--port", "x", "0xA5"}, "unexpected argument '0xA5'"},
    {"empty_state_file", {"--port", "x", "--state", ""}, "--state needs a file name"},
    {"host_name_with_a_blank", {"--port", "x", "--host", "a b"}, "bad --host 'a b'"},
    {"off_loopback_in_plain_http_not_asked_for",
     {"--listen", "192.168.1.5:8094", "--token-file", "t", "--port", "x"},
     "listening on 192.168.1.5, off loopback, needs --tls-cert FILE and --tls-key FILE"},
    {"certificate_without_its_key",
     {"--port", "x", "--tls-cert", "c.pem"},
     "--tls-cert needs --tls-key FILE too"},
    {"key_without_its_certificate",
     {"--port", "x", "--tls-key", "k.pem"},
     "--tls-key needs --tls-cert FILE too"},
    {"tls_and_plain_http_at_once",
     {"--port", "x", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--insecure-http"},
     "--insecure-http asks for plain HTTP, --tls-cert for HTTPS: give one"},
    {"request_timeout_of_nothing",
     {"--port", "x", "--request-timeout", "0"},
     "bad --request-timeout '0' (want seconds, e.g. 10 or 0.5)"},
    {"request_timeout_negative",
     {"--port", "x", "--request-timeout", "-1"},
     "bad --request-timeout '-1'"},
    {"idle_timeout_not_a_number",
     {"--port", "x", "--idle-timeout", "soon"},
     "bad --idle-timeout 'soon'"},
    {"idle_timeout_with_two_points",
     {"--port", "x", "--idle-timeout", "1.5.2"},
     "bad --idle-timeout '1.5.2'"},
    {"idle_timeout_over_a_day",
     {"--port", "x", "--idle-timeout", "86401"},
     "bad --idle-timeout '86401'"},
};

// Adds nothing to the base class; it exists to tie the table to a suite name of its own.
class Refused : public testing::TestWithParam<Refusal> {};

// Parses with no config given, so the outcome depends on the arguments alone. ConfigRefused below
// does the same with a file.
TEST_P(Refused, WithAMessage) {
    ServeParsed parsed = ParseServeArgs(GetParam().args);
    EXPECT_EQ(parsed.action, ServeAction::kUsageError);
    // The message is checked even when the action was wrong, and printed on failure, so one run
    // shows what the parser said instead.
    EXPECT_NE(parsed.error.find(GetParam().says), std::string::npos) << parsed.error;
}

INSTANTIATE_TEST_SUITE_P(Table, Refused, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) {
                             return std::string(info.param.what);
                         });

// A command line that must be accepted, with the address, port and names that must come out of it.
struct Accepted {
    const char* what;
    std::vector<std::string> args;
    const char* host;
    int port;
    // The bits are always written here, also when the argument has none: --port COM1 is expected
    // as COM1:8, 8 being the default.
    std::vector<std::string> names;  // name:bits of each port
};

// The row with colons in its path shows that only the number after the last colon is the bits: the
// name keeps pci-0000:00:14.0-usb-0:1:1.0-port0 and the bits are 4. The rows off loopback give
// everything the refusals above ask for, so they are the counterpart of those.
const Accepted kAccepted[] = {
    {"defaults", {"--port", "COM1"}, "127.0.0.1", 8094, {"COM1:8"}},
    {"bits_and_paths",
     {"--port", "COM1:16", "--port", "/dev/ttyUSB0:32", "--port", "/dev/serial/by-id/usb-x:1"},
     "127.0.0.1",
     8094,
     {"COM1:16", "ttyUSB0:32", "usb-x:1"}},
    {"wide_chains",
     {"--port", "COM1:33", "--port", "COM2:64", "--port", "/dev/ttyUSB0:4096"},
     "127.0.0.1",
     8094,
     {"COM1:33", "COM2:64", "ttyUSB0:4096"}},
    {"path_with_colons",
     {"--port", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0:4"},
     "127.0.0.1",
     8094,
     {"pci-0000:00:14.0-usb-0:1:1.0-port0:4"}},
    {"ipv6_loopback", {"--listen", "[::1]:9000", "--port", "x"}, "::1", 9000, {"x:8"}},
    {"localhost_and_any_free_port",
     {"--listen", "localhost:0", "--port", "x"},
     "127.0.0.1",
     0,
     {"x:8"}},
    {"another_loopback_address",
     {"--listen", "127.0.0.2:80", "--port", "x"},
     "127.0.0.2",
     80,
     {"x:8"}},
    {"off_loopback_with_a_token_in_plain_http_asked_for",
     {"--listen", "192.168.1.5:8094", "--token-file", "t", "--insecure-http", "--port", "x"},
     "192.168.1.5",
     8094,
     {"x:8"}},
    {"every_address_with_a_token_names_and_tls",
     {"--listen", "0.0.0.0:8094", "--token-file", "t", "--host", "relays.local", "--port", "x",
      "--tls-cert", "c.pem", "--tls-key", "k.pem"},
     "0.0.0.0",
     8094,
     {"x:8"}},
};

class Accepts : public testing::TestWithParam<Accepted> {};

TEST_P(Accepts, AsGiven) {
    const Accepted& row = GetParam();
    ServeParsed parsed = ParseServeArgs(row.args);
    // Stops here on a refusal, because the config compared below would then say nothing about the
    // row.
    ASSERT_EQ(parsed.action, ServeAction::kServe) << parsed.error;
    EXPECT_EQ(parsed.config.listenHost, row.host);
    EXPECT_EQ(parsed.config.listenPort, row.port);
    std::vector<std::string> names;
    // Rebuilds name:bits from the parsed ports in their order. The lists are compared whole, so a
    // port missing, added or out of the order given fails.
    for (const config::Port& port : parsed.config.ports) {
        names.push_back(port.name + ":" + std::to_string(port.bits));
    }
    EXPECT_EQ(names, row.names);
}

INSTANTIATE_TEST_SUITE_P(Table, Accepts, testing::ValuesIn(kAccepted),
                         [](const testing::TestParamInfo<Accepted>& info) {
                             return std::string(info.param.what);
                         });

// The short name is for showing; opening the port needs the whole path, so the device must keep
// it, less the :4 that was read as bits.
TEST(ServeOptions, KeepsTheDevicePathForThePortAndHostNamesInLowerCase) {
    ServeParsed parsed = ParseServeArgs({"--port", "/dev/serial/by-id/usb-x:4", "--simulate",
                                         "--host", "Relays.Local", "--state", "s.json"});
    ASSERT_EQ(parsed.action, ServeAction::kServe) << parsed.error;
    ASSERT_EQ(parsed.config.ports.size(), 1u);
    EXPECT_EQ(parsed.config.ports[0].device, "/dev/serial/by-id/usb-x");
    EXPECT_TRUE(parsed.config.simulate);
    // Host names don't depend on case, so one form is kept to compare with.
    EXPECT_EQ(parsed.config.hosts, std::vector<std::string>{"relays.local"});
    EXPECT_EQ(parsed.config.stateFile, "s.json");
}

TEST(ServeOptions, TimeoutsDefaultTo10And30SecondsAndTakeFractions) {
    ServeParsed defaults = ParseServeArgs({"--port", "x"});
    ASSERT_EQ(defaults.action, ServeAction::kServe) << defaults.error;
    EXPECT_EQ(defaults.config.requestTimeoutMs, 10000);
    EXPECT_EQ(defaults.config.idleTimeoutMs, 30000);
    ServeParsed given =
        ParseServeArgs({"--port", "x", "--request-timeout", "0.5", "--idle-timeout", "2.25"});
    ASSERT_EQ(given.action, ServeAction::kServe) << given.error;
    EXPECT_EQ(given.config.requestTimeoutMs, 500);
    EXPECT_EQ(given.config.idleTimeoutMs, 2250);
    // A certificate and key given together are accepted on the default loopback address too, with
    // no token file.
    ServeParsed tls = ParseServeArgs({"--port", "x", "--tls-cert", "c.pem", "--tls-key", "k.pem"});
    ASSERT_EQ(tls.action, ServeAction::kServe) << tls.error;
    EXPECT_EQ(tls.config.tlsCert, "c.pem");
    EXPECT_EQ(tls.config.tlsKey, "k.pem");
}

TEST(ServeOptions, HelpAfterOtherOptionsShowsHelp) {
    EXPECT_EQ(ParseServeArgs({"--port", "x", "--help"}).action, ServeAction::kHelp);
    // There is no port here, which would be refused otherwise, so help has to be settled before
    // the ports are checked.
    EXPECT_EQ(ParseServeArgs({"-h"}).action, ServeAction::kHelp);
}

// The last list has an unknown option ahead of --version and still must give the version, so an
// error found on the way can't end the parsing for good.
TEST(ServeOptions, VersionWinsOverEverythingElse) {
    // The first element names its type because the loop has to deduce one for the braced list, and
    // a bare {"--version"} gives it none.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-V"}, {"--version"}, {"--port", "x", "-V"},
          {"--bogus", "--version"}}) {
        EXPECT_EQ(ParseServeArgs(args).action, ServeAction::kVersion) << args[0];
    }
}

// The usual conventions: --opt=value, -pVALUE, '--' ends the options.
TEST(ServeOptions, TakesValuesAfterAnEqualsSignOrJoinedToAShortOption) {
    // All four ways to give a value are mixed for one program call, and the ports must still come
    // out in the order given, whichever way each was written.
    ServeParsed parsed = ParseServeArgs(
        {"--port=COM1:4", "-pCOM2", "-p", "COM3", "--listen=127.0.0.1:9000", "--state=s.json"});
    ASSERT_EQ(parsed.action, ServeAction::kServe) << parsed.error;
    ASSERT_EQ(parsed.config.ports.size(), 3u);
    // Two separators are at work in --port=COM1:4: the equals sign ends the option's name, then
    // the colon splits COM1 from its 4 bits.
    EXPECT_EQ(parsed.config.ports[0].name + ":" + std::to_string(parsed.config.ports[0].bits),
              "COM1:4");
    EXPECT_EQ(parsed.config.ports[1].name, "COM2");
    EXPECT_EQ(parsed.config.ports[2].name, "COM3");
    EXPECT_EQ(parsed.config.listenPort, 9000);
    EXPECT_EQ(parsed.config.stateFile, "s.json");
    // After '--' nothing is an option, and serve takes no arguments.
    EXPECT_EQ(ParseServeArgs({"--port", "x", "--", "--simulate"}).error,
              "unexpected argument '--simulate'");
    // A repeated option's last value counts.
    EXPECT_EQ(ParseServeArgs({"--port", "x", "--state", "a", "--state", "b"}).config.stateFile,
              "b");
}

// Turning the socket off is a flag of its own, apart from the path. Giving both is refused instead
// of letting the later one count, as a repeated --state does.
TEST(ServeOptions, TheUnixSocketIsGivenOrTurnedOffNotBoth) {
    EXPECT_EQ(ParseServeArgs({"--port", "x", "--socket", "/run/k.sock"}).config.socket,
              "/run/k.sock");
    ServeParsed off = ParseServeArgs({"--port", "x", "--no-socket"});
    ASSERT_EQ(off.action, ServeAction::kServe) << off.error;
    EXPECT_TRUE(off.config.socketOff);
    EXPECT_NE(ParseServeArgs({"--port", "x", "--no-socket", "--socket", "/run/k.sock"})
                  .error.find("--no-socket asks for no Unix socket, --socket for one"),
              std::string::npos);
}

// --- The config file under the command line.

config::Config ConfigOf(const std::string& text) {
    // The text is parsed from memory; the path is passed along for messages, and rows of
    // kConfigRefusals quote it, so the two have to agree.
    config::Config file;
    config::Error error;
    // An ASSERT can't be used in a function that returns a value, so a text that doesn't parse is
    // reported here and the test goes on with what file holds.
    EXPECT_TRUE(config::Parse(text, "/etc/kavril/kavril.toml", &file, &error))
        << config::Text(error);
    return file;
}

// Relays stands before panel on purpose for the tests: the parsed ports come sorted by name, so
// the order in this text must not show. Its active_low mixes both ways to name an output, by name
// and by number counted from 1. The [serve] section leaves idle-timeout out, so its default can be
// seen to remain.
const char kTwoPorts[] = R"(
[port.relays]
device = "/dev/serial/by-id/usb-FTDI_relays-if00-port0"
bits = 8
outputs = ["pump", "lamp", "fan"]
active_low = ["pump", 3]
startup = 0x05

[port.panel]
device = "/dev/ttyUSB1"
bits = 16
startup = "restore"

[serve]
listen = "127.0.0.1:9001"
hosts = ["Relays.Local"]
state = "/var/lib/kavril/state.json"
socket = "/run/kavril/kavril.sock"
request-timeout = 2.5

[mqtt]
url = "mqtts://broker.lan"
user = "kavril"
password-file = "/run/credentials/kavril-serve.service/mqtt-password"
prefix = "kavril/lab"
)";

// With no arguments at all, the ports and the other settings come from the file, and each must
// arrive in the field that the command line would have filled.
TEST(ServeConfig, WithoutPortOptionsEveryPortOfTheConfigIsServedByItsName) {
    ServeParsed parsed = ParseServeArgs({}, ConfigOf(kTwoPorts));
    ASSERT_EQ(parsed.action, ServeAction::kServe) << parsed.error;
    const serve::ServeConfig& config = parsed.config;
    ASSERT_EQ(config.ports.size(), 2u);
    const config::Port& panel = config.ports[0];  // the config's ports come by name
    const config::Port& relays = config.ports[1];
    EXPECT_EQ(panel.name, "panel");
    EXPECT_EQ(panel.device, "/dev/ttyUSB1");
    EXPECT_EQ(panel.bits, 16);
    // A startup that isn't a word is kept as its text.
    EXPECT_EQ(panel.startup, "restore");
    EXPECT_EQ(relays.name, "relays");
    EXPECT_EQ(relays.device, "/dev/serial/by-id/usb-FTDI_relays-if00-port0");
    EXPECT_EQ(relays.outputs, (std::vector<std::string>{"pump", "lamp", "fan"}));
    // Pump is the first output, so bit 0, and output 3 is bit 2: 1 + 4 = 0x05.
    EXPECT_EQ(relays.activeLow, 0x05u);  // Q1 and Q3
    EXPECT_EQ(relays.startup, "0x05");
    // The startup is held twice, as the text written in the file and as the number read from it.
    EXPECT_EQ(relays.startupWord, 0x05u);
    EXPECT_TRUE(relays.named);
    // A port named in the config is remembered under that name, so its saved word doesn't hang on
    // the device path. A port given by its device uses the path instead, as the next test shows.
    EXPECT_EQ(config::StateKey(relays), "relays");

    EXPECT_EQ(config.listenPort, 9001);
    // Lowered just as a --host name is, so both sources give the same form.
    EXPECT_EQ(config.hosts, std::vector<std::string>{"relays.local"});
    EXPECT_EQ(config.stateFile, "/var/lib/kavril/state.json");
    EXPECT_EQ(config.socket, "/run/kavril/kavril.sock");
    EXPECT_EQ(config.requestTimeoutMs, 2500);
    // Not set in the file, so the default of 30 seconds stands beside the request timeout the file
    // did set.
    EXPECT_EQ(config.idleTimeoutMs, 30000);
    EXPECT_EQ(config.mqtt.host, "broker.lan");
    // The URL names no port, so it follows from the scheme: 8883 is the standard port for MQTT
    // over TLS.
    EXPECT_EQ(config.mqtt.port, 8883);
    EXPECT_EQ(config.mqtt.user, "kavril");
    EXPECT_EQ(config.mqtt.passwordFile, "/run/credentials/kavril-serve.service/mqtt-password");
    EXPECT_EQ(config.mqtt.prefix, "kavril/lab");
}

// Once a --port is given, the config's ports are served only if picked, so panel is left out here.
// A picked one brings all its settings along; a device path matches no section and gets the
// defaults.
TEST(ServeConfig, PortOptionsPickPortsOfTheConfigOrDevicesBesideThem) {
    ServeParsed parsed =
        ParseServeArgs({"--port", "relays", "--port", "/dev/ttyACM0:4"}, ConfigOf(kTwoPorts));
    ASSERT_EQ(parsed.action, ServeAction::kServe) << parsed.error;
    ASSERT_EQ(parsed.config.ports.size(), 2u);
    // The order is now that of the arguments, not the sorted one of the config.
    EXPECT_EQ(parsed.config.ports[0].name, "relays");
    EXPECT_EQ(parsed.config.ports[0].activeLow, 0x05u);
    const config::Port& device = parsed.config.ports[1];
    EXPECT_EQ(device.name, "ttyACM0");
    EXPECT_EQ(device.bits, 4);
    // This flag goes with the key checked below: without a name from the config, the state is kept
    // under the device path.
    EXPECT_FALSE(device.named);
    EXPECT_TRUE(device.outputs.empty());
    EXPECT_EQ(device.activeLow, 0u);
    EXPECT_EQ(device.startup, "none");
    EXPECT_EQ(config::StateKey(device), "/dev/ttyACM0");
}

// Settings are overridden one by one, not section by section: what an option doesn't mention still
// comes from the file.
TEST(ServeConfig, TheCommandLineWinsOverTheFile) {
    ServeParsed parsed = ParseServeArgs(
        {"--listen", "127.0.0.1:9002", "--host", "other.local", "--state", "/tmp/s.json",
         "--socket", "/tmp/k.sock", "--request-timeout", "1", "--mqtt", "mqtt://10.0.0.1",
         "--mqtt-prefix", "here"},
        ConfigOf(kTwoPorts));
    ASSERT_EQ(parsed.action, ServeAction::kServe) << parsed.error;
    const serve::ServeConfig& config = parsed.config;
    EXPECT_EQ(config.listenPort, 9002);
    // The list is replaced, not added to, so relays.local from the file is no longer accepted as a
    // name.
    EXPECT_EQ(config.hosts, std::vector<std::string>{"other.local"});
    EXPECT_EQ(config.stateFile, "/tmp/s.json");
    EXPECT_EQ(config.socket, "/tmp/k.sock");
    EXPECT_EQ(config.requestTimeoutMs, 1000);
    EXPECT_EQ(config.mqtt.host, "10.0.0.1");
    // The URL counts as a whole: the file's mqtts is gone with its host, and the new one is plain
    // mqtt.
    EXPECT_FALSE(config.mqtt.tls);
    EXPECT_EQ(config.mqtt.prefix, "here");
    EXPECT_EQ(config.mqtt.user, "kavril");  // what the command line leaves, the file gives
    // The file does name a socket, so the option must clear that path and not merely leave it
    // alone.
    EXPECT_TRUE(ParseServeArgs({"--no-socket"}, ConfigOf(kTwoPorts)).config.socket.empty());
}

// Like Refusal, with a config under the arguments.
struct ConfigRefusal {
    const char* what;
    std::vector<std::string> args;
    // The text of the config, not a path to it; it has to parse, because the refusal is expected
    // from the command line's step.
    const char* file;
    const char* says;
};

// Rows with no arguments get their ports from the file, the others pick one or give x as a device.
// A message about a setting in the file names its section and path, so the user looks there and
// not at the command line. In the row with relays:4, the 8 quoted as the port's bits is the
// default, since its section sets none.
const ConfigRefusal kConfigRefusals[] = {
    {"no_port_anywhere", {}, "[serve]\nstate = \"/tmp/s.json\"\n",
     "no port: name each one to serve with --port NAME, or in kavril.toml as [port.NAME]"},
    {"bits_on_a_port_of_the_config",
     {"--port", "relays:4"},
     "[port.relays]\ndevice = \"/dev/ttyUSB0\"\n",
     "--port 'relays:4': port 'relays' has its bits in /etc/kavril/kavril.toml (8)"},
    {"a_port_of_the_config_twice",
     {"--port", "relays", "--port", "relays"},
     "[port.relays]\ndevice = \"/dev/ttyUSB0\"\n",
     "--port 'relays' is given twice"},
    {"names_of_the_config_that_differ_only_in_case",
     {},
     "[port.relays]\ndevice = \"/dev/ttyUSB0\"\n[port.Relays]\ndevice = \"/dev/ttyUSB1\"\n",
     "port 'relays' of the config and port 'Relays' of the config would both be called"},
    {"a_device_called_as_a_port_of_the_config",
     {"--port", "relays", "--port", "/dev/serial/relays"},
     "[port.relays]\ndevice = \"/dev/ttyUSB0\"\n",
     "--port '/dev/serial/relays' and port 'relays' of the config would both be called"},
    {"listen_on_a_host_name_in_the_file",
     {"--port", "x"},
     "[serve]\nlisten = \"relays.local:80\"\n",
     "bad listen 'relays.local:80' in [serve] of /etc/kavril/kavril.toml (want ADDR:PORT, an IP "
     "address"},
    {"off_loopback_in_the_file_without_a_token",
     {"--port", "x"},
     "[serve]\nlisten = \"0.0.0.0:8094\"\n",
     "listening on 0.0.0.0, off loopback, needs --token-file FILE"},
    {"a_bad_host_in_the_file",
     {"--port", "x"},
     "[serve]\nhosts = [\"a b\"]\n",
     "bad host 'a b' in [serve] of /etc/kavril/kavril.toml"},
    {"mqtt_settings_without_a_url",
     {"--port", "x"},
     "[mqtt]\nuser = \"kavril\"\n",
     "need --mqtt URL (or its key in [mqtt] of /etc/kavril/kavril.toml)"},
    {"a_bad_broker_url_in_the_file",
     {"--port", "x"},
     "[mqtt]\nurl = \"mqtt://broker.lan/topic\"\n",
     "only a host and a port, no path"},
    {"every_port_of_the_config_with_one_on_the_bitbang_driver",
     {},
     "[port.relays]\ndevice = \"/dev/ttyUSB0\"\ndriver = \"ftdi-bitbang\"\n",
     "port 'relays' of /etc/kavril/kavril.toml has driver = \"ftdi-bitbang\", which kavril "
     "serve does not drive"},
    {"a_port_on_the_bitbang_driver_picked_by_name",
     {"--port", "relays"},
     "[port.relays]\ndevice = \"/dev/ttyUSB0\"\ndriver = \"ftdi-bitbang\"\n",
     "serve it with driver = \"serial\""},
    {"a_key_without_its_certificate_in_the_file",
     {"--port", "x"},
     "[serve]\ntls-key = \"/etc/kavril/key.pem\"\n",
     "--tls-key needs --tls-cert FILE too"},
};

class ConfigRefused : public testing::TestWithParam<ConfigRefusal> {};

TEST_P(ConfigRefused, WithAMessage) {
    // ConfigOf runs first and reports a text that doesn't parse as a failure of its own, so it
    // isn't mistaken for the refusal wanted here.
    ServeParsed parsed = ParseServeArgs(GetParam().args, ConfigOf(GetParam().file));
    EXPECT_EQ(parsed.action, ServeAction::kUsageError);
    EXPECT_NE(parsed.error.find(GetParam().says), std::string::npos) << parsed.error;
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigRefused, testing::ValuesIn(kConfigRefusals),
                         [](const testing::TestParamInfo<ConfigRefusal>& info) {
                             return std::string(info.param.what);
                         });

// Covers the step before the config is read: the arguments are read first, ConfigSources then says
// which files to read, and the options can be checked against them after that.
TEST(ServeConfig, ConfigFileGivenIsReadAloneAndRequired) {
    serve::ServeArgs given;
    std::string error;
    // No port is given and this still succeeds, because the ports may yet come from the config;
    // their absence is refused only when the two are put together.
    ASSERT_EQ(serve::ReadServeArgs({"--config", "/tmp/mine.toml"}, &given, &error),
              ServeAction::kServe)
        << error;
    std::vector<config::Source> sources = serve::ConfigSources(given);
    // One source means the usual places are not read as well, and required means a missing file is
    // not passed over.
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].path, "/tmp/mine.toml");
    EXPECT_TRUE(sources[0].required);
    // The same given is used again, so the path from the first call must not survive into this
    // one.
    ASSERT_EQ(serve::ReadServeArgs({}, &given, &error), ServeAction::kServe) << error;
    EXPECT_EQ(serve::ConfigSources(given).front().path, "/etc/kavril/kavril.toml");
    EXPECT_EQ(serve::ReadServeArgs({"--config"}, &given, &error), ServeAction::kUsageError);
    EXPECT_EQ(error, "--config needs a file name (--config FILE or --config=FILE)");
}

}  // namespace
