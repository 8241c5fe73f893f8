// kavril.toml: which files are read, what they may say, and where a bad one is wrong.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "config.h"
#include "config_files.h"

namespace {

// Feeds TOML text to config::Parse and files on disk to config::Load, then checks the Config that
// was filled in, or the Error with its file, line and column. Ports are mostly read back by name
// through FindPort, which gives null for an unknown name. The refusal table starts from a Config
// that already holds a port, to show that a failed parse leaves it as it was. The wire tests need
// no text: they set a Port's activeLow by hand and go through RulesOf and WireWord. The last table
// changes the environment and checks which paths StandardSources gives, in which order.
const char kExample[] = R"(# two boards and the server
[port.relays]
device = "/dev/serial/by-id/usb-FTDI_relays-if00-port0"
bits = 8
outputs = ["pump", "lamp", "fan"]
active_low = ["pump", 3]

[port.lamps]
device = "ttyUSB1"
bits = 32
active_low = true

[serve]
listen = "[::1]:8094"
hosts = ["relays.home", "relays"]
token-file = "/etc/kavril/token"
state = "/var/lib/kavril/state.json"
socket = "/run/kavril/kavril.sock"
)";

TEST(ConfigParseTest, ReadsPortsAndTheServersSettings) {
    config::Config read;
    config::Error error;
    ASSERT_TRUE(config::Parse(kExample, "k.toml", &read, &error)) << config::Text(error);
    // A failed ASSERT ends the test here, so the lookups below work on a Config that holds both
    // ports.
    ASSERT_EQ(read.ports.size(), 2u);
    const config::Port* relays = config::FindPort(read, "relays");
    ASSERT_NE(relays, nullptr);
    EXPECT_EQ(relays->device, "/dev/serial/by-id/usb-FTDI_relays-if00-port0");
    EXPECT_EQ(relays->bits, 8);
    EXPECT_EQ(relays->outputs, (std::vector<std::string>{"pump", "lamp", "fan"}));
    // Q1 is bit 0. The name pump stands first in outputs and sets bit 0, the number 3 sets bit 2,
    // and 0x1 | 0x4 is 0x5. One active_low list may mix names and numbers.
    EXPECT_EQ(relays->activeLow, 0x5u) << "pump is Q1, 3 is Q3";
    EXPECT_EQ(relays->file, "k.toml");
    const config::Port* lamps = config::FindPort(read, "lamps");
    ASSERT_NE(lamps, nullptr);
    EXPECT_EQ(lamps->bits, 32);
    // With active_low = true the mask gets a one for each of the port's 32 bits, without any
    // output being listed.
    EXPECT_EQ(lamps->activeLow, 0xFFFFFFFFu);
    EXPECT_EQ(config::FindPort(read, "Relays"), nullptr) << "names are matched exactly";

    EXPECT_EQ(read.serve.listen, "[::1]:8094");
    EXPECT_EQ(read.serve.hosts, (std::vector<std::string>{"relays.home", "relays"}));
    EXPECT_EQ(read.serve.tokenFile, "/etc/kavril/token");
    EXPECT_EQ(read.serve.state, "/var/lib/kavril/state.json");
    EXPECT_EQ(read.serve.socket, "/run/kavril/kavril.sock");
    // The file name given to Parse is kept with each port and with the serve table, so a setting
    // can be traced to its file. An empty serve.file means that no such table was read.
    EXPECT_EQ(read.serve.file, "k.toml");
    EXPECT_EQ(read.files, (std::vector<std::string>{"k.toml"}));
}

TEST(ConfigParseTest, DefaultsAreEightBitsAllActiveHigh) {
    config::Config read;
    config::Error error;
    ASSERT_TRUE(config::Parse("[port.a]\ndevice = \"COM2\"\n", "k.toml", &read, &error));
    ASSERT_EQ(read.ports.size(), 1u);
    EXPECT_EQ(read.ports[0].bits, 8);
    EXPECT_EQ(read.ports[0].activeLow, 0u);
    EXPECT_TRUE(read.ports[0].outputs.empty());
    EXPECT_TRUE(read.serve.file.empty()) << "no [serve] table";
}

// The bitbang flag stays false both when driver is left out (port a) and when "serial" is written
// out (port c); "ftdi-bitbang" sets it (port b).
TEST(ConfigParseTest, ADriverIsTheSerialOneUnlessTheBitbangOneIsNamed) {
    config::Config config;
    config::Error error;
    ASSERT_TRUE(config::Parse("[port.a]\ndevice = \"x\"\n[port.b]\ndevice = \"y\"\n"
                              "driver = \"ftdi-bitbang\"\n[port.c]\ndevice = \"z\"\n"
                              "driver = \"serial\"\n",
                              "kavril.toml", &config, &error))
        << config::Text(error);
    EXPECT_FALSE(config::FindPort(config, "a")->bitbang);
    EXPECT_TRUE(config::FindPort(config, "b")->bitbang);
    EXPECT_FALSE(config::FindPort(config, "c")->bitbang);
}

// A file with nothing but a comment is valid TOML, so Parse succeeds with no ports instead of
// asking for one.
TEST(ConfigParseTest, AnEmptyFileNamesNothing) {
    config::Config read;
    config::Error error;
    ASSERT_TRUE(config::Parse("# nothing yet\n", "k.toml", &read, &error));
    EXPECT_TRUE(read.ports.empty());
}

// Gives the word that goes out for the word the user means. RulesOf combines the port's activeLow
// mask with the bit count passed here, so one Port can be tried at several widths without touching
// its own bits field.
kavril::Word Wire(const config::Port& port, const kavril::Word& meant, int bits) {
    return kavril::WireWord(meant, config::RulesOf(port, bits));
}

TEST(ConfigWireTest, InvertsOnlyTheActiveLowOutputsAmongTheBitsSent) {
    config::Port port;
    port.activeLow = 0x05;
    // Inverting is an exclusive or with the mask, here Q1 and Q3: 0x00 becomes 0x05, 0x05 becomes
    // 0x00, and 0xF0 becomes 0xF5 with its upper bits untouched.
    EXPECT_EQ(Wire(port, 0x00, 8), 0x05u);
    EXPECT_EQ(Wire(port, 0x05, 8), 0x00u);
    EXPECT_EQ(Wire(port, 0xF0, 8), 0xF5u);
    port.activeLow = 0xFFFFFFFF;
    // Just the lowest 4 bits of the full mask apply: 0x0F ^ 0x0F is 0x00. Without the cut to the
    // bit count the result would be 0xFFFFFFF0.
    EXPECT_EQ(Wire(port, 0x0F, 4), 0x00u) << "bits above the count stay clear";
    EXPECT_EQ(Wire(port, 0x00, 32), 0xFFFFFFFFu);
}

TEST(ConfigWireTest, InvertsActiveLowOutputsPastTheFirst32) {
    config::Port port;
    // Bit counts from 0 while outputs count from Q1, so Bit(39) is Q40 and Bit(4095) is Q4096.
    port.activeLow = kavril::Word::Bit(39) | kavril::Word::Bit(4095);
    EXPECT_EQ(Wire(port, 0, 64), kavril::Word::Bit(39)) << "Q4096 is not sent";
    // Q40 is meant to be on and is active low, so its bit is cleared on the wire and nothing else
    // is set.
    EXPECT_EQ(Wire(port, kavril::Word::Bit(39), 64), kavril::Word());
    // At 4096 bits both active-low outputs are sent. Q1 is not among them and passes through
    // unchanged, so here the or gives the same as an exclusive or.
    EXPECT_EQ(Wire(port, 1, 4096), 1 | port.activeLow);
}

// Ports wider than 32 bits: every output may be active low, and the startup word is as wide
// as the port, in hexadecimal as the API writes it.
TEST(ConfigParseTest, WidePortsTakeActiveLowAndStartupOfTheirWidth) {
    config::Config read;
    config::Error error;
    // The startup word of q40 is quoted because 0x8000_0000_0000_0001 is larger than a signed
    // 64-bit integer, the range of TOML's integers. A small word such as 0b1 can stand without
    // quotes.
    ASSERT_TRUE(config::Parse(R"(
[port.q40]
device = "COM5"
bits = 64
active_low = [40]
startup = "0x8000_0000_0000_0001"
[port.chain]
device = "COM6"
bits = 4096
active_low = true
startup = "0x1"
[port.named]
device = "COM7"
bits = 40
outputs = ["a", "b"]
active_low = ["b", 33]
startup = 0b1
)", "k.toml", &read, &error))
        << config::Text(error);
    struct Row {
        const char* port;
        int bits;
        kavril::Word activeLow;
        // The text is stored in one form, however it was written: 0x, no underscores, and one
        // digit for every 4 bits of the port. So 4096 bits give 1024 digits, and 0b1 on a port of
        // 40 bits becomes 0x and ten digits.
        std::string startup;
        kavril::Word word;
    } rows[] = {
        {"q40", 64, kavril::Word::Bit(39), "0x8000000000000001",
         kavril::Word::Bit(63) | kavril::Word::Bit(0)},
        {"chain", 4096, kavril::Word::Ones(4096), "0x" + std::string(1023, '0') + "1", 1},
        {"named", 40, kavril::Word::Bit(1) | kavril::Word::Bit(32), "0x0000000001", 1},
    };
    for (const Row& row : rows) {
        const config::Port* port = config::FindPort(read, row.port);
        ASSERT_NE(port, nullptr) << row.port;
        EXPECT_EQ(port->bits, row.bits) << row.port;
        // In the port named, b is the second output and thus bit 1, while 33 is bit 32. That
        // output has no name: outputs may name fewer than the port's 40 bits, and the rest are
        // reached by number.
        EXPECT_EQ(port->activeLow, row.activeLow) << row.port;
        EXPECT_EQ(port->startup, row.startup) << row.port;
        EXPECT_EQ(port->startupWord, row.word) << row.port;
    }
}

// One text that Parse must refuse. The place to expect depends on the mistake: an unknown key is
// reported at the key, a bad value at the value, a bad list element at that element, and a missing
// device at the header of its port.
struct BadCase {
    const char* name;
    const char* text;
    // Line and column both count from 1. In device = "" the key, the equals sign and the spaces
    // take 9 characters, so the value is at column 10.
    int line;
    int column;
    // A part of the expected message. The empty text is found in every message, so a row that has
    // it checks the place alone.
    const char* message;
};

// googletest finds this overload through the namespace of BadCase, so it has to stay in the same
// namespace. Failing cases are then shown by name.
void PrintTo(const BadCase& c, std::ostream* out) {
    *out << c.name;
}

class ConfigRefusalTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(ConfigRefusalTest, NamesTheLineAndColumnAndAddsNothing) {
    const BadCase& c = GetParam();
    config::Config read;
    // This port stands for what an earlier file has added. After the refusal it must be the one
    // port left, still with its name.
    config::Port kept;
    kept.name = "kept";
    kept.device = "COM1";
    kept.file = "before";
    read.ports.push_back(kept);
    config::Error error;
    // The error is looked at only after a refusal, so a text that is accepted by mistake ends the
    // test here.
    ASSERT_FALSE(config::Parse(c.text, "bad.toml", &read, &error));
    EXPECT_EQ(error.file, "bad.toml");
    EXPECT_EQ(error.line, c.line) << config::Text(error);
    EXPECT_EQ(error.column, c.column) << config::Text(error);
    EXPECT_NE(error.message.find(c.message), std::string::npos) << config::Text(error);
    // The size is asserted first because ports[0] is read next.
    ASSERT_EQ(read.ports.size(), 1u) << "a bad file adds nothing";
    EXPECT_EQ(read.ports[0].name, "kept");
    // A refused file is not listed either, so files names just what was taken into the Config.
    EXPECT_TRUE(read.files.empty());
}

// Limits are tried just past their edge: 0 and 4097 bits, output 5 of 4, output 65 of 64, and a
// startup word of 65 bits on 64. A list that is too long is reported at its opening bracket
// (column 11), a wrong element at its own place: in outputs = ["a", 2] the 2 is at column 17. Of a
// repeated name it is the second use that counts, at column 28. The decimal 18446744073709551616,
// which is 2 to the 64th, is refused even on a port of 128 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRefusalTest,
    ::testing::Values(
        BadCase{"an unclosed table header", "[port.relays\ndevice = \"x\"\n", 1, 13, "expected ']'"},
        BadCase{"a value without quotes", "[port.a]\ndevice = /dev/ttyUSB0\n", 2, 10, ""},
        BadCase{"a table defined twice", "[port.a]\ndevice = \"x\"\n[port.a]\ndevice = \"y\"\n",
                3, 1, "port.a"},
        BadCase{"a key given twice", "[port.a]\ndevice = \"x\"\ndevice = \"y\"\n", 3, 10,
                "cannot redefine existing string 'device'"},
        BadCase{"an unknown key in a port", "[port.a]\ndevice = \"x\"\ndevcie = \"y\"\n", 3, 1,
                "unknown key 'devcie' in port 'a' (known: device, bits, active_low, outputs, "
                "startup, driver, interlock, interlock_delay, max_on, on_stop, failsafe)"},
        BadCase{"a driver of no such kind", "[port.a]\ndevice = \"x\"\ndriver = \"ftdi\"\n", 3, 10,
                "driver of port 'a' must be \"serial\" or \"ftdi-bitbang\", not 'ftdi'"},
        BadCase{"a driver that is no text", "[port.a]\ndevice = \"x\"\ndriver = true\n", 3, 10,
                "driver of port 'a' must be a string"},
        BadCase{"an unknown table", "[ports.a]\ndevice = \"x\"\n", 1, 2,
                "unknown key 'ports' in the file (known: port, serve, mqtt)"},
        BadCase{"an unknown key in serve", "[serve]\nlisten = \"127.0.0.1:1\"\ntoken = \"x\"\n",
                3, 1, "unknown key 'token' in serve"},
        BadCase{"a port without a device", "\n[port.a]\nbits = 4\n", 2, 1,
                "port 'a' needs a device"},
        BadCase{"an empty device", "[port.a]\ndevice = \"\"\n", 2, 10,
                "device of port 'a' must not be empty"},
        BadCase{"a device that is a number", "[port.a]\ndevice = 3\n", 2, 10,
                "device of port 'a' must be a string"},
        BadCase{"bits as text", "[port.a]\ndevice = \"x\"\nbits = \"8\"\n", 3, 8,
                "bits of port 'a' must be a number"},
        BadCase{"bits as a fraction", "[port.a]\ndevice = \"x\"\nbits = 8.0\n", 3, 8,
                "bits of port 'a' must be a number"},
        BadCase{"zero bits", "[port.a]\ndevice = \"x\"\nbits = 0\n", 3, 8,
                "bits of port 'a' must be 1 to 4096, not 0"},
        BadCase{"4097 bits", "[port.a]\ndevice = \"x\"\nbits = 4097\n", 3, 8,
                "bits of port 'a' must be 1 to 4096, not 4097"},
        BadCase{"outputs as one string", "[port.a]\ndevice = \"x\"\noutputs = \"pump\"\n", 3, 11,
                "outputs of port 'a' must be an array of strings"},
        BadCase{"an output that is a number", "[port.a]\ndevice = \"x\"\noutputs = [\"a\", 2]\n",
                3, 17, "each of outputs of port 'a' must be a string"},
        BadCase{"an output named twice",
                "[port.a]\ndevice = \"x\"\noutputs = [\"pump\", \"lamp\", \"pump\"]\n", 3, 28,
                "name 'pump' twice"},
        BadCase{"more outputs than bits",
                "[port.a]\ndevice = \"x\"\nbits = 2\noutputs = [\"a\", \"b\", \"c\"]\n", 4, 11,
                "port 'a' has 2 bits but names 3 outputs"},
        BadCase{"active_low as a number", "[port.a]\ndevice = \"x\"\nactive_low = 1\n", 3, 14,
                "must be true, false or a list of outputs"},
        BadCase{"active_low past the last bit",
                "[port.a]\ndevice = \"x\"\nbits = 4\nactive_low = [1, 5]\n", 4, 18,
                "output 5 is not one of Q1 to Q4"},
        BadCase{"active_low naming no output",
                "[port.a]\ndevice = \"x\"\noutputs = [\"pump\"]\nactive_low = [\"lamp\"]\n", 4, 15,
                "'lamp' is not in its outputs"},
        BadCase{"a port name with a slash", "[port.\"a/b\"]\ndevice = \"x\"\n", 1, 7,
                "port name 'a/b'"},
        BadCase{"port as a value", "port = \"relays\"\n", 1, 8, "port must be a table"},
        BadCase{"listen without a port number", "[serve]\nlisten = \"127.0.0.1\"\n", 2, 10,
                "listen must be ADDRESS:PORT"},
        BadCase{"listen on port 70000", "[serve]\nlisten = \"127.0.0.1:70000\"\n", 2, 10,
                "listen must be ADDRESS:PORT"},
        BadCase{"listen on IPv6 without brackets", "[serve]\nlisten = \"::1:8094\"\n", 2, 10,
                "listen must be ADDRESS:PORT"},
        BadCase{"hosts as one string", "[serve]\nhosts = \"relays\"\n", 2, 9,
                "hosts must be an array of strings"},
        BadCase{"a relative state file", "[serve]\nstate = \"state.json\"\n", 2, 9,
                "state must be an absolute path"},
        BadCase{"a socket that is a number", "[serve]\nsocket = 1\n", 2, 10,
                "socket must be a string"},
        BadCase{"startup that is no word", "[port.a]\ndevice = \"x\"\nstartup = \"off\"\n", 3,
                11, "startup of port 'a' must be \"none\", \"restore\" or a word such as 0x00, "
                "not 'off'"},
        BadCase{"a startup word wider than the port",
                "[port.a]\ndevice = \"x\"\nbits = 4\nstartup = 0x10\n", 4, 11,
                "startup of port 'a': 16 does not fit in its 4 bits"},
        BadCase{"an active-low output past a wide port's bits",
                "[port.a]\ndevice = \"x\"\nbits = 64\nactive_low = [40, 65]\n", 4, 19,
                "active_low of port 'a': output 65 is not one of Q1 to Q64"},
        BadCase{"a startup word of 65 bits on a port of 64",
                "[port.a]\ndevice = \"x\"\nbits = 64\nstartup = \"0x1_0000_0000_0000_0000\"\n",
                4, 11,
                "startup of port 'a': 0x10000000000000000 does not fit in its 64 bits"},
        BadCase{"a decimal startup word past 64 bits",
                "[port.a]\ndevice = \"x\"\nbits = 128\nstartup = \"18446744073709551616\"\n",
                4, 11, "startup of port 'a' must be \"none\", \"restore\" or a word"},
        BadCase{"a negative startup word", "[port.a]\ndevice = \"x\"\nstartup = -1\n", 3, 11,
                "startup of port 'a' must be"},
        BadCase{"insecure-http as text", "[serve]\ninsecure-http = \"yes\"\n", 2, 17,
                "insecure-http must be true or false"},
        BadCase{"a timeout of nothing", "[serve]\nrequest-timeout = 0\n", 2, 19,
                "request-timeout must be more than 0 and at most 86400 seconds"},
        BadCase{"a timeout as text", "[serve]\nidle-timeout = \"30s\"\n", 2, 16,
                "idle-timeout must be a number of seconds"},
        BadCase{"a relative tls key", "[serve]\ntls-key = \"key.pem\"\n", 2, 11,
                "tls-key must be an absolute path"},
        BadCase{"an unknown key in mqtt", "[mqtt]\nurl = \"mqtt://b\"\npassword = \"x\"\n", 3,
                1, "unknown key 'password' in mqtt (known: url, user, password-file, prefix, ca, "
                   "failsafe-after)"},
        BadCase{"a broker url of another scheme", "[mqtt]\nurl = \"http://b\"\n", 2, 7,
                "url must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not 'http://b'"},
        BadCase{"a relative password file", "[mqtt]\npassword-file = \"pw\"\n", 2, 17,
                "password-file must be an absolute path"}));

TEST(ConfigParseTest, StartupAndTheServersOtherSettingsAndMqtt) {
    config::Config read;
    config::Error error;
    ASSERT_TRUE(config::Parse(R"(
[port.a]
device = "x"
startup = "restore"
[port.b]
device = "y"
bits = 12
startup = 0b1010
[port.c]
device = "z"
startup = "0xA_5"
[port.d]
device = "w"
[serve]
tls-cert = "/etc/kavril/cert.pem"
tls-key = "/etc/kavril/key.pem"
insecure-http = false
request-timeout = 2.5
idle-timeout = 60
[mqtt]
url = "mqtts://broker.lan:8883"
user = "kavril"
password-file = "/etc/kavril/mqtt-password"
prefix = "kavril/lab"
ca = "/etc/kavril/ca.pem"
)", "k.toml", &read, &error))
        << config::Text(error);
    struct Row {
        const char* port;
        const char* startup;
        // The number behind the startup text, and 0 for "none" and "restore". The text therefore
        // has to be looked at first: a word of 0 alone does not tell whether anything is to be
        // sent.
        uint32_t word;
    } rows[] = {{"a", "restore", 0}, {"b", "0x00A", 10}, {"c", "0xA5", 0xA5}, {"d", "none", 0}};
    for (const Row& row : rows) {
        const config::Port* port = config::FindPort(read, row.port);
        ASSERT_NE(port, nullptr) << row.port;
        EXPECT_EQ(port->startup, row.startup) << row.port;
        EXPECT_EQ(port->startupWord, row.word) << row.port;
    }
    EXPECT_EQ(read.serve.tlsCert, "/etc/kavril/cert.pem");
    EXPECT_EQ(read.serve.tlsKey, "/etc/kavril/key.pem");
    EXPECT_FALSE(read.serve.insecureHttp);
    // The file gives timeouts in seconds, with fractions allowed, and the Config holds whole
    // milliseconds: 2.5 becomes 2500.
    EXPECT_EQ(read.serve.requestTimeoutMs, 2500);
    EXPECT_EQ(read.serve.idleTimeoutMs, 60000);
    EXPECT_EQ(read.mqtt.url, "mqtts://broker.lan:8883");
    EXPECT_EQ(read.mqtt.user, "kavril");
    EXPECT_EQ(read.mqtt.passwordFile, "/etc/kavril/mqtt-password");
    EXPECT_EQ(read.mqtt.prefix, "kavril/lab");
    EXPECT_EQ(read.mqtt.ca, "/etc/kavril/ca.pem");
    EXPECT_EQ(read.mqtt.file, "k.toml");
}


// Both files define port relays and a serve table, and just the first one has port lamp, so the
// test can tell what is replaced from what is kept.
TEST_F(ConfigFilesTest, TheUsersPortReplacesTheSystemsOfTheSameName) {
    std::string system = Write("system.toml",
                               "[port.relays]\ndevice = \"/dev/ttyUSB0\"\nbits = 4\n"
                               "active_low = true\n[port.lamp]\ndevice = \"COM3\"\n"
                               "[serve]\nlisten = \"0.0.0.0:80\"\nhosts = [\"a\"]\n");
    std::string user = Write("user.toml",
                             "[port.relays]\ndevice = \"/dev/ttyUSB1\"\n"
                             "[serve]\nlisten = \"127.0.0.1:8094\"\n");
    config::Config read;
    config::Error error;
    // Sources are read in the order of the list and a later one wins, so the system's file has to
    // come before the user's. The flag beside each path says whether the file must exist.
    ASSERT_TRUE(config::Load({{system, false}, {user, false}}, &read, &error))
        << config::Text(error);
    // Three port tables with two different names leave two ports: the second relays takes the
    // place of the first.
    ASSERT_EQ(read.ports.size(), 2u);
    const config::Port* relays = config::FindPort(read, "relays");
    ASSERT_NE(relays, nullptr);
    EXPECT_EQ(relays->device, "/dev/ttyUSB1");
    // The user's table gives no bits, so the default of 8 applies and the system's 4 is gone. The
    // same goes for active_low below.
    EXPECT_EQ(relays->bits, 8) << "the whole table is replaced, not merged";
    EXPECT_EQ(relays->activeLow, 0u);
    EXPECT_EQ(relays->file, user);
    // Replacement goes by port name, so a port that only the system's file defines stays.
    ASSERT_NE(config::FindPort(read, "lamp"), nullptr);
    EXPECT_EQ(read.serve.listen, "127.0.0.1:8094");
    EXPECT_TRUE(read.serve.hosts.empty()) << "a [serve] table replaces the earlier one";
    EXPECT_EQ(read.files, (std::vector<std::string>{system, user}));
}

TEST_F(ConfigFilesTest, AMissingStandardFileIsSkippedAMissingNamedOneIsAnError) {
    std::string user = Write("user.toml", "[port.a]\ndevice = \"COM2\"\n");
    config::Config read;
    config::Error error;
    // The missing file is not required, so Load goes on to the next one and leaves the missing
    // path out of files.
    ASSERT_TRUE(config::Load({{folder_ + "/none.toml", false}, {user, false}}, &read, &error));
    EXPECT_EQ(read.files, (std::vector<std::string>{user}));

    config::Config named;
    ASSERT_FALSE(config::Load({{folder_ + "/none.toml", true}}, &named, &error));
    EXPECT_EQ(error.file, folder_ + "/none.toml");
    // An error about a whole file has no line or column, so Text writes the path and the message
    // alone. The message ends with the system's own text for a missing file.
    EXPECT_EQ(config::Text(error), folder_ + "/none.toml: cannot read it: No such file or directory");
}

TEST_F(ConfigFilesTest, AFolderIsRefusedNotSkipped) {
    config::Config read;
    config::Error error;
    // The folder exists, so the leave to be missing does not cover it, even though the source is
    // not required.
    EXPECT_FALSE(config::Load({{folder_, false}}, &read, &error));
    EXPECT_EQ(error.file, folder_);
}

// The first file is good by itself, but its port must not stay when the second is refused: Load
// fills the Config from all of its files or from none.
TEST_F(ConfigFilesTest, ABadLaterFileLeavesNothingOfEither) {
    std::string system = Write("system.toml", "[port.a]\ndevice = \"COM2\"\n");
    std::string user = Write("user.toml", "[port.b]\ndevice = \"COM3\"\nbits = 4097\n");
    config::Config read;
    config::Error error;
    ASSERT_FALSE(config::Load({{system, false}, {user, false}}, &read, &error));
    // With a position, Text writes path:line:column before the message. The value 4097 follows the
    // 7 characters of "bits = ", hence column 8.
    EXPECT_EQ(config::Text(error), user + ":3:8: bits of port 'b' must be 1 to 4096, not 4097");
    EXPECT_TRUE(read.ports.empty());
}

// The two environment variables of a run and the user's path they lead to. Null and the empty text
// are kept apart, because an unset variable and an empty one are different inputs, though both
// lead to the folder under HOME.
struct SourcesCase {
    const char* xdg;   // null: unset
    const char* home;  // null: unset
    const char* user;  // the second source, null: none
};

class StandardSourcesTest : public ::testing::TestWithParam<SourcesCase> {};

// setenv needs a real string, so null is turned into unsetenv. The 1 makes setenv overwrite a
// value that is already there.
void SetOrUnset(const char* name, const char* value) {
    if (value == nullptr) {
        unsetenv(name);
    } else {
        setenv(name, value, 1);
    }
}

TEST_P(StandardSourcesTest, SystemThenTheUsersAsXdgSays) {
    const SourcesCase& c = GetParam();
    // Copied into a string at once, since the pointer from getenv may no longer be valid after the
    // environment is changed.
    std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
    SetOrUnset("XDG_CONFIG_HOME", c.xdg);
    SetOrUnset("HOME", c.home);
    std::vector<config::Source> sources = config::StandardSources();
    // HOME is set again and XDG_CONFIG_HOME removed before the first check. A failed ASSERT
    // returns at once and would otherwise leave this case's values to the tests that follow in the
    // same process.
    setenv("HOME", savedHome.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");

    ASSERT_GE(sources.size(), 1u);
    EXPECT_EQ(sources[0].path, "/etc/kavril/kavril.toml");
    // Neither standard file is required, so Load passes over one that is missing.
    EXPECT_FALSE(sources[0].required);
    if (c.user == nullptr) {
        EXPECT_EQ(sources.size(), 1u);
    } else {
        ASSERT_EQ(sources.size(), 2u);
        EXPECT_EQ(sources[1].path, c.user);
        EXPECT_FALSE(sources[1].required);
    }
}

// XDG_CONFIG_HOME counts only as an absolute path: unset, empty and relative values all fall back
// to .config under HOME. With neither variable set there is no place for a user's file, and the
// system's is the one source.
INSTANTIATE_TEST_SUITE_P(
    Table, StandardSourcesTest,
    ::testing::Values(SourcesCase{"/x/conf", "/home/u", "/x/conf/kavril/kavril.toml"},
                      SourcesCase{nullptr, "/home/u", "/home/u/.config/kavril/kavril.toml"},
                      SourcesCase{"", "/home/u", "/home/u/.config/kavril/kavril.toml"},
                      SourcesCase{"relative", "/home/u", "/home/u/.config/kavril/kavril.toml"},
                      SourcesCase{nullptr, nullptr, nullptr}));

}  // namespace
