// Upper-casing over code page 1251, byte by byte.
#include <gtest/gtest.h>

#include <string>

#include "port_name.h"

// The result is written to a separate string of the same length, filled with '?', so a byte that
// UpperName skips shows up as '?' instead of passing for an unchanged one.
static std::string Upper(const std::string& text) {
    std::string copy(text.size(), '?');
    kavril::UpperName(text.c_str(), &copy[0]);
    return copy;
}

// Each byte and its upper-case form, written out by hand at the edges of every range.
TEST(UpperName, LowersAsciiAndCp1251LowerCaseLettersAndNothingElse) {
    const unsigned char pairs[][2] = {
        {0x01, 0x01}, {0x2F, 0x2F}, {'0', '0'},   {'9', '9'},   {0x40, 0x40}, {'A', 'A'},
        {'Z', 'Z'},   {0x5B, 0x5B}, {0x60, 0x60}, {'a', 'A'},   {'m', 'M'},   {'z', 'Z'},
        {0x7B, 0x7B}, {0x7F, 0x7F}, {0x80, 0x80}, {0xA8, 0xA8}, {0xB7, 0xB7}, {0xB8, 0xB8},
        {0xB9, 0xB9}, {0xBF, 0xBF}, {0xC0, 0xC0}, {0xDF, 0xDF}, {0xE0, 0xC0}, {0xE5, 0xC5},
        {0xEF, 0xCF}, {0xF0, 0xD0}, {0xFE, 0xDE}, {0xFF, 0xDF},
    };
    for (const auto& pair : pairs) {
        std::string text(1, static_cast<char>(pair[0]));
        // Plain char may be signed, and 0xE0 would then compare as a negative number; the cast
        // keeps both sides in 0 to 255. The int makes the message show a number, not a raw byte.
        EXPECT_EQ(static_cast<unsigned char>(Upper(text)[0]), pair[1]) << "byte " << int(pair[0]);
    }
}

TEST(UpperName, KeepsDigitsPunctuationAndYo) {
    EXPECT_EQ(Upper("com12"), "COM12");
    EXPECT_EQ(Upper("\\\\.\\com3"), "\\\\.\\COM3");
    EXPECT_EQ(Upper("\xB8\xA8"), "\xB8\xA8");  // 0xB8 is not lowered, though it is a letter
    EXPECT_EQ(Upper(""), "");
}

TEST(PreparePortName, NumberedComPortsOpenInTheDeviceNamespace) {
    struct Row {
        const char* port;
        const char* device;
        const char* shown;
    };
    // Only "com" followed by nothing but digits gets the device prefix: "com1:", "com 1" and
    // "xcom1" are just upper-cased. A name that already has the prefix does not get a second one,
    // and keeps it in the shown form too.
    const Row rows[] = {
        {"com1", "\\\\.\\COM1", "COM1"},       {"COM10", "\\\\.\\COM10", "COM10"},
        {"com256", "\\\\.\\COM256", "COM256"}, {nullptr, "\\\\.\\COM1", "COM1"},
        {"", "\\\\.\\COM1", "COM1"},           {"com", "COM", "COM"},
        {"com1:", "COM1:", "COM1:"},           {"com 1", "COM 1", "COM 1"},
        {"xcom1", "XCOM1", "XCOM1"},           {"\\\\.\\com5", "\\\\.\\COM5", "\\\\.\\COM5"},
    };
    for (const Row& row : rows) {
        kavril::PortName name = kavril::PreparePortName(row.port);
        EXPECT_STREQ(name.device, row.device) << (row.port ? row.port : "(null)");
        EXPECT_STREQ(name.shown, row.shown) << (row.port ? row.port : "(null)");
    }
}
