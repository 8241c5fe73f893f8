// One state file for the server and the tool: whoever writes takes the lock, reads the file
// again and changes only its own ports, so neither loses what the other wrote meanwhile.
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "state_writer.h"
#include "state_file.h"

namespace {

using server_test::NewFolder;
using server_test::ReadAll;
using server_test::WriteFile;

// What the tool does for one change: under the lock, the file read again and one port changed.
void ChangeAsTheToolDoes(const std::string& file, const std::string& device, uint32_t word) {
    // Taken before the read and kept through the replace, so no other writer that takes the lock
    // can change the file between the two.
    kavril::StateLock lock;
    std::string error;
    ASSERT_TRUE(lock.Take(file, 0644, 1000, &error)) << error;
    kavril::SavedPorts ports;
    ASSERT_TRUE(kavril::ReadState(file, &ports, &error)) << error;
    ports[device] = {word, "zarn: data transmitted", "t"};
    // The whole file is rendered again from what was just read, so the other ports go back in with
    // the one changed.
    ASSERT_TRUE(kavril::ReplaceState(file, kavril::RenderState(ports), 0644, &error)) << error;
}

uint32_t WordIn(const std::string& file, const std::string& device) {
    // Reads the raw JSON rather than going through StateWriter, so it checks the file and not a
    // copy in memory. A port that is absent yields null, and get throws on that, which fails the
    // test.
    return nlohmann::json::parse(ReadAll(file))["ports"][device]["word"].get<uint32_t>();
}

TEST(SharedStateFile, ServerKeepsWhatAnotherWriterChangedMeanwhile) {
    const std::string file = NewFolder() + "/state.json";
    serve::StateWriter server(file);
    std::string error;
    ASSERT_TRUE(server.Load(&error)) << error;
    ASSERT_TRUE(server.Save("COM1", {1, "", ""}, &error)) << error;
    ChangeAsTheToolDoes(file, "COM4", 7);
    // COM4 reached the file after this writer's first save, so a save built only on what the
    // writer remembered would drop it.
    ASSERT_TRUE(server.Save("COM1", {2, "", ""}, &error)) << error;
    EXPECT_EQ(WordIn(file, "COM1"), 2u);
    EXPECT_EQ(WordIn(file, "COM4"), 7u);
    // A port the server only read at start, and never changed, is the other writer's too.
    ChangeAsTheToolDoes(file, "COM4", 8);
    ASSERT_TRUE(server.Write(&error)) << error;
    EXPECT_EQ(WordIn(file, "COM4"), 8u);
}

TEST(SharedStateFile, ServerWritingThroughItsWriterThreadKeepsTheOthersToo) {
    const std::string file = NewFolder() + "/state.json";
    WriteFile(file, R"({"ports": {"COM4": {"word": 3}}})");
    // The server handles COM1 only; COM4 is known to it just from the file, where the tool then
    // turns 3 into 9.
    server_test::RunningServer server({"--port", "COM1", "--state", file});
    ASSERT_TRUE(server.Started());
    ChangeAsTheToolDoes(file, "COM4", 9);
    ASSERT_EQ(server.Put("/api/ports/COM1", R"({"word": 5})").status, 200);
    EXPECT_EQ(WordIn(file, "COM1"), 5u);
    EXPECT_EQ(WordIn(file, "COM4"), 9u);
}

TEST(SharedStateFile, WriterWaitsWhileAnotherHoldsTheLock) {
    const std::string file = NewFolder() + "/state.json";
    serve::StateWriter server(file);
    std::string error;
    ASSERT_TRUE(server.Load(&error)) << error;
    kavril::StateLock held;
    ASSERT_TRUE(held.Take(file, 0644, 1000, &error)) << error;
    // The thread uses `held` by reference, so it has to be joined before the test returns.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        held.Release();
    });
    const auto start = std::chrono::steady_clock::now();
    // An expectation and not an assertion: an assertion would return here with the thread still
    // joinable, and its destructor would end the whole process.
    EXPECT_TRUE(server.Save("COM1", {4, "", ""}, &error)) << error;
    const auto took = std::chrono::steady_clock::now() - start;
    release.join();
    // The thread's sleep may begin a little before `start` is read, so the bound is 150 ms and not
    // the full 200.
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_EQ(WordIn(file, "COM1"), 4u);
}

TEST(SharedStateFile, LockHeldTooLongIsAFailureThatSaysWhere) {
    const std::string file = NewFolder() + "/state.json";
    kavril::StateLock first, second;
    std::string error;
    ASSERT_TRUE(first.Take(file, 0644, 1000, &error)) << error;
    EXPECT_FALSE(second.Take(file, 0644, 50, &error));
    EXPECT_NE(
        error.find("the state file's lock '" + file + ".lock' stayed held by another program"),
        std::string::npos)
        << error;
    // The same lock object that just failed succeeds after the release, so a failed Take leaves it
    // usable.
    first.Release();
    EXPECT_TRUE(second.Take(file, 0644, 50, &error)) << error;
}

TEST(SharedStateFile, ToolsFileIsUnderXdgStateHomeOrTheHomesLocalState) {
    const char* state = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    // Copied at once, since the setenv and unsetenv calls below may invalidate the pointers getenv
    // returned.
    const std::string savedState = state ? state : "", savedHome = home ? home : "";
    setenv("XDG_STATE_HOME", "/somewhere", 1);
    EXPECT_EQ(kavril::ToolStatePath(), "/somewhere/kavril/state.json");
    unsetenv("XDG_STATE_HOME");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(kavril::ToolStatePath(), "/home/someone/.local/state/kavril/state.json");
    if (state) setenv("XDG_STATE_HOME", savedState.c_str(), 1);
    if (home) setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
