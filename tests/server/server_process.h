// kavril-sim serve as a process of its own, for what only a process shows: its peak memory, a
// kill -9, a signal. Started with --listen 127.0.0.1:0 and the given arguments; what it says on
// standard error is kept.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace server_test {

class ServerProcess {
public:
    explicit ServerProcess(const std::vector<std::string>& args) {
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<std::string> all = {KAVRIL_SIM, "serve", "--listen", "127.0.0.1:0"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, KAVRIL_SIM, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            char c;
            while (read(fd, &c, 1) == 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                said_ += c;
                changed_.notify_all();
            }
            close(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
        // "kavril serve: listening on http://127.0.0.1:PORT/ ...", maybe after other lines
        // (the temporary files it removed at start).
        static const char kListening[] = "listening on http://127.0.0.1:";
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            size_t at = said_.find(kListening);
            return ended_ || (at != std::string::npos && said_.find('\n', at) != std::string::npos);
        });
        size_t at = said_.find(kListening);
        if (at != std::string::npos) at += sizeof kListening - 1 - 10;
        port_ = at == std::string::npos ? 0 : atoi(said_.c_str() + at + 10);
        EXPECT_GT(port_, 0) << said_;
    }
    ~ServerProcess() {
        Kill();
        reader_.join();
    }

    int Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    std::string Said() {
        std::lock_guard<std::mutex> lock(mutex_);
        return said_;
    }

    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Sends `signal` and waits up to `wait` for the exit: its exit status, or -1 when it did
    // not end by itself in time. `took` says how long it took.
    int Stop(int signal, std::chrono::milliseconds wait, std::chrono::milliseconds* took) {
        const auto start = std::chrono::steady_clock::now();
        kill(pid_, signal);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() - start > wait) {
                Kill();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Its peak resident memory (VmHWM) and what it holds now (VmRSS), in KiB.
    size_t PeakKiB() const { return Status("VmHWM:"); }
    size_t ResidentKiB() const { return Status("VmRSS:"); }
    // The peak counts from now on.
    void ResetPeak() const {
        std::ofstream(("/proc/" + std::to_string(pid_) + "/clear_refs").c_str()) << "5";
    }

private:
    size_t Status(const char* field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, strlen(field), field) == 0) {
                return strtoul(line.c_str() + strlen(field), nullptr, 10);
            }
        }
        return 0;
    }

    pid_t pid_ = -1;
    int port_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string said_;
    bool ended_ = false;
};

}  // namespace server_test
