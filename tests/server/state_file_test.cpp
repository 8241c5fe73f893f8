// The state file: what is written comes back, at any width a port has, what is not ours is
// refused and left alone, and a server killed mid-run leaves a whole file holding the old word
// or the new one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "server_process.h"
#include "state_writer.h"

namespace {

using server_test::NewFolder;
using server_test::ReadAll;
using server_test::RunningServer;
using server_test::ServerProcess;
using server_test::WriteFile;

// `folder` holds these names, in ls's order, and nothing else.
bool FolderHolds(const std::string& folder, const std::string& names) {
    // tr turns the newline after each name into a space, so the listing ends in one, which is why
    // a space follows `names`: two files give "state.json state.json.lock ". Plain ls leaves out
    // names that begin with a dot.
    return system(("test \"$(ls " + folder + " | tr '\\n' ' ')\" = '" + names + " '").c_str()) == 0;
}

TEST(StateWriter, RoundTrip) {
    // No Load comes before the saves: a writer can start on a file that does not exist yet and
    // creates it with its first save.
    const std::string file = NewFolder() + "/state.json";
    serve::StateWriter written(file);
    std::string error;
    ASSERT_TRUE(written.Save(
        "COM1", {0xA5, "zarn: data transmitted A5", "2024-05-01T12:00:00.000Z"}, &error))
        << error;
    ASSERT_TRUE(written.Save("/dev/serial/by-id/usb-x", {0xFFFFFFFF, "r", "t"}, &error)) << error;

    // A second writer on the same path has nothing in memory, so what it returns can only have
    // come from the file.
    serve::StateWriter read(file);
    ASSERT_TRUE(read.Load(&error)) << error;
    const std::map<std::string, kavril::SavedPort> ports = read.Ports();
    ASSERT_EQ(ports.size(), 2u);
    const kavril::SavedPort& com1 = ports.at("COM1");
    EXPECT_EQ(com1.word, 0xA5u);
    EXPECT_EQ(com1.report, "zarn: data transmitted A5");
    EXPECT_EQ(com1.time, "2024-05-01T12:00:00.000Z");
    // The largest 32-bit word, under a key with slashes in it: port names are plain JSON keys and
    // need no escaping by the caller.
    EXPECT_EQ(ports.at("/dev/serial/by-id/usb-x").word, 0xFFFFFFFFu);
}

TEST(StateWriter, MissingFileIsAnEmptyState) {
    // The folder exists here and only the file is missing. A missing folder is an error instead,
    // as the StateFolder tests below show.
    serve::StateWriter state(NewFolder() + "/none.json");
    std::string error;
    EXPECT_TRUE(state.Load(&error)) << error;
    EXPECT_TRUE(state.Ports().empty());
}

TEST(StateWriter, SaveLeavesNoTemporaryFileBehind) {
    const std::string folder = NewFolder();
    serve::StateWriter state(folder + "/state.json");
    std::string error;
    for (uint32_t word = 0; word < 3; ++word)
        ASSERT_TRUE(state.Save("COM1", {word, "", ""}, &error));
    // The lock file stays after the saves and is expected; a leftover from any of the three would
    // show up as a further name.
    EXPECT_TRUE(FolderHolds(folder, "state.json state.json.lock"));
}

TEST(StateWriter, PortsNotServedNowStayInTheFile) {
    const std::string file = NewFolder() + "/state.json";
    WriteFile(file, R"({"ports": {"COM4": {"word": 7, "report": "x", "time": "y"}}})");
    serve::StateWriter state(file);
    std::string error;
    // COM4 is in the file but no call here ever saves it. Saving COM1 must write the old entry
    // back next to the new one, or a port left out of one run would lose its word.
    ASSERT_TRUE(state.Load(&error)) << error;
    ASSERT_TRUE(state.Save("COM1", {1, "", ""}, &error)) << error;
    nlohmann::json json = nlohmann::json::parse(ReadAll(file));
    EXPECT_EQ(json["ports"]["COM4"]["word"], 7);
    EXPECT_EQ(json["ports"]["COM1"]["word"], 1);
}

// Words as they are written: up to 32 bits the number older programs read, wider ones in
// upper-case hexadecimal, and each comes back as it was.
struct WrittenWord {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores, and must be unique within its table.
    const char* what;
    kavril::Word word;
    const char* field;  // the entry's one word field
    // Carries the JSON type as well as the value: a number for the word field, a string for the
    // hex field.
    nlohmann::json value;
};

// The rows sit on both sides of the switch at 32 bits: 0xFFFFFFFF is still the number 4294967295,
// while Bit(32), one more than that, becomes the nine digits 100000000. Each hexadecimal digit
// holds 4 bits, so 4096 bits make 1024 digits.
const WrittenWord kWrittenWords[] = {
    {"zero_is_a_number", 0, "word", 0},
    {"thirty_two_bits_are_a_number", 0xFFFFFFFF, "word", 4294967295u},
    {"thirty_three_bits_are_hex", kavril::Word::Bit(32), "hex", "100000000"},
    {"sixty_four_bits_are_hex_in_upper_case", UINT64_C(0x8000000000000A5F), "hex",
     "8000000000000A5F"},
    {"all_4096_bits", kavril::Word::Ones(4096), "hex", std::string(1024, 'F')},
};

// GoogleTest finds this through the argument's type and prints the row's name in a failure instead
// of the bytes of the struct.
void PrintTo(const WrittenWord& row, std::ostream* out) {
    *out << row.what;
}

class WordInTheFile : public testing::TestWithParam<WrittenWord> {};

TEST_P(WordInTheFile, IsWrittenInItsFieldAndComesBack) {
    const WrittenWord& row = GetParam();
    const std::string file = NewFolder() + "/state.json";
    serve::StateWriter written(file);
    std::string error;
    ASSERT_TRUE(written.Save("COM1", {row.word, "r", "t"}, &error)) << error;
    const nlohmann::json entry = nlohmann::json::parse(ReadAll(file))["ports"]["COM1"];
    // The whole entry is compared and not just one field, so a wide word that also wrote a number,
    // or a narrow one that also wrote hexadecimal, fails.
    EXPECT_EQ(entry, nlohmann::json({{row.field, row.value}, {"report", "r"}, {"time", "t"}}));

    serve::StateWriter read(file);
    ASSERT_TRUE(read.Load(&error)) << error;
    // Compared as kavril::Word, since a 32-bit or 64-bit integer could not hold the widest rows.
    EXPECT_EQ(read.Ports().at("COM1").word, row.word);
}

INSTANTIATE_TEST_SUITE_P(Table, WordInTheFile, testing::ValuesIn(kWrittenWords),
                         [](const testing::TestParamInfo<WrittenWord>& info) {
                             // The generator replaces the default numeric suffix, so a single row
                             // can be picked by name with a test filter.
                             return std::string(info.param.what);
                         });

// Older programs read the file: ports of up to 32 bits are written byte for byte as they
// always were, and such a file loads beside a wide entry.
TEST(StateWriter, NarrowPortsAreWrittenAsOlderVersionsWroteThem) {
    // The text is compared byte for byte, so the two-space indent, the keys in alphabetical order
    // and the final newline are all part of the format. The word is decimal: 0xA5 is written as
    // 165.
    const std::string older = R"({
  "ports": {
    "COM1": {
      "report": "zarn: data transmitted A5",
      "time": "2024-05-01T12:00:00.000Z",
      "word": 165
    }
  }
}
)";
    kavril::SavedPorts ports = {
        {"COM1", {0xA5, "zarn: data transmitted A5", "2024-05-01T12:00:00.000Z"}}};
    EXPECT_EQ(kavril::RenderState(ports), older);

    const std::string file = NewFolder() + "/state.json";
    // COM2's digits are a 33-bit word, the narrowest width that is stored as hexadecimal, beside
    // an entry in the number form. The number entry has no report or time, so both of those may be
    // absent.
    WriteFile(file, R"({"ports": {"COM1": {"word": 165}, "COM2": {"hex": "1FFFFFFFF"}}})");
    std::string error;
    ASSERT_TRUE(kavril::ReadState(file, &ports, &error)) << error;
    EXPECT_EQ(ports.at("COM1").word, kavril::Word(0xA5));
    EXPECT_EQ(ports.at("COM2").word, kavril::Word(UINT64_C(0x1FFFFFFFF)));
}

struct Unfit {
    const char* what;
    std::string text;
    // A part of the expected error, not all of it; the test checks separately that the message
    // names the file.
    const char* says;
};

// Each text breaks one rule of the format. The numeric rows sit just past the limits: 4294967296
// is 2^32 and needs 33 bits, FFFFFFFF needs only 32 and so belongs in the word field, and a 1
// followed by 1024 zeros is 4097 bits. A field outside the format is refused too, not skipped.
const Unfit kUnfit[] = {
    {"not_json", "{\"ports\": {", "is not JSON; move it away"},
    {"empty", "", "is not JSON"},
    {"no_ports", R"({"words": {}})", "has no \"ports\" object"},
    {"ports_not_an_object", R"({"ports": [1]})", "has no \"ports\" object"},
    {"word_missing", R"({"ports": {"COM1": {"report": "x"}}})",
     "has no 32-bit \"word\" for 'COM1'"},
    {"word_negative", R"({"ports": {"COM1": {"word": -1}}})", "has no 32-bit \"word\""},
    {"word_over_32_bits", R"({"ports": {"COM1": {"word": 4294967296}}})", "has no 32-bit \"word\""},
    {"word_as_text", R"({"ports": {"COM1": {"word": "5"}}})", "has no 32-bit \"word\""},
    {"unknown_field", R"({"ports": {}, "owner": "someone"})",
     "has a field \"owner\" this server does not know"},
    {"unknown_field_of_a_port", R"({"ports": {"COM1": {"word": 1, "colour": "red"}}})",
     "has a field \"colour\" for 'COM1' this server does not know"},
    {"report_not_text", R"({"ports": {"COM1": {"word": 1, "report": 5}}})",
     "has a field \"report\" for 'COM1'"},
    {"word_and_hex_both", R"({"ports": {"COM1": {"word": 1, "hex": "100000000"}}})",
     "has both \"word\" and \"hex\" for 'COM1' (want one)"},
    {"hex_as_a_number", R"({"ports": {"COM1": {"hex": 4294967296}}})",
     "has a bad \"hex\" for 'COM1' (want the hexadecimal digits of a word of 33 to 4096 bits)"},
    {"hex_empty", R"({"ports": {"COM1": {"hex": ""}}})", "has a bad \"hex\" for 'COM1'"},
    {"hex_with_a_letter_past_f", R"({"ports": {"COM1": {"hex": "10000000G"}}})",
     "has a bad \"hex\" for 'COM1'"},
    {"hex_with_a_prefix", R"({"ports": {"COM1": {"hex": "0x100000000"}}})",
     "has a bad \"hex\" for 'COM1'"},
    {"hex_of_a_word_that_fits_a_number", R"({"ports": {"COM1": {"hex": "FFFFFFFF"}}})",
     "has a bad \"hex\" for 'COM1'"},
    {"hex_over_4096_bits", R"({"ports": {"COM1": {"hex": "1)" + std::string(1024, '0') + R"("}}})",
     "has a bad \"hex\" for 'COM1'"},
    {"hex_beside_an_unknown_field", R"({"ports": {"COM1": {"hex": "100000000", "bits": 33}}})",
     "has a field \"bits\" for 'COM1' this server does not know"},
};

class UnfitStateFile : public testing::TestWithParam<Unfit> {};

TEST_P(UnfitStateFile, IsRefusedAndLeftAsItWas) {
    const std::string file = NewFolder() + "/state.json";
    // Written exactly as the row has it, the empty text included: an empty file is an error,
    // unlike a missing one.
    WriteFile(file, GetParam().text);
    // What looks like our own leftover stays too: the file beside it is not ours.
    const std::string leftover = file + ".kavril-tmp-Ab12Cd";
    WriteFile(leftover, "{");
    serve::StateWriter state(file);
    std::string error;
    EXPECT_FALSE(state.Load(&error));
    EXPECT_NE(error.find("state file '" + file + "' "), std::string::npos) << error;
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
    // Refusing must not rewrite or empty the file, since its content may be something the user
    // still needs. The byte comparison would also show a file that was merely formatted anew.
    EXPECT_EQ(ReadAll(file), GetParam().text);
    EXPECT_EQ(ReadAll(leftover), "{");
}

INSTANTIATE_TEST_SUITE_P(Table, UnfitStateFile, testing::ValuesIn(kUnfit),
                         [](const testing::TestParamInfo<Unfit>& info) {
                             return std::string(info.param.what);
                         });

// Load() as a user without privileges, where root would write anyway: in a child that drops
// them when the test runs as root.
bool LoadUnprivileged(const std::string& file, std::string* error) {
    // An ordinary user is already bound by the folder's permissions, so no child is needed and
    // Load runs in this process.
    if (geteuid() != 0) {
        serve::StateWriter state(file);
        return state.Load(error);
    }
    // The child's memory is a copy, so what Load puts in its error string would be lost to the
    // parent. The text comes back through this pipe and the result through the exit status.
    int out[2];
    if (pipe(out) != 0) return false;
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        // The group goes first: once the user is no longer root, the process may not change its
        // group. Statuses 3 and 4 mean the child failed at its own work, so they are kept apart
        // from Load's 0 and 1.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        serve::StateWriter state(file);
        std::string said;
        const bool loaded = state.Load(&said);
        if (write(out[1], said.data(), said.size()) < 0) _exit(4);
        // _exit and not return or exit: the child must not go on running the remaining tests, nor
        // flush output buffers it copied from the parent.
        _exit(loaded ? 0 : 1);
    }
    // The parent's own copy of the write end has to be closed, or the read loop below would never
    // see the end of the pipe and would wait forever.
    close(out[1]);
    char buffer[1024];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) error->append(buffer, n);
    close(out[0]);
    int status = 0;
    // Only after the pipe has been read to its end, so a child still writing can never be left
    // waiting for a parent that waits for it.
    waitpid(child, &status, 0);
    // Only 0 and 1 are answers from Load. Without this check a child that could not drop its
    // privileges would return false here and look like a refusal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << "the child could not run";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct UnfitFolder {
    const char* what;
    const char* folder;  // where the state file would be, in a fresh folder
    // The fresh folder's name is known only at run time, so the text holds a placeholder that the
    // test fills in.
    const char* says;    // {folder}: that fresh folder
};

// Three ways a folder can fail, each with its own message: it does not exist, a regular file has
// its name, or it exists but does not let the user write.
const UnfitFolder kUnfitFolders[] = {
    {"missing", "missing", "the state file's folder '{folder}/missing' cannot be used (make it"},
    {"a_file", "a-file", "the state file's folder '{folder}/a-file' is not a folder"},
    {"read_only", "read-only", "cannot write in the state file's folder '{folder}/read-only'"},
};

class StateFolder : public testing::TestWithParam<UnfitFolder> {};

TEST_P(StateFolder, ThatCannotTakeTheFileRefusesToStart) {
    const std::string folder = NewFolder();
    // mkdtemp makes a folder only its owner can enter. Without this the child would be stopped at
    // the outer folder, and no row would reach the case it is about.
    chmod(folder.c_str(), 0755);  // the unprivileged child looks inside
    WriteFile(folder + "/a-file", "");
    ASSERT_EQ(mkdir((folder + "/read-only").c_str(), 0555), 0);
    std::string says = GetParam().says;
    // 8 is the length of "{folder}". Only the first one is replaced, and a row without it would
    // make replace throw, so each row's text has to hold exactly one.
    says.replace(says.find("{folder}"), 8, folder);
    std::string error;
    EXPECT_FALSE(LoadUnprivileged(folder + "/" + GetParam().folder + "/state.json", &error));
    EXPECT_NE(error.find(says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Table, StateFolder, testing::ValuesIn(kUnfitFolders),
                         [](const testing::TestParamInfo<UnfitFolder>& info) {
                             return std::string(info.param.what);
                         });

TEST(StateWriter, ServerWithAFolderItCannotWriteInRefusesToStartAndSaysWhy) {
    const std::string file = NewFolder() + "/missing/state.json";
    serve::ServeParsed parsed =
        serve::ParseServeArgs({"--listen", "127.0.0.1:0", "--port", "COM1", "--state", file});
    // Parsing accepts the path, as it does not look at the disk for it; the refusal asserted below
    // comes from Start.
    ASSERT_EQ(parsed.action, serve::ServeAction::kServe) << parsed.error;
    auto link = serve::MakeLink();
    std::string error;
    EXPECT_EQ(serve::Server::Start(parsed.config, *link, nullptr, &error), nullptr);
    EXPECT_NE(error.find("the state file's folder"), std::string::npos) << error;
}

TEST(StateWriter, SymlinkedFileIsFollowedAndTheLinkStays) {
    const std::string links = NewFolder(), files = NewFolder();
    const std::string target = files + "/state.json";
    WriteFile(target, R"({"ports": {"COM1": {"word": 7}}})");
    const std::string link = links + "/state.json";
    // The link's text is relative, so it is resolved from the folder the link is in. Both folders
    // are made side by side in the same temporary directory, so one step up and down again reaches
    // the target.
    const std::string relative = "../" + files.substr(files.find_last_of('/') + 1) + "/state.json";
    ASSERT_EQ(symlink(relative.c_str(), link.c_str()), 0);
    {
        // The server is given the link and not the target. The inner scope stops it before the
        // folders are looked at, so nothing it does on the way out is missed.
        RunningServer server({"--port", "COM1", "--state", link});
        ASSERT_TRUE(server.Started());
        EXPECT_NE(server.Send("GET", "/api/ports/COM1").body.find(R"("word":7)"),
                  std::string::npos);
        EXPECT_EQ(server.Put("/api/ports/COM1", R"({"word": 9})").status, 200);
        // Read through the target's own path: had the save replaced the link with a regular file,
        // the target would still hold 7.
        EXPECT_EQ(nlohmann::json::parse(ReadAll(target))["ports"]["COM1"]["word"], 9);
    }
    struct stat info;
    // lstat looks at the link itself; stat would follow it and report a regular file either way.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    char to[4096];
    ssize_t n = readlink(link.c_str(), to, sizeof to);
    // readlink adds no terminating null, so the string is built from the length it returned, or is
    // empty if it failed.
    EXPECT_EQ(std::string(to, n > 0 ? n : 0), relative);
    // The lock is made beside the target and not beside the link, so programs that reach the file
    // by either path share one lock. The link's folder holds the link alone.
    EXPECT_TRUE(FolderHolds(files, "state.json state.json.lock"));
    EXPECT_EQ(system(("test \"$(ls " + links + ")\" = state.json").c_str()), 0);
}

TEST(StateWriter, TemporaryFilesAKilledServerLeftAreRemovedAtStartAndNothingElse) {
    const std::string folder = NewFolder();
    const std::string file = folder + "/state.json";
    WriteFile(file, R"({"ports": {"COM1": {"word": 3}}})");
    const std::string ours = file + ".kavril-tmp-Ab12Cd";
    const std::vector<std::string> others = {
        file + ".kavril-tmp-abc",                  // not mkstemp's six characters
        folder + "/other.json.kavril-tmp-Ab12Cd",  // another file's
        file + ".bak",
    };
    // Half a JSON object, as a write cut short would leave it. It is deleted without being read as
    // state: COM1 still shows 3 at the end.
    WriteFile(ours, "{\"ports\": {");
    for (const std::string& other : others) WriteFile(other, "keep");
    // The name fits the pattern in full, so only its being a directory can save it. The count of 1
    // in the log shows that it was not taken for a leftover either.
    ASSERT_EQ(mkdir((file + ".kavril-tmp-Xy34Zw").c_str(), 0755), 0);  // not a file
    RunningServer server({"--port", "COM1", "--state", file});
    ASSERT_TRUE(server.Started());
    EXPECT_NE(server.Log().find("removed 1 temporary file(s) a stopped server left"),
              std::string::npos)
        << server.Log();
    EXPECT_NE(access(ours.c_str(), F_OK), 0);
    for (const std::string& other : others) EXPECT_EQ(ReadAll(other), "keep") << other;
    EXPECT_EQ(access((file + ".kavril-tmp-Xy34Zw").c_str(), F_OK), 0);
    EXPECT_NE(server.Send("GET", "/api/ports/COM1").body.find(R"("word":3)"), std::string::npos);
}

// The bits went out but the file could not take them: the answer says so, not a plain 200.
TEST(StateWriter, ChangeThatCouldNotBeSavedIsAnswered500WithItsReportAndLogged) {
    // A folder inside the fresh one, so that the test can delete it and make it again under the
    // same path.
    const std::string folder = NewFolder() + "/state";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    RunningServer server({"--port", "COM1", "--state", folder + "/state.json"});
    ASSERT_TRUE(server.Started());
    // A save that works comes first, so the failure below is due to the folder being gone and not
    // to a server that never could save.
    ASSERT_EQ(server.Put("/api/ports/COM1", R"({"word": 1})").status, 200);
    // The folder itself is removed, not just made read-only, because root could still write in a
    // read-only one.
    ASSERT_EQ(system(("rm -rf " + folder).c_str()), 0);  // no write can succeed now

    raw_http::Reply reply = server.Put("/api/ports/COM1", R"({"word": 5})");
    EXPECT_EQ(reply.status, 500);
    nlohmann::json json = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(json.is_object()) << reply.body;
    // The body still carries the report and the word: the port did change, and a client that took
    // the 500 to mean nothing had happened would be wrong about its outputs.
    EXPECT_EQ(json["report"], "zarn: data transmitted 05");
    EXPECT_EQ(json["transmitted"], true);
    EXPECT_EQ(json["word"], 5);
    EXPECT_NE(json["error"].get<std::string>().find("the bits went out but were not saved"),
              std::string::npos);
    // Asks the simulated board itself, so this does not depend on what the server claims to have
    // sent.
    EXPECT_EQ(sim::Outputs("COM1"), 5u);
    EXPECT_NE(server.Log().find("a change went out but was not saved: cannot write beside '" +
                                folder + "/state.json': No such file or directory"),
              std::string::npos)
        << server.Log();

    // Once the folder is back, the next change is saved again.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The same server goes on without a restart, so a failed save does not stop it from saving
    // later.
    EXPECT_EQ(server.Put("/api/ports/COM1", R"({"word": 6})").status, 200);
    EXPECT_EQ(nlohmann::json::parse(ReadAll(folder + "/state.json"))["ports"]["COM1"]["word"], 6);
}

TEST(StateWriter, ServerShowsTheSavedWordsAndSendsNothingAtStart) {
    const std::string file = NewFolder() + "/state.json";
    WriteFile(file, R"({"ports": {"COM1": {"word": 165, "report": "zarn: data transmitted A5",
                                           "time": "2024-05-01T12:00:00.000Z"},
                                  "COM2": {"word": 511}}})");
    RunningServer server({"--port", "COM1", "--port", "COM2", "--port", "COM3", "--state", file});
    ASSERT_TRUE(server.Started());
    raw_http::Reply reply = server.Send("GET", "/api/ports");
    // The server's own value for this run, which each port's status repeats, so the expected text
    // has to be put together around it.
    const std::string run = server.Server().Run();
    // COM1's object is matched as one piece of text, so a field added, removed or renamed shows up
    // here. The bits are 8 because the port was given without a width, and transmitted is true
    // although this server has sent nothing: it speaks of the saved word.
    EXPECT_NE(reply.body.find(R"({"bits":8,"changed":"2024-05-01T12:00:00.000Z","changes":0,)"
                              R"("connected":true,"hex":"A5","hint":null,"name":"COM1",)"
                              R"("reason":null,"report":"zarn: data transmitted A5","run":")" +
                              run +
                              R"(","time":"2024-05-01T12:00:00.000Z","transmitted":true,)"
                              R"("uncertain":false,"word":165})"),
              std::string::npos)
        << reply.body;
    // 511 does not fit COM2's 8 bits: it was saved for a wider port, so nothing is known.
    EXPECT_NE(reply.body.find(R"("name":"COM2","reason":null,"report":null,"run":")" + run +
                              R"(","time":null,"transmitted":false,"uncertain":false,"word":null)"),
              std::string::npos)
        << reply.body;
    // Words taken from the file do not count as changes; the count begins at 0 with each server.
    EXPECT_EQ(server.Changes(), 0u);
    // Each port is held from the start, and not a line has moved: a word ends with the strobe
    // (break) on.
    EXPECT_EQ(sim::OpenCount(), 3);
    for (const char* port : {"COM1", "COM2", "COM3"}) {
        const sim::Lines lines = sim::LinesOf(port);
        EXPECT_FALSE(lines.dtr || lines.rts || lines.brk) << port;
        EXPECT_EQ(sim::Outputs(port), 0u) << port;
    }

    // Bits set now are set in the saved word.
    reply = server.Put("/api/ports/COM1", R"({"set": [1]})");
    // 0xA5 is 10100101, and setting bit 1 gives 10100111, which is A7. A server that began from
    // nothing would report 02 instead.
    EXPECT_NE(reply.body.find("zarn: data transmitted A7"), std::string::npos) << reply.body;
}

TEST(StateWriter, TransmittedChangeIsInTheFileBeforeItIsAnswered) {
    const std::string file = NewFolder() + "/state.json";
    RunningServer server({"--port", "COM1", "--port", "COM9", "--state", file});
    ASSERT_TRUE(server.Started());
    sim::PortSetup held;
    held.heldElsewhere = true;
    // The port has to be released before it can be set up as held elsewhere, since the server has
    // held it from its start.
    server.LetGo("COM9");  // another program takes it once it is free
    sim::AddPort("COM9", held);
    ASSERT_EQ(server.Put("/api/ports/COM1", R"({"word": 66})").status, 200);
    ASSERT_EQ(server.Put("/api/ports/COM9", R"({"word": 3})").status, 503);
    nlohmann::json json = nlohmann::json::parse(ReadAll(file));
    // The file is read straight after the answers, with no waiting: a 200 means the word is
    // already on disk. 66 is 0x42, which is why the report ends in 42.
    EXPECT_EQ(json["ports"]["COM1"]["word"], 66);
    EXPECT_EQ(json["ports"]["COM1"]["report"], "zarn: data transmitted 42");
    EXPECT_FALSE(json["ports"].contains("COM9"));  // nothing went out there
}

// kavril serve as users start it, with --port NAME:BITS: a wide port's word is in the file once
// its change is answered, and the next server shows it as last sent and builds on it; a
// narrower port takes nothing from it.
struct Restart {
    // The test's name in the table, under the same limits on its characters as in the tables
    // above.
    const char* what;
    const char* before;    // --port of the first server
    std::string hex;       // what it is sent
    const char* after;     // --port of the next one
    // JSON and not a string, so that a row can hold null, which is different from a word that is
    // zero.
    nlohmann::json shown;  // the hex the next one shows at start; null: nothing known
    // Shows which word the next server builds on: its lowest bit is added to the word shown, or to
    // zero when nothing is known.
    std::string setQ1;     // its hex after {"set": [0]}
};

// One digit, 1018 zeros and five more digits make 1024, which is 4096 bits. Both ends are filled,
// so a word cut short at either one would not compare equal.
const std::string kChainOf4096 = "8" + std::string(1018, '0') + "0A5F0";  // 1024 digits

// The hex is padded to the port's width: the 33-bit word 100000000 gets 16 digits on a 64-bit
// port. 8000000000000A50 needs 64 bits and cannot fit 40, so nothing is shown, and setting bit 0
// starts from zero and gives the ten digits 0000000001. A4 on a wide port is small enough for the
// file's number form.
const Restart kRestarts[] = {
    {"sixty_four_bits_come_back", "COM1:64", "8000000000000A50", "COM1:64", "8000000000000A50",
     "8000000000000A51"},
    {"all_4096_bits_come_back", "COM1:4096", kChainOf4096, "COM1:4096", kChainOf4096,
     kChainOf4096.substr(0, 1023) + "1"},
    {"a_small_word_of_a_wide_port_comes_back", "COM1:64", "00000000000000A4", "COM1:64",
     "00000000000000A4", "00000000000000A5"},
    {"a_33_bit_word_fits_a_wider_port", "COM1:33", "100000000", "COM1:64", "0000000100000000",
     "0000000100000001"},
    {"a_wide_word_says_nothing_of_a_narrower_port", "COM1:64", "8000000000000A50", "COM1:40",
     nullptr, "0000000001"},
};

// What the simulated board held after the last change, as the log says: waited for, since
// the log reaches the test after the answer.
kavril::Word LastBoard(ServerProcess& server) {
    const std::string kBoard = " board ";
    for (int tries = 0; tries < 2000; ++tries) {
        const std::string log = server.Said();
        // The last match, since each change logs its own board; an earlier one would be the state
        // before it.
        const size_t at = log.rfind(kBoard);
        // Output arrives a byte at a time, so digits without the newline after them may be
        // incomplete. Such a line counts as not there yet, and the loop reads the log again.
        const size_t end = at == std::string::npos ? at : log.find('\n', at);
        kavril::Word board;
        if (end != std::string::npos) {
            const size_t from = at + kBoard.size();
            const size_t digits = log.find_first_of(" \n", from) - from;
            EXPECT_TRUE(kavril::Word::FromHex(log.substr(from, digits), &board)) << log;
            return board;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Reached after 2000 tries of at least 5 ms each, about 10 seconds. The empty word returned
    // only lets the caller go on; the test has already failed.
    ADD_FAILURE() << "no change in the log: " << server.Said();
    return kavril::Word();
}

kavril::Word FromHex(const std::string& digits) {
    kavril::Word word;
    EXPECT_TRUE(kavril::Word::FromHex(digits, &word)) << digits;
    return word;
}

void PrintTo(const Restart& row, std::ostream* out) {
    *out << row.what;
}

class WidePortRestart : public testing::TestWithParam<Restart> {};

TEST_P(WidePortRestart, FindsItsWordInTheFile) {
    const Restart& row = GetParam();
    const std::string file = NewFolder() + "/state.json";
    const std::string json = "Content-Type: application/json\r\n";
    {
        // The scope ends the first server before the next one is started, so the file is the only
        // thing handed from one to the other.
        ServerProcess first({"--port", row.before, "--state", file, "--no-socket"});
        const raw_http::Reply reply = raw_http::Request(first.Port(), "PUT", "/api/ports/COM1",
                                                        json, "{\"hex\": \"" + row.hex + "\"}");
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(LastBoard(first), FromHex(row.hex));
        std::chrono::milliseconds took;
        EXPECT_EQ(first.Stop(SIGTERM, std::chrono::seconds(10), &took), 0);
    }
    kavril::SavedPorts saved;
    std::string error;
    // Read with the library and not as plain JSON, because the entry may be in the number form or
    // the hexadecimal one, depending on the word.
    ASSERT_TRUE(kavril::ReadState(file, &saved, &error)) << error;
    EXPECT_EQ(saved["COM1"].word, FromHex(row.hex)) << ReadAll(file);

    ServerProcess next({"--port", row.after, "--state", file, "--no-socket"});
    const nlohmann::json status =
        nlohmann::json::parse(raw_http::Request(next.Port(), "GET", "/api/ports/COM1").body);
    // In the row for the narrower port both sides are null. The field is there but says that
    // nothing is known, and transmitted is then false.
    EXPECT_EQ(status["hex"], row.shown);
    EXPECT_EQ(status["transmitted"], !row.shown.is_null());
    const raw_http::Reply reply =
        raw_http::Request(next.Port(), "PUT", "/api/ports/COM1", json, R"({"set": [0]})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["hex"], row.setQ1);
    // The answer was checked above; this checks that the bits which reached the board are the
    // same, including the upper ones that the request did not name.
    EXPECT_EQ(LastBoard(next), FromHex(row.setQ1));
}

INSTANTIATE_TEST_SUITE_P(Table, WidePortRestart, testing::ValuesIn(kRestarts),
                         [](const testing::TestParamInfo<Restart>& info) {
                             return std::string(info.param.what);
                         });

// The tool shares the file: recording its own port, it keeps a server's wide word as it was.
TEST(StateWriter, WideWordStaysThroughTheToolRecordingAnotherPort) {
    const std::string folder = NewFolder();
    ASSERT_EQ(mkdir((folder + "/kavril").c_str(), 0700), 0);
    const std::string file = folder + "/kavril/state.json";  // the tool's own
    const std::vector<std::string> serve = {"--port", "COM1:64", "--state", file, "--no-socket"};
    {
        // Its destructor ends it with SIGKILL, so it gets no chance to save on the way out: the
        // word must have been in the file by the time of the 200.
        ServerProcess first(serve);
        ASSERT_EQ(raw_http::Request(first.Port(), "PUT", "/api/ports/COM1",
                                    "Content-Type: application/json\r\n",
                                    R"({"hex": "8000000000000A50"})")
                      .status,
                  200);
    }
    // XDG_STATE_HOME leads the tool to folder/kavril/state.json, the very file the server was
    // given. KAVRIL_SIM has to be a string literal, as it is joined to the ones around it.
    const std::string tool = "XDG_STATE_HOME=" + folder + " XDG_RUNTIME_DIR=" + folder +
                             " XDG_CONFIG_HOME=/nonexistent " KAVRIL_SIM " -p COM4 0x07 >/dev/null";
    ASSERT_EQ(system(tool.c_str()), 0);
    kavril::SavedPorts saved;
    std::string error;
    ASSERT_TRUE(kavril::ReadState(file, &saved, &error)) << error;
    EXPECT_EQ(saved["COM4"].word, kavril::Word(7));
    // The tool wrote the whole file again to record COM4, so it has to understand the hexadecimal
    // form and keep it: cut to 32 bits, this word would be 00000A50.
    EXPECT_EQ(saved["COM1"].word, kavril::Word(UINT64_C(0x8000000000000A50))) << ReadAll(file);

    ServerProcess next(serve);
    const std::string shown = raw_http::Request(next.Port(), "GET", "/api/ports/COM1").body;
    EXPECT_NE(shown.find(R"("hex":"8000000000000A50")"), std::string::npos) << shown;
}

uint32_t SavedWord(const std::string& file) {
    // With exceptions turned off, a broken file gives a discarded value, which is reported as a
    // failure with the file's text. UINT32_MAX stands for it because no round writes that word.
    nlohmann::json json = nlohmann::json::parse(ReadAll(file), nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << ReadAll(file);
    if (json.is_discarded()) return UINT32_MAX;
    return json["ports"]["COM1"]["word"].get<uint32_t>();
}

// Each round kills the server while a change is on its way (before or after its answer) and
// starts the next one on what it left.
TEST(StateWriter, ServerKilledMidRunLeavesTheOldWordOrTheNewOne) {
    const std::string file = NewFolder() + "/state.json";
    uint32_t old = 0;
    {
        // Puts a first word in the file, so that round 1 already has an old value to compare with.
        ServerProcess first({"--port", "COM1", "--state", file});
        ASSERT_EQ(raw_http::Request(first.Port(), "PUT", "/api/ports/COM1",
                                    "Content-Type: application/json\r\n", R"({"word": 0})")
                      .status,
                  200);
    }
    for (uint32_t round = 1; round <= 24; ++round) {
        ServerProcess server({"--port", "COM1", "--state", file});
        const std::string shown = raw_http::Request(server.Port(), "GET", "/api/ports/COM1").body;
        // The closing brace is part of the text so that a shorter number cannot match the start of
        // a longer one, as 10 would match 100. It relies on the word being the last field of the
        // answer.
        EXPECT_NE(shown.find("\"word\":" + std::to_string(old) + "}"), std::string::npos) << shown;

        // Runs from 10 to 240 over the 24 rounds and so never repeats: the new word always differs
        // from the old one, and the file tells which of the two it holds.
        const uint32_t word = round * 10 % 256;
        const std::string body = "{\"word\": " + std::to_string(word) + "}";
        const std::string head =
            "PUT /api/ports/COM1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
        // Every third round waits for the answer; the others send one or two requests, as round %
        // 3 says, and do not wait.
        const bool answered = round % 3 == 0;
        if (answered) {
            ASSERT_EQ(raw_http::Send(server.Port(), head + "Connection: close\r\n", body).status,
                      200);
        } else {
            // Killed as soon as the request is out, or a few changes later.
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(server.Port()));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            const std::string request = head + "\r\n" + body;
            // The second request is the same as the first, so even with two on the way the file
            // can hold only the old word or this one.
            for (uint32_t i = 0; i < round % 3; ++i) {
                ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(request.size()));
            }
            // Killed before the socket is closed, so the server cannot see the client leave first
            // and drop the request on that account.
            server.Kill();
            close(fd);
        }
        server.Kill();
        uint32_t saved = SavedWord(file);
        if (answered) {
            // Stricter than in the other rounds: once a change has been answered, the old word is
            // no longer acceptable, even after a SIGKILL.
            EXPECT_EQ(saved, word) << "round " << round;
        } else {
            EXPECT_TRUE(saved == old || saved == word) << "round " << round << ": " << saved;
        }
        // What the file holds and not what was sent: a change lost to the kill is no fault, and
        // the next server must show the word that was really saved.
        old = saved;
    }
    // What the kills left beside the file is gone once a server starts on it again.
    ServerProcess last({"--port", "COM1", "--state", file});
    // A port above 0 means the server got as far as listening, so its start on the file is
    // complete before the folder is listed.
    EXPECT_GT(last.Port(), 0);
    const std::string folder = file.substr(0, file.find_last_of('/'));
    EXPECT_TRUE(FolderHolds(folder, "state.json state.json.lock"));
}

}  // namespace
