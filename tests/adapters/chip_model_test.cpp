// The chip models against requests as their drivers send them: each row is one control
// request after a fresh plug, and the levels the register must see after it.
#include <gtest/gtest.h>
#include <math.h>

#include "chip_model.h"

namespace adapters {
namespace {

struct RequestCase {
    const char* what;
    const char* chip;
    Setup setup;
    std::vector<uint8_t> out;
    bool stall;
    std::vector<uint8_t> in;  // what an IN request answers; empty: not looked at
    Levels want;
};

class ChipRequests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ChipRequests, SetTheLevelsTheDriverAsksFor) {
    const RequestCase& c = GetParam();
    std::unique_ptr<ChipModel> chip = MakeChip(c.chip);
    ASSERT_NE(chip, nullptr);
    UartLines lines;
    Answer a = chip->Control(c.setup, c.out, lines, 1000);
    EXPECT_EQ(a.stall, c.stall);
    if (!c.in.empty()) {
        EXPECT_EQ(a.data, c.in);
    }
    EXPECT_EQ(lines.Now().dtr, c.want.dtr);
    EXPECT_EQ(lines.Now().rts, c.want.rts);
    EXPECT_EQ(lines.Now().strobe, c.want.strobe);
}

std::vector<uint8_t> Flow(uint32_t handshake, uint32_t replace) {
    std::vector<uint8_t> b;
    PutLe32(b, handshake);
    PutLe32(b, replace);
    PutLe32(b, 0);
    PutLe32(b, 0);
    return b;
}

const RequestCase kRequests[] = {

        // ch341: MODEM_CTRL takes the outputs inverted; bit 5 DTR, bit 6 RTS.
        RequestCase{"ch341 DTR and RTS on", "ch341", {0x40, 0xA4, 0xFF9F, 0, 0}, {}, false, {}, {true, true, false}},
        RequestCase{"ch341 RTS only", "ch341", {0x40, 0xA4, 0xFFBF, 0, 0}, {}, false, {}, {false, true, false}},
        RequestCase{"ch341 both off", "ch341", {0x40, 0xA4, 0xFFFF, 0, 0}, {}, false, {}, {false, false, false}},
        // Break: register 0x05 bit 0 cleared, written with the LCR in one request.
        RequestCase{"ch341 break on", "ch341", {0x40, 0x9A, 0x1805, 0x8300, 0}, {}, false, {}, {false, false, true}},
        RequestCase{"ch341 break off", "ch341", {0x40, 0x9A, 0x1805, 0xC301, 0}, {}, false, {}, {false, false, false}},
        RequestCase{"ch341 reads the break register", "ch341", {0xC0, 0x95, 0x1805, 0, 2}, {}, false, {0x01, 0xC3}, {}},
        RequestCase{"ch340 without break register stalls its probe", "ch340-nobreak", {0xC0, 0x95, 0x0005, 0, 2},
                    {}, true, {}, {}},
        RequestCase{"ch340 without break register ignores a break write", "ch340-nobreak",
                    {0x40, 0x9A, 0x1805, 0x8300, 0}, {}, false, {}, {false, false, false}},
        // cp210x: SET_MHS moves a line only with its write-enable bit.
        RequestCase{"cp2102 DTR on, RTS off", "cp2102", {0x41, 0x07, 0x0301, 0, 0}, {}, false, {}, {true, false, false}},
        RequestCase{"cp2102 RTS without its write bit stays", "cp2102", {0x41, 0x07, 0x0102, 0, 0}, {}, false, {},
                    {false, false, false}},
        RequestCase{"cp2102 SET_FLOW carries the levels", "cp2102", {0x41, 0x13, 0, 0, 16}, Flow(0x01, 0x40), false,
                    {}, {true, true, false}},
        RequestCase{"cp2102 break", "cp2102", {0x41, 0x05, 0x0001, 0, 0}, {}, false, {}, {false, false, true}},
        RequestCase{"cp2102 part number", "cp2102", {0xC0, 0xFF, 0x370B, 0, 1}, {}, false, {0x02}, {}},
        // pl2303: class requests to the interface.
        RequestCase{"pl2303 DTR and RTS", "pl2303", {0x21, 0x22, 0x0003, 0, 0}, {}, false, {}, {true, true, false}},
        RequestCase{"pl2303 RTS only", "pl2303", {0x21, 0x22, 0x0002, 0, 0}, {}, false, {}, {false, true, false}},
        RequestCase{"pl2303 break", "pl2303", {0x21, 0x23, 0xFFFF, 0, 0}, {}, false, {}, {false, false, true}},
        RequestCase{"pl2303 line coding", "pl2303", {0xA1, 0x21, 0, 0, 7}, {}, false, {0x80, 0x25, 0, 0, 0, 0, 8}, {}},
        // ftdi_sio: MODEM_CTRL with mask bits; break is bit 14 of SET_DATA.
        RequestCase{"ft232r DTR high", "ft232r", {0x40, 0x01, 0x0101, 0, 0}, {}, false, {}, {true, false, false}},
        RequestCase{"ft232r both with masks", "ft232r", {0x40, 0x01, 0x0303, 0, 0}, {}, false, {}, {true, true, false}},
        RequestCase{"ft232r RTS without its mask stays", "ft232r", {0x40, 0x01, 0x0002, 0, 0}, {}, false, {},
                    {false, false, false}},
        RequestCase{"ft232r break", "ft232r", {0x40, 0x04, 0x4008, 0, 0}, {}, false, {}, {false, false, true}},
        RequestCase{"ft232r modem status: transmitter empty", "ft232r", {0xC0, 0x05, 0, 0, 2}, {}, false, {0x01, 0x60},
                    {}},
        // Bit-bang: the output pins show the latch, which holds 0 until a first write: every
        // line active at once. Inputs are pulled up: every line inactive.
        RequestCase{"ft232r bit-bang outputs before a write", "ft232r", {0x40, 0x0B, 0x0115, 0, 0}, {}, false, {},
                    {true, true, true}},
        RequestCase{"ft232r bit-bang with every pin an input", "ft232r", {0x40, 0x0B, 0x0100, 0, 0}, {}, false, {},
                    {false, false, false}},
        RequestCase{"ft232r MPSSE is another chip's", "ft232r", {0x40, 0x0B, 0x0215, 0, 0}, {}, true, {},
                    {false, false, false}},
        RequestCase{"ft232r pins of the idle UART", "ft232r", {0xC0, 0x0C, 0, 0, 1}, {}, false, {0xFF}, {}},
        RequestCase{"ft232am has no bit-bang mode", "ft232am", {0x40, 0x0B, 0x0115, 0, 0}, {}, true, {},
                    {false, false, false}},
        RequestCase{"ft232am break as the FT232R's", "ft232am", {0x40, 0x04, 0x4008, 0, 0}, {}, false, {},
                    {false, false, true}},
};

INSTANTIATE_TEST_SUITE_P(
    Drivers, ChipRequests, ::testing::ValuesIn(kRequests),
    [](const ::testing::TestParamInfo<RequestCase>& info) {
        std::string name = info.param.what;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(ChipModels, EveryNameMakesItsChip) {
    for (const std::string& name : ChipNames()) {
        std::unique_ptr<ChipModel> chip = MakeChip(name);
        ASSERT_NE(chip, nullptr) << name;
        EXPECT_EQ(chip->Id().name, name);
    }
    EXPECT_EQ(MakeChip("cp2105"), nullptr);
}

// What the register sees of ch341's simulated break: the NUL byte at 46 bd holds the line
// spacing for its start bit and eight zero bits, and the strobe then falls by itself.
TEST(SimulatedBreak, IsAPulseOfNineBitTimesThatLatchesTheStages) {
    std::unique_ptr<ChipModel> chip = MakeChip("ch340-nobreak");
    UartLines lines;
    std::vector<LineEvent> events;
    lines.OnChange([&events](const LineEvent& e) { events.push_back(e); });
    // Shift 0x01 in: seven zeros, then a one.
    int64_t t = 0;
    for (int bit = 7; bit >= 0; --bit) {
        lines.SetModemLines(bit == 0, false, t += 100);
        lines.SetModemLines(bit == 0, true, t += 100);
    }
    // The driver's switch to its lowest rate (prescaler 0, divisor 254), then the byte.
    chip->Control({0x40, 0x9A, 0x1312, 0x0280, 0}, {}, lines, t += 100);
    ASSERT_NEAR(lines.Baud(), 46.1, 0.1);
    chip->BulkOut({0x00}, lines, t += 100);
    EXPECT_TRUE(lines.Now().strobe);
    EXPECT_EQ(lines.Outputs(), 0x01u) << "latched while the strobe is high";
    int64_t start = t;
    lines.Advance(start + 1000000);
    EXPECT_FALSE(lines.Now().strobe);
    EXPECT_EQ(lines.Outputs(), 0x01u) << "held after it fell";
    ASSERT_GE(events.size(), 2u);
    int64_t pulse = events.back().micros - start;
    EXPECT_NEAR(pulse, 9 * 1e6 / lines.Baud(), 2);
}

TEST(SimulatedBreak, ABaudChangeWhileTheByteGoesOutIsNoted) {
    std::unique_ptr<ChipModel> chip = MakeChip("ch340-nobreak");
    UartLines lines;
    chip->Control({0x40, 0x9A, 0x1312, 0x0280, 0}, {}, lines, 0);
    chip->BulkOut({0x00}, lines, 10);
    EXPECT_EQ(lines.FrameChangesMidByte(), 0);
    chip->Control({0x40, 0x9A, 0x1312, 0xB282, 0}, {}, lines, 50000);
    EXPECT_EQ(lines.FrameChangesMidByte(), 1);
}

// libftdi1's way into bit-bang mode and one word, 0xA5, clocked out by the chip: the pins as
// inputs, the idle latch, the outputs on, the rate; then the states, a period each.
TEST(FtdiBitbang, ClocksTheWordOutAtSixteenTimesTheRateAndGivesTheLinesBack) {
    std::unique_ptr<ChipModel> chip = MakeChip("ft232r");
    UartLines lines;
    std::vector<LineEvent> events;
    lines.OnChange([&events](const LineEvent& e) { events.push_back(e); });
    const uint8_t strobe = 0x01, clock = 0x04, data = 0x10, idle = 0x15;
    chip->Control({0x40, 0x01, 0x0303, 0, 0}, {}, lines, 0);  // the UART's DTR and RTS on
    chip->Control({0x40, 0x04, 0x4008, 0, 0}, {}, lines, 10);  // and its break
    chip->Control({0x40, 0x0B, 0x0100, 0, 0}, {}, lines, 20);
    EXPECT_FALSE(lines.Now().rts || lines.Now().dtr || lines.Now().strobe) << "inputs, pulled up";
    EXPECT_EQ(chip->BulkOut({idle}, lines, 30).pinStates, 1u);
    chip->Control({0x40, 0x0B, 0x0115, 0, 0}, {}, lines, 40);
    chip->Control({0x40, 0x03, 750, 0, 0}, {}, lines, 50);  // 4000 baud
    size_t before = events.size();
    std::vector<uint8_t> states;
    uint8_t pins = idle;
    for (int k = 7; k >= 0; --k) {
        bool one = ((0xA5 >> k) & 1) != 0;
        pins = static_cast<uint8_t>((pins | clock) & ~data) | (one ? 0 : data);
        states.push_back(pins);
        states.push_back(pins &= static_cast<uint8_t>(~clock));
    }
    states.push_back(pins &= static_cast<uint8_t>(~strobe));
    ChipModel::Bulk bulk = chip->BulkOut(states, lines, 1000);
    EXPECT_EQ(bulk.pinStates, states.size());
    EXPECT_DOUBLE_EQ(bulk.periodMicros, 1e6 / (16 * 4000.0));
    EXPECT_NE(lines.Outputs(), 0xA5u) << "not before the chip clocked it out";
    lines.Advance(1000 + 17 * 16);
    EXPECT_EQ(lines.Outputs(), 0xA5u);
    EXPECT_EQ(events.size() - before, states.size());
    EXPECT_EQ(events.back().micros - events[before].micros, llround(16 * bulk.periodMicros));
    const uint8_t inputs = 0xEA;  // the pins not driven read high
    EXPECT_EQ(chip->Control({0xC0, 0x0C, 0, 0, 1}, {}, lines, 2000).data,
              std::vector<uint8_t>{static_cast<uint8_t>(pins | inputs)});

    // The UART's lines set meanwhile take the pins only as the mode goes back.
    chip->Control({0x40, 0x04, 0x0008, 0, 0}, {}, lines, 3000);  // break off
    chip->Control({0x40, 0x01, 0x0202, 0, 0}, {}, lines, 3010);  // RTS on
    EXPECT_TRUE(lines.Now().strobe) << "still the pins'";
    chip->Control({0x40, 0x0B, 0x0000, 0, 0}, {}, lines, 3020);
    EXPECT_FALSE(lines.Now().strobe);
    EXPECT_TRUE(lines.Now().rts) << "the clock stays high: nothing shifts";
    EXPECT_EQ(lines.Outputs(), 0xA5u);
}

TEST(FtdiBitbang, ChipThatLosesItsPowerDropsTheStatesNotOutYet) {
    std::unique_ptr<ChipModel> chip = MakeChip("ft232r");
    UartLines lines;
    chip->Control({0x40, 0x0B, 0x0115, 0, 0}, {}, lines, 0);
    chip->BulkOut({0x15, 0x11, 0x15, 0x11}, lines, 100);
    EXPECT_EQ(lines.ClockedPending(), 3u) << "the first goes out at once";
    lines.DropClocked();
    lines.Advance(1000000);
    EXPECT_FALSE(lines.Now().rts) << "the clock never rose";
}

TEST(UartLines, BytesQueueBehindTheOneGoingOut) {
    UartLines lines;
    lines.SetFrame(1000, 8, 1, 0);  // 1 ms a bit
    lines.Send({0xFF}, 0);          // only the start bit is spacing
    lines.Send({0xFF}, 500);
    std::vector<int64_t> rises;
    lines.OnChange([&rises](const LineEvent& e) {
        if (e.levels.strobe) rises.push_back(e.micros);
    });
    lines.Advance(100000);
    ASSERT_EQ(rises.size(), 1u) << "the first byte's start bit went out at its send";
    EXPECT_EQ(rises[0], 10000) << "the second byte starts after the first one's stop bit";
}

}  // namespace
}  // namespace adapters
