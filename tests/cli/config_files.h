// Config files of a test's own, in a folder of its own, removed after it.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Each test gets a fresh folder from mkdtemp in SetUp; Write puts files into it and records every
// path, and TearDown unlinks those paths first, because rmdir removes only an empty folder. Tests
// therefore create their files through Write.
class ConfigFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kavril-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        for (const std::string& file : written_) unlink(file.c_str());
        rmdir(folder_.c_str());
    }
    std::string Write(const std::string& name, const std::string& text) {
        std::string path = folder_ + "/" + name;
        std::ofstream(path) << text;
        written_.push_back(path);
        return path;
    }
    std::string folder_;
    std::vector<std::string> written_;
};
