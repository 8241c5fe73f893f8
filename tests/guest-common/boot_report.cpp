/*
 * Turns the guest's console log into results by case number and checks them against the case table
 * and the trace. ParseReport splits the log into lines and sorts them by their leading words with
 * NumberedLine and StatusOf; lines that fit no form are dropped. CheckMarks then reads the
 * finished report and collects failures instead of stopping at the first.
 */
#include "boot_report.h"

#include <stdlib.h>

#include "boot_text.h"

namespace bootlog {

bool NumberedLine(const std::string& line, const std::string& tag, int& n, std::string& text) {
    std::vector<std::string> w = Words(line);
    if (w.size() < 2 || w[0] != tag) return false;
    char* end = nullptr;
    long number = strtol(w[1].c_str(), &end, 10);
    if (*end != '\0') return false;
    // n and text are written only once the line has passed both tests, so a false return leaves
    // the caller's values alone.
    n = static_cast<int>(number);
    text = After(line, 2);
    return true;
}

// -1 stands for unreadable, and ParseReport accepts 0 and up: "rc=1" gives 1, while "rc=", "rc=1x"
// and "rc=zero" give -1.
int StatusOf(const std::string& word) {
    if (word.compare(0, 3, "rc=") != 0) return -1;
    char* end = nullptr;
    long status = strtol(word.c_str() + 3, &end, 10);
    return word.size() > 3 && *end == '\0' ? static_cast<int>(status) : -1;
}

Report ParseReport(const std::string& log) {
    Report report;
    for (const std::string& line : SplitLines(log)) {
        std::vector<std::string> w = Words(line);
        int n = 0;
        std::string text;
        if (w.size() >= 2 && w[0] == "guest" && w[1] == "done") {
            report.done = true;
        } else if (w.size() == 4 && StatusOf(w[3]) >= 0 && NumberedLine(line, "case", n, text)) {
            report.results[n].seen = true;
            report.results[n].status = StatusOf(w[3]);
        } else if (NumberedLine(line, "out", n, text)) {
            // Indexing creates the entry, so output may come before its case line; seen stays
            // false until that line arrives.
            report.results[n].out.push_back(text);
        } else if (NumberedLine(line, "err", n, text)) {
            report.results[n].err.push_back(text);
        }
    }
    return report;
}

std::vector<std::string> CheckMarks(const std::vector<std::string>& names,
                                    const std::vector<Segment>& segments, const Report& report) {
    std::vector<std::string> failures;
    if (names.empty()) failures.push_back("the case table is empty");
    if (!report.done) failures.push_back("the guest did not finish its cases");
    if (segments.size() != names.size())
        failures.push_back("the trace has " + std::to_string(segments.size()) + " case marks for " +
                           std::to_string(names.size()) + " cases");
    for (size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].mark != static_cast<int>(i + 1))
            failures.push_back("case mark " + std::to_string(i + 1) + " reads " +
                               std::to_string(segments[i].mark));
    }
    for (size_t i = 0; i < names.size(); ++i) {
        auto r = report.results.find(static_cast<int>(i + 1));
        // An entry made by out or err lines alone is not a result, hence the test of seen.
        if (r == report.results.end() || !r->second.seen)
            failures.push_back(Label(i, names[i]) + ": no result from the guest");
    }
    return failures;
}

}  // namespace bootlog
