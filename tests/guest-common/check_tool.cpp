/*
 * Reads a file whole, in binary so that line endings survive, and reports a check's result.
 * Outcome prints the notes in either case; with failures it also runs dump, sends the failures to
 * stderr and returns 1.
 */
#include "check_tool.h"

#include <stdio.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bootlog {

std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int Outcome(const std::vector<std::string>& notes, const std::vector<std::string>& failures,
            const char* heading, const std::function<void()>& dump) {
    for (const std::string& note : notes) printf("%s\n", note.c_str());
    if (failures.empty()) return 0;
    printf("\n%s\n", heading);
    dump();
    for (const std::string& failure : failures) fprintf(stderr, "FAIL %s\n", failure.c_str());
    return 1;
}

}  // namespace bootlog
