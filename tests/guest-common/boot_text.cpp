/*
 * Small text helpers that split guest output into lines and words, read numbers and build
 * messages. After works on the raw line rather than on the result of Words, which would lose the
 * spacing.
 */
#include "boot_text.h"

#include <stdlib.h>

#include <sstream>
#include <stdexcept>

namespace bootlog {

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // getline stops at the newline, so a CRLF line still ends in a carriage return.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::string After(const std::string& line, int words) {
    size_t at = 0;
    for (int k = 0; k < words && at != std::string::npos; ++k) {
        at = line.find_first_not_of(' ', at);
        at = at == std::string::npos ? at : line.find(' ', at);
    }
    // Here at is on the space that ends the last skipped word, so "out 1 a  b" with 2 gives "a
    // b".
    return at == std::string::npos ? "" : line.substr(at + 1);
}

int Number(const std::string& text, int lowest, int highest, const std::string& what) {
    char* end = nullptr;
    long n = strtol(text.c_str(), &end, 10);
    // strtol reads no digits from an empty string and leaves end at the terminator, so emptiness
    // is tested on its own.
    if (text.empty() || *end != '\0' || n < lowest || n > highest)
        throw std::runtime_error("bad " + what + " '" + text + "'");
    return static_cast<int>(n);
}

std::string Join(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += (all.empty() ? "" : " | ") + line;
    return all;
}

std::string Label(size_t index, const std::string& name) {
    return "case " + std::to_string(index + 1) + " " + name;
}

}  // namespace bootlog
