// The token: how it is read from its file and compared.
#include <string>

#include <gtest/gtest.h>

#include "gate.h"
#include "server_fixture.h"

namespace {

// Both sides are C strings, so a row cannot hold a NUL; that case is tested apart from the table.
struct Comparison {
    const char* given;
    const char* expected;
    bool equal;
};

// Each unequal row differs in one respect, so a comparison that skips an end, stops at the shorter
// length or folds case fails on a row of its own.
const Comparison kComparisons[] = {
    {"Zt4q-8Vw_mR2xK9pL0aB7cD3", "Zt4q-8Vw_mR2xK9pL0aB7cD3", true},
    {"Zt4q-8Vw_mR2xK9pL0aB7cD4", "Zt4q-8Vw_mR2xK9pL0aB7cD3", false},   // last character
    {"At4q-8Vw_mR2xK9pL0aB7cD3", "Zt4q-8Vw_mR2xK9pL0aB7cD3", false},   // first character
    {"Zt4q-8Vw_mR2xK9pL0aB7cD", "Zt4q-8Vw_mR2xK9pL0aB7cD3", false},    // a prefix
    {"Zt4q-8Vw_mR2xK9pL0aB7cD3x", "Zt4q-8Vw_mR2xK9pL0aB7cD3", false},  // longer
    {"", "Zt4q-8Vw_mR2xK9pL0aB7cD3", false},
    {"zt4q-8vw_mr2xk9pl0ab7cd3", "Zt4q-8Vw_mR2xK9pL0aB7cD3", false},  // case counts
};

TEST(ConstantTimeEquals, IsEqualityOfWholeStrings) {
    for (const Comparison& row : kComparisons) {
        EXPECT_EQ(serve::ConstantTimeEquals(row.given, row.expected), row.equal) << row.given;
    }
    // A NUL in what is given is no end of it.
    EXPECT_FALSE(serve::ConstantTimeEquals(std::string("Zt4q\0", 5), "Zt4q"));
}

// A null `text` and an empty one are different cases: no file at all, and a file with nothing in
// it.
struct TokenFile {
    const char* what;
    const char* text;   // nullptr: no file
    const char* token;  // nullptr: refused
    const char* says;
};

const TokenFile kTokenFiles[] = {
    {"first_line_without_its_newline", "Zt4q-8Vw_mR2xK9pL0aB7cD3\nsecond line\n",
     "Zt4q-8Vw_mR2xK9pL0aB7cD3", ""},
    {"blanks_around_it", "  Zt4q-8Vw_mR2xK9pL0aB7cD3 \r\n", "Zt4q-8Vw_mR2xK9pL0aB7cD3", ""},
    {"base64_with_padding", "q83vEjRWeJCrze8SNFZ4kA==", "q83vEjRWeJCrze8SNFZ4kA==", ""},
    {"missing_file", nullptr, nullptr, "cannot read token file"},
    {"empty_file", "", nullptr, "holds no token of at least 16 characters"},
    {"short_token", "short\n", nullptr, "holds no token of at least 16 characters"},
    {"blank_inside", "Zt4q-8Vw mR2xK9pL0aB7cD3", nullptr, "only letters, digits"},
    {"quote_inside", "Zt4q-8Vw\"mR2xK9pL0aB7cD3", nullptr, "only letters, digits"},
};

class ReadsTokenFile : public testing::TestWithParam<TokenFile> {};

TEST_P(ReadsTokenFile, AsTheTableSays) {
    const TokenFile& row = GetParam();
    const std::string file = server_test::NewFolder() + "/token";
    // Without a write the path stays free in its new folder, which gives the missing file.
    if (row.text != nullptr) server_test::WriteFile(file, row.text);
    std::string token, error;
    bool read = serve::ReadToken(file, &token, &error);
    // A null `token` marks a row that must be refused, and only then is `says` looked for.
    EXPECT_EQ(read, row.token != nullptr) << error;
    if (read) {
        EXPECT_EQ(token, row.token);
    } else {
        EXPECT_NE(error.find(row.says), std::string::npos) << error;
    }
    // A refusal names the file, never what is in it.
    if (!read && row.text != nullptr && row.text[0] != '\0') {
        // The whole text of the file is searched for. Empty texts are left out because find("")
        // matches at 0 and would fail the check.
        EXPECT_EQ(error.find(row.text), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReadsTokenFile, testing::ValuesIn(kTokenFiles),
                         [](const testing::TestParamInfo<TokenFile>& info) {
                             return std::string(info.param.what);
                         });

}  // namespace
