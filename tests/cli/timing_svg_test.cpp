// The timing diagram, drawn from a real call on the simulated board.
#include <gtest/gtest.h>

#include "KAVRIL.h"
#include "sim_board.h"
#include "timing_svg.h"

namespace {

// Resumes one character past each hit, not past its end, so overlapping matches count too.
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

timing_svg::Timing CallOnBoard(uint32_t word, int32_t bits) {
    // Starts from a reset simulator and adds the port before setcom uses it; the trace is read
    // once the call is over.
    sim::Reset();
    sim::AddPort("COM1");
    setcom("COM1", &word, bits);
    timing_svg::Timing timing;
    timing.title = "test <&> \"call\"";
    timing.events = sim::Trace("COM1");
    timing.bits = bits;
    return timing;
}

TEST(TimingSvgTest, DrawsElevenSignalsWithAColumnPerLineChange) {
    std::string svg = timing_svg::Render(CallOnBoard(0xA5, 8));
    EXPECT_EQ(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), 0u);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_EQ(Count(svg, "<polyline"), 3 + 8);
    // Three calls idle the lines, three clock out each of the 8 bits and one strobes: 3 + 24 + 1 =
    // 28.
    EXPECT_EQ(Count(svg, "rotate(-90"), 3 + 3 * 8 + 1) << "one call name per line change";
    EXPECT_EQ(Count(svg, "<circle"), 8) << "a lamp per output";
    EXPECT_EQ(Count(svg, "fill=\"#f5a623\""), 4) << "0xA5 lights four";
}

TEST(TimingSvgTest, NamesTheBitEachClockEdgeTakesMostSignificantFirst) {
    std::string svg = timing_svg::Render(CallOnBoard(0x5, 3));
    // 0x5 in 3 bits is 101, so the labels run b2, b1, b0 and there is no b3.
    size_t b2 = svg.find(">b2<");
    size_t b1 = svg.find(">b1<");
    size_t b0 = svg.find(">b0<");
    size_t strobe = svg.find(">strobe</text>");
    ASSERT_NE(b2, std::string::npos);
    EXPECT_LT(b2, b1);
    EXPECT_LT(b1, b0);
    EXPECT_LT(b0, strobe);
    EXPECT_EQ(svg.find(">b3<"), std::string::npos);
}

TEST(TimingSvgTest, EscapesTheTitle) {
    std::string svg = timing_svg::Render(CallOnBoard(0, 1));
    EXPECT_NE(svg.find("test &lt;&amp;&gt; &quot;call&quot;"), std::string::npos);
}

TEST(TimingSvgTest, IsTheSameForTheSameCall) {
    // Two separate runs must give identical text, so nothing that varies between runs, such as a
    // clock reading, may reach the picture.
    EXPECT_EQ(timing_svg::Render(CallOnBoard(0xA5, 8)), timing_svg::Render(CallOnBoard(0xA5, 8)));
}

TEST(TimingSvgTest, AnEmptyTraceStillMakesAPicture) {
    timing_svg::Timing timing;
    std::string svg = timing_svg::Render(timing);
    // The same 3 + 8 lines as for a real call, so their number cannot depend on the events.
    EXPECT_EQ(Count(svg, "<polyline"), 11);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
}

}  // namespace
