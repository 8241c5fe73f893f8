// The changes as Server-Sent Events: every call's outcome is published once and every stream
// reads it in order. The last messages are kept in a ring, so a slow stream costs no memory;
// one that fell behind the ring is told to start again from a snapshot. A listener hears of
// every message and of the close, so streams on an event loop need not wait in Read.
#pragma once
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace serve {

class EventHub {
public:
    enum class Next { kMessage, kIdle, kBehind, kClosed };

    explicit EventHub(size_t keep = 256, int maxStreams = 32) : keep_(keep), max_(maxStreams) {}

    // Set before anything is published; called after each Publish and the Close, on their
    // thread.
    void SetListener(std::function<void()> changed) { listener_ = std::move(changed); }

    void Publish(std::string message);
    // A new stream reads from the next message on; false when there are too many or the hub
    // is closed.
    bool Open(uint64_t* cursor);
    void Leave();
    // Waits up to `wait` for the message after *cursor.
    Next Read(uint64_t* cursor, std::string* message, std::chrono::milliseconds wait);
    // Ends every stream: once a stream has read what was published, Read answers kClosed.
    void Close();
    int Streams() const;

private:
    const size_t keep_;
    const int max_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> ring_;  // messages first_ .. first_ + size - 1
    uint64_t first_ = 1;
    int streams_ = 0;
    bool closed_ = false;
    std::function<void()> listener_;
};

}  // namespace serve
