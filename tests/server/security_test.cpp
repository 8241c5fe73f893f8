// Who may drive the outputs, one row a request against a server that asks for a token and is
// also reached as relays.local. In the headers {port} is the server's port, {token} its token.
#include <string>

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace {

using server_test::RunningServer;

// Three rows write this value, or a near copy of it, out by hand: the wrong token of the same
// length, the one cut short and the one in the query. Change it there too, or they still get their
// 401 without being a near miss.
const char kToken[] = "Zt4q-8Vw_mR2xK9pL0aB7cD3";
// The header pieces each end in CRLF, so a row can join them with + in any number. The placeholder
// stays in the text until Fill runs, when the port is known too.
const char kAuth[] = "Authorization: Bearer {token}\r\n";
const char kJson[] = "Content-Type: application/json\r\n";
const char kWord[] = R"({"word": 5})";

// One request and the answer it must get. The two flags come last with defaults, so a row leaves
// them out unless it needs them; one that sets withoutHost has to spell out reachesPort first, as
// no_host does.
struct Row {
    // Becomes the end of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* what;
    const char* method;
    const char* path;
    // Whole header lines. Of a row's texts only this one goes through Fill; path and body are sent
    // as written, so {token} in a path would stay as it is.
    std::string headers;
    std::string body;
    int status;
    // True when the request must change the outputs exactly once. A read that gets 200 leaves it
    // false.
    bool reachesPort = false;
    bool withoutHost = false;
};

// Looks again from the start after each replacement until no placeholder is left, which ends
// because neither a number nor the token contains one. With port 8094, "Host: relays.local:{port}"
// becomes "Host: relays.local:8094".
std::string Fill(std::string text, int port) {
    for (size_t at; (at = text.find("{port}")) != std::string::npos;) {
        text.replace(at, 6, std::to_string(port));
    }
    // The counts are the lengths of the placeholders: 7 for {token}, 6 for {port} above.
    for (size_t at; (at = text.find("{token}")) != std::string::npos;) text.replace(at, 7, kToken);
    return text;
}

// Takes scheme and token as one text, so that a row can vary either: another scheme, another case,
// or something after the token.
std::string Auth(const std::string& value) {
    return "Authorization: " + value + "\r\n";
}

// Must stay above kRows: both are built at startup in the order they stand in this file, and the
// rows copy this string.
const std::string kAuthJson = std::string(kAuth) + kJson;

// The rows refused for an Origin, a Host or a path carry the right token, so the token can't be
// the reason. Two exceptions, the preflight and the page under a rebound name, carry none and
// still want 403, not 401.
const Row kRows[] = {
    // The token.
    {"no_token_lists_nothing", "GET", "/api/ports", "", "", 401},
    {"no_token_sends_nothing", "PUT", "/api/ports/COM1", kJson, kWord, 401},
    {"no_token_streams_nothing", "GET", "/api/events", "", "", 401},
    {"no_token_reads_no_port", "GET", "/api/ports/COM1", "", "", 401},
    {"wrong_token_of_the_same_length", "PUT", "/api/ports/COM1",
     Auth("Bearer Zt4q-8Vw_mR2xK9pL0aB7cD4") + kJson, kWord, 401},
    {"token_cut_short", "PUT", "/api/ports/COM1", Auth("Bearer Zt4q-8Vw_mR2xK9pL0aB7cD") + kJson,
     kWord, 401},
    {"token_with_more_after_it", "PUT", "/api/ports/COM1", Auth("Bearer {token}x") + kJson, kWord,
     401},
    {"empty_token", "PUT", "/api/ports/COM1", Auth("Bearer ") + kJson, kWord, 401},
    {"token_in_another_scheme", "PUT", "/api/ports/COM1", Auth("Basic {token}") + kJson, kWord,
     401},
    {"token_in_the_query", "PUT", "/api/ports/COM1?token=Zt4q-8Vw_mR2xK9pL0aB7cD3", kJson, kWord,
     401},
    {"right_token_lists", "GET", "/api/ports", kAuth, "", 200},
    {"right_token_sends", "PUT", "/api/ports/COM1", kAuthJson, kWord, 200, true},
    {"scheme_in_any_case", "PUT", "/api/ports/COM1", Auth("bEARER {token}") + kJson, kWord, 200,
     true},
    {"page_asks_for_the_token_itself", "GET", "/", "", "", 200},

    // The Origin: this server's own, or none (a program), never another site's.
    {"foreign_origin_sends_nothing", "PUT", "/api/ports/COM1",
     kAuthJson + "Origin: http://evil.example\r\n", kWord, 403},
    {"foreign_origin_reads_nothing", "GET", "/api/ports",
     std::string(kAuth) + "Origin: http://evil.example\r\n", "", 403},
    {"null_origin", "PUT", "/api/ports/COM1", kAuthJson + "Origin: null\r\n", kWord, 403},
    {"same_host_over_https_is_another_origin", "PUT", "/api/ports/COM1",
     kAuthJson + "Origin: https://127.0.0.1:{port}\r\n", kWord, 403},
    {"same_host_on_another_port_is_another_origin", "PUT", "/api/ports/COM1",
     kAuthJson + "Origin: http://127.0.0.1:1\r\n", kWord, 403},
    {"cors_preflight_is_refused", "OPTIONS", "/api/ports/COM1",
     "Origin: http://evil.example\r\nAccess-Control-Request-Method: PUT\r\n", "", 403},
    {"own_origin_sends", "PUT", "/api/ports/COM1",
     kAuthJson + "Origin: http://127.0.0.1:{port}\r\n", kWord, 200, true},
    {"origin_of_a_host_name_given", "PUT", "/api/ports/COM1",
     kAuthJson + "Host: relays.local:{port}\r\nOrigin: http://relays.local:{port}\r\n", kWord, 200,
     true},

    // The Host: the listen address or a --host name, so a rebound DNS name is refused.
    {"rebound_host_name", "PUT", "/api/ports/COM1", kAuthJson + "Host: evil.example:{port}\r\n",
     kWord, 403},
    {"host_without_the_port", "PUT", "/api/ports/COM1", kAuthJson + "Host: 127.0.0.1\r\n", kWord,
     403},
    {"host_with_another_port", "GET", "/api/ports", std::string(kAuth) + "Host: 127.0.0.1:1\r\n",
     "", 403},
    {"page_under_a_rebound_name", "GET", "/", "Host: evil.example:{port}\r\n", "", 403},
    {"no_host", "PUT", "/api/ports/COM1", kAuthJson, kWord, 403, false, true},
    {"host_name_given", "PUT", "/api/ports/COM1", kAuthJson + "Host: RELAYS.local:{port}\r\n",
     kWord, 200, true},
    {"localhost", "GET", "/api/ports", std::string(kAuth) + "Host: localhost:{port}\r\n", "", 200},

    // Reading never changes anything, and a body where none is taken is refused unread.
    {"get_with_a_word_in_the_query", "GET", "/api/ports/COM1?word=5", kAuth, "", 200},
    {"get_with_a_json_body", "GET", "/api/ports/COM1", kAuthJson, kWord, 400},
    {"head_with_a_json_body", "HEAD", "/api/ports/COM1", kAuthJson, kWord, 400},

    // A port is one of the names given: never a path.
    {"name_with_a_slash", "PUT", "/api/ports/dev/COM1", kAuthJson, kWord, 404},
    {"dot_dot", "PUT", "/api/ports/..", kAuthJson, kWord, 404},
    {"dot_dot_back_to_a_port", "PUT", "/api/ports/../ports/COM1", kAuthJson, kWord, 404},
    {"escaped_slash_after_the_name", "PUT", "/api/ports/COM1%2F..%2F..%2Fdev%2FttyS0", kAuthJson,
     kWord, 404},
    {"escaped_slash_before_the_name", "PUT", "/api/ports/%2FCOM1", kAuthJson, kWord, 404},
    {"escaped_dots", "PUT", "/api/ports/%2e%2e", kAuthJson, kWord, 404},
    {"device_path", "PUT", "/api/ports/%2Fdev%2FttyS0", kAuthJson, kWord, 404},
};

// Gives each row a folder and token file of its own; the test body then starts a new server, so a
// count of changes or a log never holds what another row did.
class Security : public testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        folder_ = server_test::NewFolder();
        // The file ends in a newline that the requests don't send, so the rows with the right
        // token also show that the newline is not taken as part of it.
        server_test::WriteFile(folder_ + "/token", std::string(kToken) + "\n");
    }
    std::string folder_;
};

TEST_P(Security, AnswersAsTheTableSays) {
    const Row& row = GetParam();
    // COM1 is the one port served, and relays.local the one extra name, which the rows with that
    // Host or Origin depend on.
    RunningServer server(
        {"--port", "COM1", "--token-file", folder_ + "/token", "--host", "relays.local"});
    ASSERT_TRUE(server.Started());
    const std::string headers = Fill(row.headers, server.Port());
    raw_http::Reply reply;
    // This request is put together by hand so that it has no Host line. Its Content-Length is
    // counted from the body, 11 for the word used here.
    if (row.withoutHost) {
        std::string head = std::string(row.method) + " " + row.path +
                           " HTTP/1.1\r\nConnection: close\r\n" + headers +
                           "Content-Length: " + std::to_string(row.body.size()) + "\r\n";
        reply = raw_http::Send(server.Port(), head, row.body);
    } else {
        reply = server.Send(row.method, row.path, headers, row.body);
    }
    EXPECT_EQ(reply.status, row.status) << reply.body;
    // The count is asked for with the right token whatever the row sent. A request that was
    // refused but had still changed the outputs fails here, not at the status.
    EXPECT_EQ(server.Changes(Fill(kAuth, server.Port())), row.reachesPort ? 1u : 0u);
    // Without this header a browser doesn't let a script from another origin read the answer, so
    // it must be missing from the 200s too.
    EXPECT_EQ(reply.headers.count("access-control-allow-origin"), 0u);
    if (row.status == 401) {
        EXPECT_EQ(reply.headers["www-authenticate"], "Bearer realm=\"kavril\"");
    }
    // Matters most for the row with the token in its query, where a log of the request's path
    // would hold it.
    EXPECT_EQ(server.Log().find(kToken), std::string::npos);
    EXPECT_EQ(reply.body.find(kToken), std::string::npos);
}

// The row's name ends the test's name, so a single row can be run with a filter such as
// Table/Security.AnswersAsTheTableSays/no_host.
INSTANTIATE_TEST_SUITE_P(Table, Security, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.what);
                         });

// The page runs only its own inline code and cannot be framed by another site.
TEST(PageSecurity, PolicyAllowsOnlyTheNoncedInlineCode) {
    RunningServer server({"--port", "COM1"});
    ASSERT_TRUE(server.Started());
    // The page is fetched twice from one server so that the nonces of two answers can be compared.
    raw_http::Reply first = server.Send("GET", "/");
    raw_http::Reply second = server.Send("GET", "/");
    const std::string policy = first.headers["content-security-policy"];
    size_t at = policy.find("'nonce-");
    ASSERT_NE(at, std::string::npos) << policy;
    // Takes what stands between 'nonce- (7 characters with its quote) and the closing quote. If
    // that began at 0 and the closing quote were at 10, the nonce would be the 3 characters from 7
    // on.
    const std::string nonce = policy.substr(at + 7, policy.find('\'', at + 7) - at - 7);
    EXPECT_GE(nonce.size(), 16u);
    // A browser runs an inline block under such a policy only if its nonce attribute matches the
    // header, so a mismatch would leave the page without its script or style.
    EXPECT_NE(first.body.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
    EXPECT_NE(first.body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
    EXPECT_EQ(second.body.find(nonce), std::string::npos);  // a new one every time
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(first.headers["x-frame-options"], "DENY");
    EXPECT_EQ(first.headers["x-content-type-options"], "nosniff");
    // Nothing is fetched from anywhere else.
    EXPECT_EQ(first.body.find("http://"), std::string::npos);
    EXPECT_EQ(first.body.find("https://"), std::string::npos);
    EXPECT_EQ(first.body.find(" src="), std::string::npos);
}

}  // namespace
