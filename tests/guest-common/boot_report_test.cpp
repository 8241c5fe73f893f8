// The guest's report as both guests' checks read it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot_report.h"

namespace {

TEST(Report, ResultsKeepTheirTextAndStatus) {
    bootlog::Report r = bootlog::ParseReport(
        "case 1 a5 rc=0\r\nout 1 zarn:  two spaces kept\nerr 1 \nout 2 x\ncase 2 b rc=1\n"
        "guest done 2\n");
    ASSERT_TRUE(r.done);
    // The size is checked before r.results is indexed, because operator[] on the map would add a
    // missing entry.
    ASSERT_EQ(r.results.size(), 2u);
    EXPECT_TRUE(r.results[1].seen);
    EXPECT_EQ(r.results[1].status, 0);
    EXPECT_EQ(r.results[1].out, std::vector<std::string>{"zarn:  two spaces kept"});
    // An empty line the tool wrote is a line, so a report with one more is not the same.
    EXPECT_EQ(r.results[1].err, std::vector<std::string>{""});
    EXPECT_EQ(r.results[2].status, 1);
    EXPECT_EQ(r.results[2].out, std::vector<std::string>{"x"});
}

// A log for a table with the single row a, and the one failure it must cause.
struct Unfinished {
    const char* name;
    const char* log;
    const char* failure;
};

// rc=zero gives status -1, and the extra word late makes five words instead of four, so neither
// line counts as a case line. doneX is not the word done, so the report stays unfinished.
const Unfinished kUnfinished[] = {
    {"no done line", "case 1 a rc=0\n", "the guest did not finish its cases"},
    {"an unreadable status is no result", "case 1 a rc=zero\nguest done 1\n",
     "case 1 a: no result from the guest"},
    {"a case line with more words is no result", "case 1 a rc=0 late\nguest done 1\n",
     "case 1 a: no result from the guest"},
    {"done must be its own words", "case 1 a rc=0\nguest doneX\n",
     "the guest did not finish its cases"},
};

TEST(Report, MarksAndResultsMustAgree) {
    bootlog::Segment one;
    one.mark = 1;
    EXPECT_EQ(bootlog::CheckMarks(std::vector<std::string>{"a"}, {one},
                                  bootlog::ParseReport("case 1 a rc=0\nguest done 1\n")),
              std::vector<std::string>{});
    for (const Unfinished& u : kUnfinished) {
        std::vector<std::string> failures =
            bootlog::CheckMarks(std::vector<std::string>{"a"}, {one}, bootlog::ParseReport(u.log));
        // Comparing the whole list also proves that no second failure is reported.
        EXPECT_EQ(failures, std::vector<std::string>{u.failure}) << u.name;
    }
    bootlog::Segment two;
    // The second mark should be 2 and reads 3. With no rows there is no missing result to report,
    // so three failures remain, in the order CheckMarks tests them.
    two.mark = 3;
    EXPECT_EQ(bootlog::CheckMarks(std::vector<std::string>{}, {one, two},
                                  bootlog::ParseReport("guest done 0\n")),
              (std::vector<std::string>{"the case table is empty",
                                        "the trace has 2 case marks for 0 cases",
                                        "case mark 2 reads 3"}));
}

}  // namespace
