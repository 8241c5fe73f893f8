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

struct Refusal {
    const char* what;
    std::vector<std::string> args;
    const char* says;
};

const Refusal kRefusals[] = {
    {"no_port", {}, "no port: name each one to serve with --port NAME"},
    {"bits_of_zero", {"--port", "COM1:0"}, "bad BITS in --port 'COM1:0' (want 1 to 32)"},
    {"bits_over_32", {"--port", "COM1:33"}, "bad BITS in --port 'COM1:33'"},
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

class Refused : public testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithAMessage) {
    ServeParsed parsed = ParseServeArgs(GetParam().args);
    EXPECT_EQ(parsed.action, ServeAction::kUsageError);
    EXPECT_NE(parsed.error.find(GetParam().says), std::string::npos) << parsed.error;
}

INSTANTIATE_TEST_SUITE_P(Table, Refused, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) {
                             return std::string(info.param.what);
                         });

struct Accepted {
    const char* what;
    std::vector<std::string> args;
    const char* host;
    int port;
    std::vector<std::string> names;  // name:bits of each port
};

const Accepted kAccepted[] = {
    {"defaults", {"--port", "COM1"}, "127.0.0.1", 8094, {"COM1:8"}},
    {"bits_and_paths",
     {"--port", "COM1:16", "--port", "/dev/ttyUSB0:32", "--port", "/dev/serial/by-id/usb-x:1"},
     "127.0.0.1",
     8094,
     {"COM1:16", "ttyUSB0:32", "usb-x:1"}},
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
    ASSERT_EQ(parsed.action, ServeAction::kServe) << parsed.error;
    EXPECT_EQ(parsed.config.listenHost, row.host);
    EXPECT_EQ(parsed.config.listenPort, row.port);
    std::vector<std::string> names;
    for (const serve::PortConfig& port : parsed.config.ports) {
        names.push_back(port.name + ":" + std::to_string(port.bits));
    }
    EXPECT_EQ(names, row.names);
}

INSTANTIATE_TEST_SUITE_P(Table, Accepts, testing::ValuesIn(kAccepted),
                         [](const testing::TestParamInfo<Accepted>& info) {
                             return std::string(info.param.what);
                         });

TEST(ServeOptions, KeepsTheDevicePathForSetcomAndHostNamesInLowerCase) {
    ServeParsed parsed = ParseServeArgs({"--port", "/dev/serial/by-id/usb-x:4", "--simulate",
                                         "--host", "Relays.Local", "--state", "s.json"});
    ASSERT_EQ(parsed.action, ServeAction::kServe) << parsed.error;
    ASSERT_EQ(parsed.config.ports.size(), 1u);
    EXPECT_EQ(parsed.config.ports[0].device, "/dev/serial/by-id/usb-x");
    EXPECT_TRUE(parsed.config.simulate);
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
    ServeParsed tls = ParseServeArgs({"--port", "x", "--tls-cert", "c.pem", "--tls-key", "k.pem"});
    ASSERT_EQ(tls.action, ServeAction::kServe) << tls.error;
    EXPECT_EQ(tls.config.tlsCert, "c.pem");
    EXPECT_EQ(tls.config.tlsKey, "k.pem");
}

TEST(ServeOptions, HelpAfterOtherOptionsShowsHelp) {
    EXPECT_EQ(ParseServeArgs({"--port", "x", "--help"}).action, ServeAction::kHelp);
}

}  // namespace
