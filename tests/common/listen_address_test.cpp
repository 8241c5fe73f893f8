// ADDRESS:PORT and an output by name or number.
#include <gtest/gtest.h>

#include "listen_address.h"
#include "output_name.h"

namespace {

struct ListenCase {
    const char* text;
    bool ok;
    // host and port are compared only when ok is true; a refused row must leave the caller's
    // values as they were.
    const char* host;
    int port;
};

void PrintTo(const ListenCase& c, std::ostream* out) { *out << "'" << c.text << "'"; }

class SplitListenAddressTest : public ::testing::TestWithParam<ListenCase> {};

TEST_P(SplitListenAddressTest, TakesANumericPortAndBracketedIpv6) {
    const ListenCase& c = GetParam();
    // Neither start value appears in an accepted row, so a partial write before a refusal, such as
    // the host being stored before the port proves bad, fails the test.
    std::string host = "untouched";
    int port = -1;
    ASSERT_EQ(kavril::SplitListenAddress(c.text, &host, &port), c.ok);
    EXPECT_EQ(host, c.ok ? c.host : "untouched");
    EXPECT_EQ(port, c.ok ? c.port : -1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitListenAddressTest,
    ::testing::Values(ListenCase{"127.0.0.1:8094", true, "127.0.0.1", 8094},
                      ListenCase{"[::1]:8094", true, "::1", 8094},
                      ListenCase{"relays.lan:0", true, "relays.lan", 0},
                      ListenCase{"0.0.0.0:65535", true, "0.0.0.0", 65535},
                      ListenCase{"0.0.0.0:65536", false, "", 0},
                      ListenCase{"127.0.0.1:999999999999999999999", false, "", 0},
                      ListenCase{"::1:8094", false, "", 0}, ListenCase{"[1.2.3.4]:80", false, "", 0},
                      ListenCase{"[]:80", false, "", 0}, ListenCase{":8094", false, "", 0},
                      ListenCase{"127.0.0.1:", false, "", 0}, ListenCase{"127.0.0.1", false, "", 0},
                      ListenCase{"127.0.0.1:80a", false, "", 0},
                      ListenCase{"[::1:80", false, "", 0}));

TEST(OutputBitTest, ANameFirstThenANumberFromOne) {
    // A name's index is its bit: pump is bit 0, lamp is bit 2.
    const std::vector<std::string> names = {"pump", "2", "lamp"};
    EXPECT_EQ(kavril::OutputBit(names, 8, "pump"), 0);
    EXPECT_EQ(kavril::OutputBit(names, 8, "2"), 1) << "the name '2' is Q2's own";
    // No output is named 3, so it is read as a number, and numbers start at 1: output 3 is bit 2.
    EXPECT_EQ(kavril::OutputBit(names, 8, "3"), 2);
    EXPECT_EQ(kavril::OutputBit(names, 8, "8"), 7);
    EXPECT_EQ(kavril::OutputBit(names, 8, "9"), -1);
    EXPECT_EQ(kavril::OutputBit(names, 8, "0"), -1);
    // lamp is found at index 2, but a port of 2 bits has only bits 0 and 1.
    EXPECT_EQ(kavril::OutputBit(names, 2, "lamp"), -1) << "a name past the port's bits";
    EXPECT_EQ(kavril::OutputBit(names, 8, "fan"), -1);
    // Too large for a 32-bit int, so it must come back as -1 and not as a wrapped bit.
    EXPECT_EQ(kavril::OutputBit(names, 8, "99999999999"), -1);
}

}  // namespace
