/*
 * Hands published messages to many readers, each with its own cursor into a numbered ring under
 * one mutex. Open places a cursor after the newest message, Read moves it on, and Leave must
 * follow each successful Open to free its slot.
 */
#include "events.h"

namespace serve {

void EventHub::Publish(std::string message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ring_.push_back(std::move(message));
        if (ring_.size() > keep_) {
            ring_.pop_front();
            ++first_;
        }
    }
    changed_.notify_all();
    // Called without the lock, so the listener may itself use the hub.
    if (listener_) listener_();
}

bool EventHub::Open(uint64_t* cursor) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || streams_ >= max_) return false;
    ++streams_;
    *cursor = first_ + ring_.size();
    return true;
}

void EventHub::Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    --streams_;
}

EventHub::Next EventHub::Read(uint64_t* cursor, std::string* message,
                              std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [&] { return closed_ || *cursor < first_ + ring_.size(); };
    if (!changed_.wait_for(lock, wait, ready)) return Next::kIdle;
    // With 256 kept and 300 published, the ring holds 45 to 300: cursor 40 has missed messages and
    // jumps to 301, so the caller must take a snapshot to make up for them.
    if (*cursor < first_) {
        *cursor = first_ + ring_.size();
        return Next::kBehind;
    }
    // What was published before the hub closed is still delivered.
    if (*cursor == first_ + ring_.size()) return Next::kClosed;
    *message = ring_[*cursor - first_];
    ++*cursor;
    return Next::kMessage;
}

void EventHub::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    if (listener_) listener_();
}

int EventHub::Streams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_;
}

}  // namespace serve
