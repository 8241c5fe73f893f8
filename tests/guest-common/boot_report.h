// What the guest said on its debug console while it ran the case table.
#pragma once
#include <stddef.h>

#include <map>
#include <string>
#include <vector>

#include "line_steps.h"

namespace bootlog {

struct Result {
    bool seen = false;
    int status = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

struct Report {
    bool done = false;
    std::map<int, Result> results;  // by case number, 1 first
};

// "case N NAME rc=S", "out N TEXT", "err N TEXT" and "guest done N"; other lines are left
// to the guest's own reader.
Report ParseReport(const std::string& log);

// A line "TAG N TEXT": the case number and TEXT with its own spacing; false for other lines.
bool NumberedLine(const std::string& line, const std::string& tag, int& n, std::string& text);
// "rc=S" as S, or -1.
int StatusOf(const std::string& word);

// Marks, results and table agree: the table has rows, the guest finished, the trace has
// one mark per row, numbered in order, and the guest reported every row. `names` are the
// rows' names.
std::vector<std::string> CheckMarks(const std::vector<std::string>& names,
                                    const std::vector<Segment>& segments, const Report& report);
// The same for a table of cases that have a name.
template <class Case>
std::vector<std::string> CheckMarks(const std::vector<Case>& cases,
                                    const std::vector<Segment>& segments, const Report& report) {
    std::vector<std::string> names;
    for (const Case& c : cases) names.push_back(c.name);
    return CheckMarks(names, segments, report);
}

}  // namespace bootlog
