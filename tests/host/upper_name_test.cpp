// Upper-casing over code page 1251, byte by byte.
#include <gtest/gtest.h>

#include <string>

#include "port_name.h"

static std::string Upper(const std::string& text) {
    std::string copy(text.size(), '?');
    kavril::UpperName(text.c_str(), &copy[0]);
    return copy;
}

TEST(UpperName, LowersExactlyAsciiAndCp1251LowerCaseLettersBy0x20) {
    for (int byte = 1; byte <= 0xFF; ++byte) {
        bool lower = (byte >= 0x61 && byte <= 0x7A) || byte >= 0xE0;
        int expected = lower ? byte - 0x20 : byte;
        std::string text(1, static_cast<char>(byte));
        EXPECT_EQ(static_cast<unsigned char>(Upper(text)[0]), expected) << "byte " << byte;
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
