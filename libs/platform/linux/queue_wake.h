// The wake-up of a thread that sleeps on its message queue.
//
// A futex word rather than a condition variable: a condition variable's
// waiter takes its mutex back as contended after every wake-up, and so
// makes one more system call (a futex wake for nobody) per message. Here a
// wake-up costs the poster one futex wake, made only while someone sleeps,
// and the sleeper one futex wait.
//
// Protocol. The sleeper, holding the queue's lock and finding nothing to
// take, calls Prepare, lets the lock go and calls Sleep with the ticket it
// got, then Done. A poster changes the queue under the lock and calls Notify
// after it. A change made after the sleeper let the lock go moves the ticket
// on, so the sleeper's futex wait returns at once if it comes late; one
// made before is seen by the sleeper under the lock. Sleep may return
// without a change: callers look at the queue again.
#pragma once

#include <atomic>
#include <cstdint>

namespace veska::platform {

class QueueWake {
public:
    // Sleeper, with the queue's lock held.
    uint32_t Prepare() noexcept {
        sleepers_.fetch_add(1, std::memory_order_relaxed);
        return ticket_.load(std::memory_order_relaxed);
    }
    // Sleeper, without the lock: until a Notify after Prepare, or for at
    // most timeoutMs milliseconds (-1: no limit).
    void Sleep(uint32_t ticket, int timeoutMs) noexcept;
    void Done() noexcept { sleepers_.fetch_sub(1, std::memory_order_relaxed); }

    // Poster, after changing the queue (with or without its lock).
    void Notify() noexcept;

private:
    std::atomic<uint32_t> ticket_{0};
    std::atomic<uint32_t> sleepers_{0};
};

}  // namespace veska::platform
