// A pty in the private /dev with a line supervisor on it, and the programs to run there.
#pragma once
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "line_supervisor.h"

class SupervisedPty : public ::testing::Test {
protected:
    void SetUp() override {
        // Only tools/private-dev hides the machine's own serial ports.
        ASSERT_NE(access("/dev/ttyS0", F_OK), 0) << "run these tests through tools/private-dev";
        pty_ = native::OpenPty();
        ASSERT_FALSE(pty_.path.empty()) << "no pty: " << strerror(errno);
        Supervise(1);
    }

    // A new session: lines low, `registers` dark registers.
    void Supervise(int registers) {
        supervisor_ = std::make_unique<native::LineSupervisor>();
        ASSERT_EQ(supervisor_->AddPort(pty_.path, registers), 0) << strerror(errno);
    }

    native::RunResult Kavril(const std::vector<std::string>& args,
                             const native::RunOptions& options = native::RunOptions()) {
        std::vector<std::string> argv = {KAVRIL_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        return supervisor_->Run(argv, options);
    }

    // kavril -p PTY -n BITS 0xVALUE
    native::RunResult Send(uint32_t value, int bits = 8,
                           const native::RunOptions& options = native::RunOptions()) {
        return Kavril({"-p", pty_.path, "-n", std::to_string(bits), Hex(value)}, options);
    }

    static std::string Hex(uint32_t value) {
        char text[16];
        snprintf(text, sizeof text, "0x%X", value);
        return text;
    }

    static std::string Transmitted(const char* word) {
        return std::string("zarn: data transmitted ") + word + "\n";
    }

    native::Pty pty_;
    std::unique_ptr<native::LineSupervisor> supervisor_;
};

// Messages are for people: compare them without regard to case.
inline bool Mentions(const std::string& text, const std::string& words) {
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return s;
    };
    return lower(text).find(lower(words)) != std::string::npos;
}
