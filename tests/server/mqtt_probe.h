// The other client on the broker, as a hub would be: it subscribes, keeps every message it
// was handed in order (retained ones marked), and publishes commands with QoS 1, waiting for
// the broker's acknowledgement.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <sys/socket.h>

#include "mqtt_broker.h"

namespace mqtt_test {

// Connects a mosquitto client to the test broker and records what arrives, so a test can wait for
// messages or look back at them. The library's network thread enters through callbacks that update
// lists or a flag under one mutex and wake the waiters. The test's thread sleeps on the same
// condition variable until its own predicate holds or its time runs out. Subscribing and
// publishing use that path too, waiting for their message id to appear among the acknowledged
// ones.
struct Received {
    std::string topic;
    std::string payload;
    // The broker sets this on a stored message sent because of a new subscription; one forwarded
    // live arrives without it, even if it was published with retain.
    bool retained = false;
};

// What the broker publishes for a probe that goes without a word: retained, at QoS 1.
struct Will {
    std::string topic;
    std::string payload;
};

class Probe {
public:
    explicit Probe(const Broker& broker, const std::string& id = "probe",
                   const std::optional<Will>& will = std::nullopt, int keepAlive = 30) {
        mosquitto_lib_init();
        client_ = mosquitto_new(id.c_str(), true, this);
        mosquitto_username_pw_set(client_, kUser, kPassword);
        if (will) {
            mosquitto_will_set(client_, will->topic.c_str(), static_cast<int>(will->payload.size()),
                               will->payload.data(), 1, true);
        }
        mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int code) {
            static_cast<Probe*>(self)->Connected(code);
        });
        mosquitto_message_callback_set(client_, [](mosquitto*, void* self,
                                                   const mosquitto_message* message) {
            static_cast<Probe*>(self)->Got(message);
        });
        mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int mid) {
            static_cast<Probe*>(self)->Acknowledged(mid);
        });
        mosquitto_subscribe_callback_set(
            client_, [](mosquitto*, void* self, int mid, int, const int*) {
                static_cast<Probe*>(self)->Acknowledged(mid);
            });
        EXPECT_EQ(mosquitto_connect(client_, "127.0.0.1", broker.Port(), keepAlive),
                  MOSQ_ERR_SUCCESS);
        mosquitto_loop_start(client_);
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(5), [&] { return connected_; }))
            << "the probe could not connect to the broker";
    }
    ~Probe() {
        if (!hung_) {
            mosquitto_disconnect(client_);
            mosquitto_loop_stop(client_, false);
        }
        mosquitto_destroy(client_);
    }

    // Ends the connection without a DISCONNECT, as a process that dies: the broker sends the
    // will at once.
    void Drop() {
        hung_ = true;
        mosquitto_loop_stop(client_, true);
        shutdown(mosquitto_socket(client_), SHUT_RDWR);
    }

    // Returns once the broker has granted it, so nothing published later is missed.
    void Subscribe(const std::string& filter) {
        int mid = 0;
        ASSERT_EQ(mosquitto_subscribe(client_, &mid, filter.c_str(), 1), MOSQ_ERR_SUCCESS);
        WaitAcknowledged(mid);
    }
    // Returns once the broker has acknowledged it (QoS 1).
    void Publish(const std::string& topic, const std::string& payload, bool retain = false) {
        int mid = 0;
        ASSERT_EQ(mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                    payload.data(), 1, retain),
                  MOSQ_ERR_SUCCESS);
        WaitAcknowledged(mid);
    }

    // Waits for a message that `match` accepts among those not yet taken by an earlier Await.
    std::optional<Received> Await(const std::function<bool(const Received&)>& match,
                                  std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Received> found;
        // A match also passes over everything before it: with A, B, C stored, awaiting B sets
        // taken_ to 2, and a later Await for A won't find it. A timeout leaves taken_ alone.
        // `match` runs with the mutex held, so it must not call this probe's locking methods.
        changed_.wait_for(lock, wait, [&] {
            for (size_t i = taken_; i < messages_.size(); ++i) {
                if (match(messages_[i])) {
                    found = messages_[i];
                    taken_ = i + 1;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::optional<Received> Await(const std::string& topic, const std::string& payload,
                                  std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        return Await([&](const Received& m) { return m.topic == topic && m.payload == payload; },
                     wait);
    }
    // Waits until the last payload on `topic` is `payload`, in whatever order it came.
    bool AwaitLast(const std::string& topic, const std::string& payload,
                   std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, wait, [&] {
            // Counts down without wrapping the unsigned index: size 3 visits 2, 1, 0, and size 0
            // visits nothing. Only the newest message on the topic decides, whether or not Await
            // has passed it.
            for (size_t i = messages_.size(); i-- > 0;) {
                if (messages_[i].topic == topic) return messages_[i].payload == payload;
            }
            return false;
        });
    }
    // The last payload on `topic` so far.
    std::optional<std::string> Last(const std::string& topic) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = messages_.size(); i-- > 0;) {
            if (messages_[i].topic == topic) return messages_[i].payload;
        }
        return std::nullopt;
    }
    std::vector<Received> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    size_t Count(const std::string& topic) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t count = 0;
        for (const Received& message : messages_) count += message.topic == topic;
        return count;
    }
    // Waits until `count` messages are in, in all.
    bool AwaitCount(size_t count, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counts from the probe's start, including retained messages and those Await has already
        // taken.
        return changed_.wait_for(lock, wait, [&] { return messages_.size() >= count; });
    }

private:
    void Connected(int code) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A refused login gives a nonzero code, so the flag stays false and the constructor's wait
        // runs out.
        connected_ = code == 0;
        changed_.notify_all();
    }
    void Got(const mosquitto_message* message) {
        std::lock_guard<std::mutex> lock(mutex_);
        // An empty payload can come as a null pointer, which std::string must not be given. Topic
        // and bytes are copied because the library frees the message after the callback.
        const char* bytes = static_cast<const char*>(message->payload);
        messages_.push_back({message->topic,
                             std::string(bytes == nullptr ? "" : bytes, message->payloadlen),
                             message->retain});
        changed_.notify_all();
    }
    void Acknowledged(int mid) {
        std::lock_guard<std::mutex> lock(mutex_);
        acknowledged_.push_back(mid);
        changed_.notify_all();
    }
    void WaitAcknowledged(int mid) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The acknowledgement may arrive before this wait begins; the predicate is checked before
        // sleeping, so an id already listed returns at once.
        bool done = changed_.wait_for(lock, std::chrono::seconds(5), [&] {
            for (int got : acknowledged_) {
                if (got == mid) return true;
            }
            return false;
        });
        ASSERT_TRUE(done) << "the broker did not acknowledge message " << mid;
    }

    mosquitto* client_ = nullptr;
    bool hung_ = false;
    // Guards the fields below that both threads touch: connected_, messages_, taken_ and
    // acknowledged_.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    std::vector<Received> messages_;
    // Index of the first message Await may still return; messages_ only grows, so it stays within
    // range.
    size_t taken_ = 0;
    std::vector<int> acknowledged_;
};

}  // namespace mqtt_test
