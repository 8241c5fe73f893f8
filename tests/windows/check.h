// A few lines of test harness for the Windows test programs: GoogleTest is host-only here.
#pragma once
#include <stdio.h>

#include <string>

class Checks {
public:
    bool Expect(bool ok, const std::string& what, const std::string& detail = "") {
        if (ok) {
            ++passed_;
        } else {
            ++failed_;
            printf("FAILED: %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
        }
        return ok;
    }
    bool ExpectEqual(const std::string& actual, const std::string& expected,
                     const std::string& what) {
        return Expect(actual == expected, what,
                      "got \"" + actual + "\", expected \"" + expected + "\"");
    }
    // The closing line CI reads.
    int Finish() const {
        printf("%d passed, %d failed\n", passed_, failed_);
        fflush(stdout);
        return failed_ == 0 ? 0 : 1;
    }

private:
    int passed_ = 0;
    int failed_ = 0;
};
