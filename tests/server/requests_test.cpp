// The request handling, one row a request, each against a fresh server over simulated boards:
// COM1 (8 bits), usb-relays (/dev/serial/by-id/usb-relays, 4 bits) and COM9, whose board is
// held by another program. Every row also says whether the request may reach a port.
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace {

using server_test::RunningServer;

// The trailing \r\n lets a row add another header line straight after it, as the chunked rows do
// with Transfer-Encoding.
const char kJson[] = "Content-Type: application/json\r\n";

// One request and what must come of it. The fields are filled by position in kRows, so a new field
// without a default, or a change of order, means going through the table again.
struct Row {
    const char* what;
    const char* method;
    const char* path;
    // Whole header lines, each ending in \r\n. Empty sends no Content-Type, which a PUT with a
    // body is refused for (415).
    std::string headers;
    std::string body;
    int status;
    // Looked for as a plain substring, so it can stop before a part that differs between runs, as
    // the texts ending in "run":" do. Field order and spacing count where it spans several fields.
    const char* says;  // in the answer's body
    // True also when the port turns the word down: the COM9 rows answer 503 and still count as one
    // change. A request refused for its form, name or method leaves it false.
    bool reachesPort;
    // -1 skips the check. It cannot be mistaken for an expected word, since those are 0 or more.
    int com1After = -1;      // COM1's board outputs afterwards, when they matter
    const char* allow = "";  // the Allow header of a 405
};

// {"word": 5} padded with blanks to `size` bytes.
std::string Padded(size_t size) {
    // The blanks go in before the closing brace, so the document stays valid JSON with word 5 and
    // its length is the one thing that can get it refused. The unpadded text is 11 bytes: for
    // 4096, 4085 blanks are added. `size` must be at least 11, as the unsigned subtraction would
    // wrap below that.
    std::string body = "{\"word\": 5}";
    body.insert(body.size() - 1, size - body.size(), ' ');
    return body;
}

// The whole body as one chunk: its length in hex, the bytes, then the zero chunk that ends it.
// {"word": 3} is 11 bytes and goes out as "b", the text, "0". The body must not be empty, because
// its own size line would then be the ending chunk and the rest would be left over.
std::string Chunked(const std::string& body) {
    char size[16];
    snprintf(size, sizeof size, "%zx", body.size());
    return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

// Limits are tried on both sides where they matter: 4096 bytes pass and 4097 do not, and 256 is
// one over what 8 bits hold, 16 one over 4 bits. Setting bits 0 and 2 gives 1 + 4 = 5, which
// relies on a fresh server with nothing on. The row with a NUL gives its length, 11 + 1 + 11 = 23,
// since a string built from the bare literal would end at the NUL and send a valid first document.
const Row kRows[] = {
    {"list_shows_every_port_by_its_short_name", "GET", "/api/ports", "", "", 200,
     R"({"bits":4,"changed":null,"changes":0,"connected":true,"hex":null,"hint":null,)"
     R"("name":"usb-relays","reason":null,)"
     R"("report":null,"run":")",
     false},
    {"one_port", "GET", "/api/ports/COM1", "", "", 200, R"("name":"COM1")", false},
    {"page", "GET", "/", "", "", 200, "<title>KAVRIL outputs</title>", false},
    {"word_is_sent_and_answered_with_its_report", "PUT", "/api/ports/COM1", kJson,
     R"({"word": 165})", 200, R"("report":"zarn: data transmitted A5","run":")", true, 0xA5},
    {"set_and_clear_send_the_whole_word", "PUT", "/api/ports/COM1", kJson,
     R"({"set": [0, 2], "clear": [1]})", 200, R"("transmitted":true,"uncertain":false,"word":5)",
     true, 0x05},
    {"a_port_is_named_by_its_last_path_part", "PUT", "/api/ports/usb-relays", kJson,
     R"({"word": 15})", 200, "zarn: data transmitted 0F", true},
    {"unavailable_port_answers_503_with_the_report", "PUT", "/api/ports/COM9", kJson,
     R"({"word": 1})", 503, R"("report":"zarn: COM9 not available.","run":")", true},
    {"body_of_4096_bytes_is_taken", "PUT", "/api/ports/COM1", kJson, Padded(4096), 200,
     "zarn: data transmitted 05", true, 0x05},
    {"chunked_body_is_taken", "PUT", "/api/ports/COM1",
     std::string(kJson) + "Transfer-Encoding: chunked\r\n", Chunked(R"({"word": 3})"), 200,
     "zarn: data transmitted 03", true, 0x03},

    {"body_over_4096_bytes_is_413", "PUT", "/api/ports/COM1", kJson, Padded(4097), 413,
     "over 4096 bytes", false},
    {"chunked_body_over_4096_bytes_is_413", "PUT", "/api/ports/COM1",
     std::string(kJson) + "Transfer-Encoding: chunked\r\n", Chunked(Padded(5000)), 413,
     "over 4096 bytes", false},
    {"not_json", "PUT", "/api/ports/COM1", kJson, "{word: 1}", 400, "body: not JSON", false},
    {"truncated_json", "PUT", "/api/ports/COM1", kJson, R"({"word": 1)", 400, "body: not JSON",
     false},
    {"json_but_not_an_object", "PUT", "/api/ports/COM1", kJson, "[165]", 400,
     "body: want an object", false},
    {"unknown_field_is_named", "PUT", "/api/ports/COM1", kJson, R"({"colour": 1})", 400,
     "colour: no such field", false},
    {"empty_object", "PUT", "/api/ports/COM1", kJson, "{}", 400, "word: missing", false},
    {"word_over_the_bits_of_the_port", "PUT", "/api/ports/COM1", kJson, R"({"word": 256})", 400,
     "word: want a whole number from 0 to 255", false},
    {"word_over_4_bits", "PUT", "/api/ports/usb-relays", kJson, R"({"word": 16})", 400,
     "word: want a whole number from 0 to 15", false},
    {"negative_word", "PUT", "/api/ports/COM1", kJson, R"({"word": -1})", 400,
     "word: want a whole number", false},
    {"fractional_word", "PUT", "/api/ports/COM1", kJson, R"({"word": 1.5})", 400,
     "word: want a whole number", false},
    {"word_as_text", "PUT", "/api/ports/COM1", kJson, R"({"word": "165"})", 400,
     "word: want a whole number", false},
    {"word_beyond_64_bits", "PUT", "/api/ports/COM1", kJson, R"({"word": 99999999999999999999999})",
     400, "word: want a whole number", false},
    {"word_and_bits_together", "PUT", "/api/ports/COM1", kJson, R"({"word": 1, "set": [0]})", 400,
     "word: give either a word, or bits", false},
    {"set_not_a_list", "PUT", "/api/ports/COM1", kJson, R"({"set": 3})", 400,
     "set: want a list of bit numbers 0 to 7", false},
    {"set_bit_beyond_the_port", "PUT", "/api/ports/COM1", kJson, R"({"set": [8]})", 400,
     "set: want a list of bit numbers 0 to 7", false},
    {"clear_bit_negative", "PUT", "/api/ports/COM1", kJson, R"({"clear": [-1]})", 400,
     "clear: want a list", false},
    {"clear_bit_as_text", "PUT", "/api/ports/COM1", kJson, R"({"clear": ["1"]})", 400,
     "clear: want a list", false},
    {"bit_both_set_and_cleared", "PUT", "/api/ports/COM1", kJson, R"({"set": [1], "clear": [1]})",
     400, "clear: names a bit that set names too", false},
    {"invalid_utf8_in_a_field_name", "PUT", "/api/ports/COM1", kJson, "{\"\xff\": 1}", 400,
     "body: not JSON", false},
    // JSON once: what another reader could take for a second request is refused.
    {"key_given_twice", "PUT", "/api/ports/COM1", kJson, R"({"word": 1, "word": 2})", 400,
     "word: given twice", false},
    {"bit_list_given_twice", "PUT", "/api/ports/COM1", kJson, R"({"set": [0], "set": [1]})", 400,
     "set: given twice", false},
    {"nul_after_the_document", "PUT", "/api/ports/COM1", kJson,
     std::string("{\"word\": 1}\0{\"word\": 2}", 23), 400, "body: not JSON (a NUL byte)", false},
    {"second_document", "PUT", "/api/ports/COM1", kJson, R"({"word": 1} {"word": 2})", 400,
     "body: not JSON", false},
    {"text_after_the_document", "PUT", "/api/ports/COM1", kJson, R"({"word": 1}x)", 400,
     "body: not JSON", false},
    {"no_content_type", "PUT", "/api/ports/COM1", "", R"({"word": 1})", 415,
     "want Content-Type: application/json", false},
    {"form_content_type", "PUT", "/api/ports/COM1",
     "Content-Type: application/x-www-form-urlencoded\r\n", "word=1", 415,
     "want Content-Type: application/json", false},
    {"no_body", "PUT", "/api/ports/COM1", kJson, "", 400, "body: not JSON", false},

    {"port_name_in_any_case", "PUT", "/api/ports/com1", kJson, R"({"word": 3})", 200,
     R"("name":"COM1")", true, 0x03},
    {"port_name_in_any_case_to_read", "GET", "/api/ports/USB-Relays", "", "", 200,
     R"("name":"usb-relays")", false},
    {"failed_attempt_keeps_the_last_word_and_says_what_it_sent", "PUT", "/api/ports/COM9", kJson,
     R"({"word": 6})", 503, R"("sent":6,"sent_hex":"06","time":")", true},
    {"unknown_port_is_404", "PUT", "/api/ports/COM2", kJson, R"({"word": 1})", 404, "no such port",
     false},
    {"device_path_is_not_a_name", "PUT", "/api/ports/dev/serial/by-id/usb-relays", kJson,
     R"({"word": 1})", 404, "no such port", false},
    {"unknown_path_is_404", "GET", "/api/nothing", "", "", 404, "no such page", false},
    {"post_to_a_port_is_405", "POST", "/api/ports/COM1", kJson, R"({"word": 1})", 405,
     "method not allowed", false, -1, "GET, HEAD, PUT"},
    {"post_without_a_body_is_405", "POST", "/api/ports/COM1", "", "", 405, "method not allowed",
     false, -1, "GET, HEAD, PUT"},
    {"delete_a_port_is_405", "DELETE", "/api/ports/COM1", "", "", 405, "method not allowed", false,
     -1, "GET, HEAD, PUT"},
    {"patch_a_port_is_405", "PATCH", "/api/ports/COM1", kJson, R"({"word": 1})", 405,
     "method not allowed", false, -1, "GET, HEAD, PUT"},
    {"put_to_the_list_is_405", "PUT", "/api/ports", kJson, R"({"word": 1})", 405,
     "method not allowed", false, -1, "GET, HEAD"},
    {"post_to_the_events_is_405", "POST", "/api/events", "", "", 405, "method not allowed", false,
     -1, "GET"},
    {"put_to_the_page_is_405", "PUT", "/", kJson, R"({"word": 1})", 405, "method not allowed",
     false, -1, "GET, HEAD"},
    {"options_is_405", "OPTIONS", "/api/ports/COM1", "", "", 405, "method not allowed", false, -1,
     "GET, HEAD, PUT"},
};

class Requests : public testing::TestWithParam<Row> {};

// Each row starts its own server, so the count of changes begins at 0 and no row depends on the
// outputs or the order of another.
TEST_P(Requests, AnswerAsTheTableSays) {
    const Row& row = GetParam();
    // The ":4" gives usb-relays its 4 bits; COM1 has no suffix and takes words up to 255. The
    // relays are configured by device path but addressed by its last part.
    RunningServer server(
        {"--port", "COM1", "--port", "/dev/serial/by-id/usb-relays:4", "--port", "COM9"});
    ASSERT_TRUE(server.Started());
    // COM9 is swapped for a held board after the server has started and before the request, so a
    // row meets a configured port that fails when it is written to, not a server that fails to
    // start.
    sim::PortSetup held;
    held.heldElsewhere = true;
    server.LetGo("COM9");  // another program takes it once it is free
    sim::AddPort("COM9", held);

    raw_http::Reply reply = server.Send(row.method, row.path, row.headers, row.body);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    EXPECT_NE(reply.body.find(row.says), std::string::npos) << reply.body;
    // The page is HTML, so rows for "/" skip this check, the 405 for a PUT among them. Errors on
    // the other paths must be JSON as well.
    if (std::string(row.path) != "/") {
        EXPECT_EQ(reply.headers["content-type"], "application/json");
    }
    // Compared exactly, so a refusal that still touched a port fails here even when its status and
    // text are right, and so does a request that was carried out twice.
    EXPECT_EQ(server.Changes(), row.reachesPort ? 1u : 0u);
    if (row.com1After >= 0) {
        EXPECT_EQ(sim::Outputs("COM1"), static_cast<uint32_t>(row.com1After));
    }
    // A missing header reads as an empty string from the map. Each 405 row names its methods, so
    // leaving Allow out fails the comparison.
    if (row.status == 405) {
        EXPECT_EQ(reply.headers["allow"], row.allow);
    }
    // Without this header a browser keeps a script from another origin from reading the answer. It
    // is checked on errors and successes alike.
    EXPECT_EQ(reply.headers.count("access-control-allow-origin"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Requests, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                             // The row's name becomes the end of the test's name, as in
                             // Table/Requests.AnswerAsTheTableSays/page. GoogleTest wants these
                             // unique and made of letters, digits and underscores.
                             return std::string(info.param.what);
                         });

// A failed attempt is seen as one: its own time, report and reason, while the word and the
// time it changed stay those of the last word that reached the register. Every status names
// this server's run.
TEST(Status, FailedAttemptHasItsOwnTimeAndReasonWhileWordAndChangedStay) {
    RunningServer server({"--port", "COM1"});
    ASSERT_TRUE(server.Started());
    // Asks the server anew on each call, so the values kept in `before`, `sent` and `failed` are
    // snapshots that later requests do not alter.
    auto status = [&] { return nlohmann::json::parse(server.Send("GET", "/api/ports/COM1").body); };
    nlohmann::json before = status();
    EXPECT_TRUE(before["changed"].is_null());
    EXPECT_TRUE(before["reason"].is_null());
    EXPECT_TRUE(before["hint"].is_null());
    const std::string run = server.Server().Run();
    // The id is 16 lower-case hex digits, and the same one must appear in the status of a port and
    // at the top level of the list.
    ASSERT_EQ(run.size(), 16u);
    EXPECT_EQ(run.find_first_not_of("0123456789abcdef"), std::string::npos) << run;
    EXPECT_EQ(before["run"], run);
    EXPECT_EQ(nlohmann::json::parse(server.Send("GET", "/api/ports").body)["run"], run);

    ASSERT_EQ(server.Put("/api/ports/COM1", R"({"word": 165})").status, 200);
    nlohmann::json sent = status();
    // After a word that went out, the time of the attempt and the time of the change are one. This
    // is the baseline for the failed attempt, where they must part.
    EXPECT_EQ(sent["changed"], sent["time"]);

    sim::PortSetup held;
    held.heldElsewhere = true;
    server.LetGo("COM1");  // another program takes it once it is free
    sim::AddPort("COM1", held);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a later time, to the ms
    raw_http::Reply refused = server.Put("/api/ports/COM1", R"({"word": 1})");
    EXPECT_EQ(refused.status, 503);
    // Read with a separate GET after the refusal, to show that the failure is kept in the port's
    // status and not just told to the client that caused it.
    nlohmann::json failed = status();
    EXPECT_EQ(nlohmann::json::parse(refused.body)["reason"], failed["reason"]);
    EXPECT_FALSE(failed["transmitted"]);
    EXPECT_TRUE(failed["reason"].is_string() && !failed["reason"].get<std::string>().empty())
        << failed;
    EXPECT_TRUE(failed["hint"].is_string()) << failed;
    // Still the 165 sent before, not the 1 that was asked for.
    EXPECT_EQ(failed["word"], 165);
    EXPECT_EQ(failed["changed"], sent["changed"]);
    EXPECT_NE(failed["time"], sent["time"]);
    // `changes` counts attempts, the failed one included: one success and one failure make 2,
    // although `changed` has not moved.
    EXPECT_EQ(failed["changes"], 2);

    // A board with the default setup takes the place of the held one. The same server must then
    // send again without a restart, and the success must clear the reason and hint of the failure.
    sim::AddPort("COM1", sim::PortSetup{});
    ASSERT_EQ(server.Put("/api/ports/COM1", R"({"word": 2})").status, 200);
    nlohmann::json again = status();
    EXPECT_TRUE(again["reason"].is_null());
    EXPECT_TRUE(again["hint"].is_null());
    EXPECT_EQ(again["changed"], again["time"]);

    // Another run is another id.
    RunningServer next({"--port", "COM1"});
    ASSERT_TRUE(next.Started());
    // The first server is still running here, so the ids differ between two servers alive at once
    // in one process.
    EXPECT_NE(next.Server().Run(), run);
}

// One log line per change, with the time, the client, the port, the word and the report.
TEST(RequestLog, OneLinePerChangeWithClientPortWordAndReport) {
    RunningServer server({"--port", "COM1"});
    ASSERT_TRUE(server.Started());
    server.Put("/api/ports/COM1", R"({"word": 165})");
    server.Put("/api/ports/COM1", R"({"word": 1000})");  // refused: no line
    server.Put("/api/ports/COM1", R"({"set": [6]})");
    std::string log = server.Log();
    // Three requests but two lines: 1000 is over the 255 that COM1's 8 bits can hold, so it is
    // refused before it becomes a change.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    // The text looked for begins at the Z that ends the timestamp, which leaves the time itself
    // out of the comparison while still placing the client right after it.
    EXPECT_NE(log.find("Z 127.0.0.1 COM1 A5 \"zarn: data transmitted A5\""), std::string::npos)
        << log;
    // Bit 6 is 0x40, and A5 with it added is E5. The set therefore built on the last word sent,
    // and the refused 1000 left no trace in it; the log shows the whole resulting word, not the
    // bits asked for.
    EXPECT_NE(log.find("Z 127.0.0.1 COM1 E5 \"zarn: data transmitted E5\""), std::string::npos)
        << log;
}

}  // namespace
