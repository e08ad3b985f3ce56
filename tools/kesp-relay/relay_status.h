// What the relay is doing, for its metrics: counts and states written by
// the broker session and the forwarder as things happen, read as one
// snapshot by the metrics endpoint's thread.
//
// Threads: Update from the relay's thread, Read from any thread; both take
// the one lock, so a snapshot is never half written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

struct RelayFigures {
    uint64_t forwarded = 0;        // first sends to the host
    uint64_t resent = 0;           // sent again after a host went away
    uint64_t handled = 0;          // acknowledged as handled or raised
    uint64_t dropped = 0;          // acknowledged as dropped by the host
    uint64_t refused = 0;          // messages that could not be made notifications
    uint64_t givenUp = 0;          // held at the stop and not acknowledged within the stop wait
    size_t held = 0;               // sent or waiting to be sent, not yet acknowledged
    bool hostReachable = false;    // connected to the host on the channel
    bool brokerConnected = false;  // connected to the broker, CONNACK accepted
    uint64_t sessionsResumed = 0;  // broker connections that found the session
    uint64_t sessionsNew = 0;      // those that started a new one
    // The last message from the broker; the start until the first.
    std::chrono::steady_clock::time_point lastMessage = std::chrono::steady_clock::now();
};

class RelayStatus {
public:
    template <typename Change>
    void Update(Change change) {
        std::lock_guard lock(mutex_);
        change(figures_);
    }
    RelayFigures Read() const {
        std::lock_guard lock(mutex_);
        return figures_;
    }

private:
    mutable std::mutex mutex_;
    RelayFigures figures_;
};
