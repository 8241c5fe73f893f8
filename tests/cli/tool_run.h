// Runs of the tool in this process, against the simulated library, with a config and a state
// file of the test's own: what kavril-sim would do, with the board's record at hand.
#pragma once
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "options.h"
#include "outputs_run.h"
#include "sim_board.h"
#include "values_run.h"

class ToolRun : public ::testing::Test {
protected:
    // `config`'s "{folder}" becomes the test's own folder; no server listens there.
    void Start(const std::string& config) {
        mkdir(KAVRIL_SEND_WORK, 0700);
        std::string pattern = std::string(KAVRIL_SEND_WORK) + "/run.XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        folder_ = pattern;
        // The tool's own state file, never the user's.
        setenv("XDG_STATE_HOME", folder_.c_str(), 1);
        std::string text = config;
        const size_t at = text.find("{folder}");
        if (at != std::string::npos) text.replace(at, 8, folder_);
        config::Error error;
        ASSERT_TRUE(config::Parse(text, "test.toml", &settings_, &error)) << config::Text(error);
        sim::Reset();
    }

    void TearDown() override {
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    // One run of the tool with `args` after -p `port`: its exit status, what it printed in
    // *out and what it said on standard error in *err (when given).
    int Run(const std::string& port, std::vector<std::string> args, const std::string& input,
            std::string* out, std::string* err = nullptr) {
        args.insert(args.begin(), {"-p", port});
        const cli::Parsed parsed = cli::ParseArgs(args);
        EXPECT_TRUE(parsed.action == cli::Action::kSend || parsed.action == cli::Action::kOutputs)
            << parsed.error;
        std::string in = input;
        FILE* inFile = fmemopen(&in[0], in.size() + 1, "r");
        char* printed = nullptr;
        size_t size = 0;
        FILE* outFile = open_memstream(&printed, &size);
        fflush(stderr);
        FILE* errFile = tmpfile();
        const int kept = dup(fileno(stderr));
        dup2(fileno(errFile), fileno(stderr));
        const int status = parsed.action == cli::Action::kOutputs
                               ? outputs_run::Run(parsed.options, settings_, outFile)
                               : values_run::Run(parsed.options, settings_, inFile, outFile);
        fflush(stderr);
        dup2(kept, fileno(stderr));
        close(kept);
        std::string said;
        rewind(errFile);
        char chunk[512];
        for (size_t got; (got = fread(chunk, 1, sizeof chunk, errFile)) > 0;) said.append(chunk, got);
        fclose(errFile);
        fclose(outFile);
        fclose(inFile);
        *out = printed;
        free(printed);
        if (err != nullptr) *err = said;
        return status;
    }

    std::string folder_;
    config::Config settings_;
};
