// The board in text: lamps for the outputs, a table for the line changes.
#include <gtest/gtest.h>

#include "board_text.h"

namespace {

TEST(LampsTest, ShowQ8FirstAndQ1Last) {
    EXPECT_EQ(board_text::Lamps("COM1", 0xA5),
              "COM1  Q8  Q7  Q6  Q5  Q4  Q3  Q2  Q1\n"
              "      (*) ( ) (*) ( ) ( ) (*) ( ) (*)\n");
    // 0xA5 is 10100101, which reads the same from both ends, so it can't show the direction. This
    // word does: bit 0 has to light the rightmost lamp.
    EXPECT_EQ(board_text::Lamps("COM1", 0x01),
              "COM1  Q8  Q7  Q6  Q5  Q4  Q3  Q2  Q1\n"
              "      ( ) ( ) ( ) ( ) ( ) ( ) ( ) (*)\n");
}

TEST(LampsTest, LineUpUnderALongerPortName) {
    EXPECT_EQ(board_text::Lamps("COM12", 0xFF),
              "COM12  Q8  Q7  Q6  Q5  Q4  Q3  Q2  Q1\n"
              "       (*) (*) (*) (*) (*) (*) (*) (*)\n");
}

// Element 0 of the vector holds Q1 to Q8 and is printed last. 0x81 lights Q16 and Q9; 0x5A,
// 01011010, lights Q7, Q5, Q4 and Q2.
TEST(LampsTest, ShowAChainARegisterARowTheFarthestFirst) {
    EXPECT_EQ(board_text::Lamps("COM1", std::vector<uint8_t>{0x5A, 0x81}),
              "COM1  Q16 Q15 Q14 Q13 Q12 Q11 Q10 Q9\n"
              "      (*) ( ) ( ) ( ) ( ) ( ) ( ) (*)\n"
              "      Q8  Q7  Q6  Q5  Q4  Q3  Q2  Q1\n"
              "      ( ) (*) ( ) (*) (*) ( ) (*) ( )\n");
}

TEST(LampsTest, WidenEveryColumnForThreeDigitNames) {
    // Thirteen registers of eight are the fewest that reach a three-digit name, since twelve end
    // at Q96.
    std::vector<uint8_t> registers(13, 0x00);
    registers[0] = 0x01;
    registers[12] = 0x80;
    const std::string text = board_text::Lamps("COM1", registers);
    // The inner find stops at the end of the heading, the outer one at the end of its lamp row;
    // the last + 1 keeps that newline.
    EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
              "COM1  Q104 Q103 Q102 Q101 Q100 Q99  Q98  Q97\n"
              "      (*)  ( )  ( )  ( )  ( )  ( )  ( )  ( )\n");
    // The last two lines are 44 and 45 characters long with their newlines, as a lamp is one
    // character wider than the name Q1.
    EXPECT_EQ(text.substr(text.size() - 44 - 45),
              "      Q8   Q7   Q6   Q5   Q4   Q3   Q2   Q1\n"
              "      ( )  ( )  ( )  ( )  ( )  ( )  ( )  (*)\n");
}

TEST(ShortCallTest, KeepsWhatTellsTheCallsApart) {
    EXPECT_EQ(board_text::ShortCall("EscapeCommFunction(CLRRTS)"), "CLRRTS");
    EXPECT_EQ(board_text::ShortCall("EscapeCommFunction(SETDTR)"), "SETDTR");
    EXPECT_EQ(board_text::ShortCall("ClearCommBreak()"), "ClearCommBreak");
    EXPECT_EQ(board_text::ShortCall("SetCommBreak()"), "SetCommBreak");
    // Text without parentheses comes back unchanged.
    EXPECT_EQ(board_text::ShortCall("Odd"), "Odd");
}

TEST(TraceTest, NumbersEachChangeWithTheLinesAndOutputsAfterIt) {
    std::vector<sim::LineEvent> events = {
        {"EscapeCommFunction(SETDTR)", {true, false, false}, 0x00},
        {"EscapeCommFunction(SETRTS)", {true, true, false}, 0x00},
        {"SetCommBreak()", {true, true, true}, 0x81},
    };
    EXPECT_EQ(board_text::Trace(events),
              "step  line change     DTR RTS break  Q8..Q1\n"
              "   1  SETDTR           1   0    0    00000000\n"
              "   2  SETRTS           1   1    0    00000000\n"
              "   3  SetCommBreak     1   1    1    10000001\n");
}

TEST(TraceTest, WithoutChangesIsJustTheHeading) {
    EXPECT_EQ(board_text::Trace({}), "step  line change     DTR RTS break  Q8..Q1\n");
}

}  // namespace
