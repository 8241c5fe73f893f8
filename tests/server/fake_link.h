// A link whose ports the test drives: calls can be held until the test lets them go, or take a
// set time; a port can be pulled out and plugged back in; every word sent is remembered (in
// decimal, "A=165"), and how many calls were under way at once, on all ports and on any one.
// Word 99 is refused with the port still open.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port_link.h"

namespace server_test {

class FakeLink : public serve::PortLinks {
public:
    enum class Mode { kAtOnce, kHeld, kSlow };

    explicit FakeLink(Mode mode = Mode::kAtOnce,
                      std::chrono::milliseconds slow = std::chrono::milliseconds(0))
        : mode_(mode), slow_(slow) {}

    bool Prepare(const std::vector<config::Port>& ports, std::string*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ports_.clear();
        for (size_t i = 0; i < ports.size(); ++i) {
            auto port = std::make_unique<FakePort>(*this, ports[i].name);
            port->plugged = i >= absentAtStart_.size() || !absentAtStart_[i];
            port->open = port->plugged;
            if (i < refusals_.size()) port->refusal = refusals_[i];
            ports_.push_back(std::move(port));
        }
        return true;
    }
    serve::PortLink& Port(size_t index) override { return *ports_.at(index); }

    // Before Prepare: port `index` is not there when the server starts.
    void AbsentAtStart(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (absentAtStart_.size() <= index) absentAtStart_.resize(index + 1, false);
        absentAtStart_[index] = true;
    }
    // Before Prepare: port `index` is refused at every open for `reason` (a kavril_failure_reason).
    void RefusedAtStart(size_t index, int reason) {
        AbsentAtStart(index);
        std::lock_guard<std::mutex> lock(mutex_);
        if (refusals_.size() <= index) refusals_.resize(index + 1, 0);
        refusals_[index] = reason;
    }
    // The adapter is pulled out: the next call on it finds it gone, and it cannot be opened.
    void Pull(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        ports_.at(index)->plugged = false;
    }
    void PlugIn(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        ports_.at(index)->plugged = true;
    }

    // Until `calls` calls have begun and one is under way; false after 5 s.
    bool WaitInside(size_t calls) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return sent_.size() >= calls && inside_ > 0; });
    }
    void Release(int calls) {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ += calls;
        changed_.notify_all();
    }
    int MostInside() {
        std::lock_guard<std::mutex> lock(mutex_);
        return mostInside_;
    }
    int MostInsideOnePort() {
        std::lock_guard<std::mutex> lock(mutex_);
        return mostOnOnePort_;
    }
    int Reopens() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reopens_;
    }
    int Reopens(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        return ports_.at(index)->reopens;
    }
    std::vector<std::string> Sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    struct FakePort : serve::PortLink {
        FakePort(FakeLink& link, std::string name) : link(link), name(std::move(name)) {}
        serve::CallResult Send(const kavril::Word& word, int bits) override {
            return link.Send(*this, word, bits);
        }
        bool Reopen() override {
            std::lock_guard<std::mutex> lock(link.mutex_);
            ++link.reopens_;
            ++reopens;
            open = open || plugged;
            return open;
        }
        bool IsOpen() const override {
            std::lock_guard<std::mutex> lock(link.mutex_);
            return open;
        }
        int OpenRefusal() const override {
            std::lock_guard<std::mutex> lock(link.mutex_);
            return open ? 0 : refusal;
        }
        // A pulled port fails its next call; it is not hung up for the idle check to see
        // (the simulated boards' Unplug is).
        bool StillThere() override {
            std::lock_guard<std::mutex> lock(link.mutex_);
            return open;
        }
        void Close() override {
            std::lock_guard<std::mutex> lock(link.mutex_);
            open = false;
        }

        FakeLink& link;
        const std::string name;
        bool plugged = true;
        int refusal = 0;
        int reopens = 0;
        bool open = true;
        int inside = 0;
    };

    serve::CallResult Send(FakePort& port, const kavril::Word& word, int bits) {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::string shown = bits <= 64 ? std::to_string(word.Low64()) : word.Hex(bits);
        if (!port.open && !port.plugged) {
            return {"zarn: " + port.name + " not available.",
                    false,
                    "no such serial device",
                    "plug it in",
                    "",
                    false};
        }
        port.open = true;
        if (!port.plugged) {
            port.open = false;
            return {"zarn: data transmitted " + word.Hex(bits, 2),
                    false,
                    "went away during the call",
                    "plug it in",
                    "",
                    false};
        }
        if (++inside_ > mostInside_) mostInside_ = inside_;
        if (++port.inside > mostOnOnePort_) mostOnOnePort_ = port.inside;
        sent_.push_back(port.name + "=" + shown);
        changed_.notify_all();
        if (mode_ == Mode::kHeld) {
            changed_.wait(lock, [&] { return released_ > 0; });
            --released_;
        } else if (mode_ == Mode::kSlow) {
            lock.unlock();
            std::this_thread::sleep_for(slow_);
            lock.lock();
        }
        --port.inside;
        --inside_;
        const bool refused = word == kavril::Word(99);
        return {"report " + shown, !refused, refused ? "refused" : "", "", "", true};
    }

    const Mode mode_;
    const std::chrono::milliseconds slow_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<FakePort>> ports_;
    std::vector<bool> absentAtStart_;
    std::vector<int> refusals_;
    std::vector<std::string> sent_;
    int inside_ = 0;
    int mostInside_ = 0;
    int mostOnOnePort_ = 0;
    int released_ = 0;
    int reopens_ = 0;
};

}  // namespace server_test
