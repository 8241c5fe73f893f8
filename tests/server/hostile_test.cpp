// Clients that mean harm, over a real socket, byte for byte: packed, oversized and trickled
// bodies, header floods, two readings of where a request ends, bodies where none belongs, and
// a gate that must act before any body is read. Each row runs against one server process
// with a token, whose peak memory (VmHWM, reset before every row) must stay near idle; none of
// them may reach a port, and each is answered at once and its connection closed.
#include <stdio.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

#include "raw_http.h"
#include "server_fixture.h"
#include "server_process.h"

namespace {

using server_test::ServerProcess;

const char kToken[] = "Zt4q-8Vw_mR2xK9pL0aB7cD3";
const size_t kMemoryKiB = 3 * 1024;  // over idle, under any row
const std::chrono::milliseconds kAtOnce(1000);

// What the rows write: {host} is the server's address, {auth} the token's header line.
std::string Fill(std::string text, int port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
    for (size_t at; (at = text.find("{host}")) != std::string::npos;) text.replace(at, 6, host);
    for (size_t at; (at = text.find("{auth}")) != std::string::npos;) text.replace(at, 6, auth);
    return text;
}

const std::string kPutHead =
    "PUT /api/ports/COM1 HTTP/1.1\r\nHost: {host}\r\n{auth}Content-Type: application/json\r\n";
const std::string kWord = R"({"word": 255})";  // 13 bytes

std::string Sized(const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Chunks(size_t count, size_t size) {
    char line[32];
    snprintf(line, sizeof line, "%zx\r\n", size);
    std::string chunk = line + std::string(size, ' ') + "\r\n";
    std::string body;
    body.reserve(count * chunk.size() + 5);
    for (size_t i = 0; i < count; ++i) body += chunk;
    return body + "0\r\n\r\n";
}

std::string Fields(size_t count) {
    std::string fields;
    for (size_t i = 0; i < count; ++i) fields += "X-" + std::to_string(i) + ": a\r\n";
    return fields;
}

// 4,000,000 zero bytes packed by gzip into less than 4 KiB: unpacked, 1,000 times its size.
std::string GzipBomb() {
    FILE* gzip = popen("head -c 4000000 /dev/zero | gzip -9 -c", "r");
    std::string packed;
    char buffer[4096];
    for (size_t n; gzip != nullptr && (n = fread(buffer, 1, sizeof buffer, gzip)) > 0;) {
        packed.append(buffer, n);
    }
    if (gzip != nullptr) pclose(gzip);
    return packed;
}

const char kBothLengths[] = "Content-Length and Transfer-Encoding: give one of them";
const char kLengthTwice[] = "Content-Length: given twice";
const char kNotANumber[] = "Content-Length: want one whole number\"";  // and nothing more

struct Row {
    const char* what;
    std::string request;  // as sent
    int status;
    const char* says = "";  // in the answer's body
};

// The rows for a server on `port`; Fill runs before each Sized, so lengths hold.
std::vector<Row> Rows(int port) {
    const std::string bomb = GzipBomb();
    const std::string kPut = Fill(kPutHead, port);
    const std::string smuggled = kPut + Sized(kWord);  // a whole PUT, hidden in a body
    auto F = [port](const std::string& text) { return Fill(text, port); };
    return {
        // Limits before memory.
        {"gzip_body_is_not_unpacked", kPut + "Content-Encoding: gzip\r\n" + Sized(bomb), 415,
         "never unpacked"},
        {"br_body_is_not_unpacked",
         kPut + "Content-Encoding: br\r\n" + Sized(std::string(102, '\x8b')), 415},
        {"declared_100_mb_without_the_body", kPut + "Content-Length: 100000000\r\n\r\n", 413,
         "over 4096 bytes"},
        {"body_of_5000_bytes", kPut + Sized(std::string(5000, ' ')), 413},
        {"chunked_body_of_32_mib", kPut + "Transfer-Encoding: chunked\r\n\r\n" + Chunks(512, 65536),
         413},
        {"small_chunks_past_4_kib", kPut + "Transfer-Encoding: chunked\r\n\r\n" + Chunks(60, 100),
         413},
        {"chunk_declaring_4_gib", kPut + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\n", 413},
        {"header_of_200000_fields", kPut + Fields(200000) + "\r\n", 431, "over 8192 bytes"},
        {"header_of_101_fields", kPut + Fields(101) + "\r\n", 431, "over 100 fields"},
        {"header_over_8_kib", kPut + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},

        // One reading of each request, and one wording of each refusal, whether the parser
        // or the checks after it find it.
        {"content_length_and_chunked",
         kPut + "Content-Length: 13\r\nTransfer-Encoding: chunked\r\n\r\n" + kWord, 400,
         kBothLengths},
        {"chunked_then_content_length",
         kPut + "Transfer-Encoding: chunked\r\nContent-Length: 13\r\n\r\n" + kWord, 400,
         kBothLengths},
        {"unknown_coding_and_content_length",
         kPut + "Transfer-Encoding: gzip\r\nContent-Length: 13\r\n\r\n" + kWord, 400,
         kBothLengths},
        {"two_content_lengths_that_differ",
         kPut + "Content-Length: 13\r\nContent-Length: 12\r\n\r\n" + kWord, 400,
         kLengthTwice},
        {"two_equal_content_lengths",
         kPut + "Content-Length: 13\r\nContent-Length: 13\r\n\r\n" + kWord, 400,
         kLengthTwice},
        {"content_length_as_a_list", kPut + "Content-Length: 13, 13\r\n\r\n" + kWord, 400,
         kNotANumber},
        {"content_length_with_a_plus", kPut + "Content-Length: +13\r\n\r\n" + kWord, 400,
         kNotANumber},
        {"content_length_not_a_number", kPut + "Content-Length: abc\r\n\r\n" + kWord, 400,
         kNotANumber},
        {"chunked_twice",
         kPut + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
             Chunks(1, 13),
         400, "Transfer-Encoding: given twice"},
        {"unknown_transfer_encoding", kPut + "Transfer-Encoding: gzip\r\n\r\n" + kWord, 501,
         "only chunked"},
        {"chunked_after_another_coding",
         kPut + "Transfer-Encoding: gzip, chunked\r\n\r\n" + Chunks(1, 13), 501},
        {"two_hosts", F("GET /api/ports HTTP/1.1\r\nHost: {host}\r\nHost: {host}\r\n{auth}\r\n"),
         400, "Host: given twice"},
        {"get_with_a_put_in_its_body",
         F("GET /api/ports HTTP/1.1\r\nHost: {host}\r\n{auth}") + Sized(smuggled), 400,
         "a GET request takes no body"},
        {"options_with_a_put_in_its_body",
         F("OPTIONS /api/ports/COM1 HTTP/1.1\r\nHost: {host}\r\n{auth}") + Sized(smuggled), 400},
        {"delete_with_a_put_in_its_body",
         F("DELETE /api/ports/COM1 HTTP/1.1\r\nHost: {host}\r\n{auth}") + Sized(smuggled), 400},

        // The gate comes first: its refusal goes before the body is sent.
        {"no_token_is_refused_before_the_body",
         F("PUT /api/ports/COM1 HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
           "Content-Length: 1000\r\n\r\n"),
         401},
        {"no_token_with_a_packed_body",
         F("PUT /api/ports/COM1 HTTP/1.1\r\nHost: {host}\r\nContent-Encoding: gzip\r\n") +
             Sized(bomb),
         401},
        {"rebound_host_before_a_body_over_the_limit",
         F("PUT /api/ports/COM1 HTTP/1.1\r\nHost: evil.example\r\n{auth}"
           "Content-Length: 100000000\r\n\r\n"),
         403},
        {"foreign_origin_before_a_chunked_body",
         kPut + "Origin: http://evil.example\r\nTransfer-Encoding: chunked\r\n\r\n" +
             Chunks(512, 65536),
         403},
    };
}

class Hostile : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string folder = server_test::NewFolder();
        server_test::WriteFile(folder + "/token", std::string(kToken) + "\n");
        chmod((folder + "/token").c_str(), 0600);
        server_ = new ServerProcess({"--port", "COM1", "--token-file", folder + "/token"});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static uint64_t Changes() {
        raw_http::Reply reply = raw_http::Request(server_->Port(), "GET", "/api/ports/COM1",
                                                  Fill("{auth}", server_->Port()));
        nlohmann::json json = nlohmann::json::parse(reply.body, nullptr, false);
        return json.is_object() ? json["changes"].get<uint64_t>() : UINT64_MAX;
    }

    static ServerProcess* server_;
};

ServerProcess* Hostile::server_ = nullptr;

TEST_F(Hostile, EachRowIsRefusedAtOnceNearIdleMemoryAndReachesNoPort) {
    ASSERT_GT(server_->Port(), 0);
    // A well-behaved change first: the rows must not be refused for some other reason.
    raw_http::Exchange good = raw_http::Converse(
        server_->Port(), Fill(kPutHead + "Connection: close\r\n" + Sized(kWord), server_->Port()));
    ASSERT_EQ(good.reply.status, 200) << good.reply.body;
    const uint64_t changes = Changes();
    ASSERT_EQ(changes, 1u);

    for (const Row& row : Rows(server_->Port())) {
        SCOPED_TRACE(row.what);
        server_->ResetPeak();
        const size_t idle = server_->ResidentKiB();
        raw_http::Exchange exchange = raw_http::Converse(server_->Port(), row.request);
        EXPECT_EQ(exchange.reply.status, row.status) << exchange.reply.body;
        EXPECT_NE(exchange.reply.body.find(row.says), std::string::npos) << exchange.reply.body;
        EXPECT_EQ(exchange.reply.headers["connection"], "close");
        EXPECT_TRUE(exchange.closed);
        EXPECT_LT(exchange.answered, kAtOnce) << "after " << exchange.sent << " bytes";
        const size_t peak = server_->PeakKiB();
        EXPECT_LT(peak, idle + kMemoryKiB) << "idle " << idle << " KiB, peak " << peak << " KiB";
        EXPECT_EQ(Changes(), changes);
    }
}

// Several requests in one packet are answered in order, each PUT with the report of its own
// call, a refused body read to its end so the next request is found where it starts.
TEST(Pipelining, EveryRequestInOnePacketIsAnsweredInOrder) {
    server_test::RunningServer server({"--port", "COM1"});
    ASSERT_TRUE(server.Started());
    const std::string host = "Host: " + server.HostPort() + "\r\n";
    auto put = [&](const std::string& body) {
        return "PUT /api/ports/COM1 HTTP/1.1\r\n" + host +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    const std::string packet =
        put(R"({"word": 1})") + "GET /api/ports/COM1 HTTP/1.1\r\n" + host + "\r\n" +
        put(R"({"word": 300})") +  // refused: 400, the connection goes on
        "PUT /api/ports/COM1 HTTP/1.1\r\n" + host +
        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n{\"word\": 2}\r\n"
        "0\r\n\r\n" +
        put(R"({"set": [7]})");
    int fd = raw_http::Connect(server.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(raw_http::SendAll(fd, packet));
    const std::vector<raw_http::Reply> replies =
        raw_http::ParseReplies(raw_http::ReadUntil(fd, 5, std::chrono::seconds(10)));
    close(fd);
    ASSERT_EQ(replies.size(), 5u);
    const int statuses[] = {200, 200, 400, 200, 200};
    const char* says[] = {"zarn: data transmitted 01", R"("word":1)", "word: want a whole number",
                          "zarn: data transmitted 02", "zarn: data transmitted 82"};
    const int changes[] = {1, 1, -1, 2, 3};
    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i].status, statuses[i]) << replies[i].body;
        EXPECT_NE(replies[i].body.find(says[i]), std::string::npos) << replies[i].body;
        if (changes[i] > 0) {
            EXPECT_EQ(nlohmann::json::parse(replies[i].body)["changes"], changes[i]);
        }
    }
    EXPECT_EQ(server.Changes(), 3u);
    EXPECT_EQ(sim::Outputs("COM1"), 0x82u);
}

// A client that waits for 100 Continue sends its body after it; one whose body would be
// refused hears so at once instead, and sends nothing more.
TEST(Expect, BodyFollowsA100ContinueAndOneTooBigIsRefusedWithout) {
    server_test::RunningServer server({"--port", "COM1"});
    ASSERT_TRUE(server.Started());
    const std::string head = "PUT /api/ports/COM1 HTTP/1.1\r\nHost: " + server.HostPort() +
                             "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n";
    int fd = raw_http::Connect(server.Port());
    ASSERT_TRUE(raw_http::SendAll(fd, head + "Content-Length: 13\r\n\r\n"));
    const std::string interim = raw_http::ReadUntil(fd, 1, std::chrono::seconds(5));
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(raw_http::SendAll(fd, kWord));
    std::vector<raw_http::Reply> done =
        raw_http::ParseReplies(raw_http::ReadUntil(fd, 1, std::chrono::seconds(5)));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, 200) << done[0].body;
    close(fd);

    raw_http::Exchange big =
        raw_http::Converse(server.Port(), head + "Content-Length: 5000\r\n\r\n");
    EXPECT_EQ(big.reply.status, 413);
    EXPECT_TRUE(big.closed);
    EXPECT_EQ(server.Changes(), 1u);
}

}  // namespace
