// A pty in the private /dev with a line supervisor on it, and the programs to run there.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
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
        // Opened before anyone can set TIOCEXCL, so it can always be looked at.
        slave_ = open(pty_.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(slave_, 0) << strerror(errno);
        Supervise(1);
    }

    void TearDown() override {
        if (slave_ >= 0) close(slave_);
    }

    // Whether the pty is in TIOCEXCL mode now.
    bool PtyExclusive() const {
        int exclusive = 0;
        EXPECT_EQ(ioctl(slave_, TIOCGEXCL, &exclusive), 0) << strerror(errno);
        return exclusive != 0;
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
    int slave_ = -1;
    std::unique_ptr<native::LineSupervisor> supervisor_;
};

const uid_t kNobodyId = 65534;

// A second user exists for us only as real root; in a user namespace only root is mapped.
inline bool CanBecomeNobody() {
    if (geteuid() != 0) return false;
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside, outside, count;
    while (map >> inside >> outside >> count) {
        if (inside <= kNobodyId && kNobodyId - inside < count && outside == inside) return true;
    }
    return false;
}

inline native::RunOptions AsNobody(native::RunOptions options = native::RunOptions()) {
    options.otherUser = true;
    options.uid = kNobodyId;
    options.gid = kNobodyId;
    options.env.push_back("HOME=/nonexistent");  // nobody's, not root's
    return options;
}

// Messages are for people: compare them without regard to case.
inline bool Mentions(const std::string& text, const std::string& words) {
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return s;
    };
    return lower(text).find(lower(words)) != std::string::npos;
}
