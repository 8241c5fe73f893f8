// Reading the text a guest boot leaves: its lines, their words, numbers in them.
#pragma once
#include <string>
#include <vector>

namespace bootlog {

// The lines of `text`, a trailing carriage return dropped from each.
std::vector<std::string> SplitLines(const std::string& text);
std::vector<std::string> Words(const std::string& line);
// The text after the first `words` words of `line`, its own spacing kept; the guests write
// their prefixes one space apart.
std::string After(const std::string& line, int words);
// `text` as a whole decimal number from `lowest` to `highest`; throws std::runtime_error
// naming `what` otherwise.
int Number(const std::string& text, int lowest, int highest, const std::string& what);
// The lines on one line, " | " between them.
std::string Join(const std::vector<std::string>& lines);
// How a failure or note names a row of the case table: "case 3 zeros".
std::string Label(size_t index, const std::string& name);

}  // namespace bootlog
