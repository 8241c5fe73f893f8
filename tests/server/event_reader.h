// A client of GET /api/events on a thread of its own, keeping the latest event of each port and,
// unless told not to (a long run), every event in the order read.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <httplib.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace server_test {

class EventReader {
public:
    using Ports = std::map<std::string, nlohmann::json>;  // the latest event of each port

    explicit EventReader(int port, const std::string& token = "", bool keepAll = true)
        : client_("127.0.0.1", port), keepAll_(keepAll) {
        client_.set_read_timeout(60);  // longer than the server's keep-alive comments
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        thread_ = std::thread([this, headers] {
            auto result = client_.Get("/api/events", headers, [this](const char* data, size_t n) {
                Feed(std::string(data, n));
                return !stopping_;
            });
            std::lock_guard<std::mutex> lock(mutex_);
            status_ = result ? result->status : 0;
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~EventReader() {
        stopping_ = true;
        client_.stop();
        thread_.join();
    }

    // Waits until `done` holds (a minute at most: a hang guard).
    bool WaitFor(const std::function<bool(const Ports&)>& done) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return done(ports_); });
    }
    bool WaitEnded() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_; });
    }
    std::vector<nlohmann::json> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    int Status() {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_;
    }

private:
    void Feed(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        buffer_ += text;
        for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
            const std::string block = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            size_t data = block.find("data: ");
            if (data == std::string::npos) continue;  // a keep-alive comment
            nlohmann::json event = nlohmann::json::parse(block.substr(data + 6));
            if (keepAll_) events_.push_back(event);
            nlohmann::json& latest = ports_[event["name"]];
            if (latest.is_null() || latest["changes"] <= event["changes"]) latest = event;
        }
        changed_.notify_all();
    }

    httplib::Client client_;
    const bool keepAll_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string buffer_;
    Ports ports_;
    std::vector<nlohmann::json> events_;
    bool ended_ = false;
    int status_ = -1;
};

}  // namespace server_test
