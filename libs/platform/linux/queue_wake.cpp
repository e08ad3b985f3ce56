#include "queue_wake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace veska::platform {

namespace {

// The futex word is the ticket itself; std::atomic<uint32_t> is a plain
// 32-bit word on Linux.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

uint32_t* Word(std::atomic<uint32_t>& ticket) { return reinterpret_cast<uint32_t*>(&ticket); }

}  // namespace

void QueueWake::Sleep(uint32_t ticket, int timeoutMs) noexcept {
    timespec relative{};
    if (timeoutMs >= 0) {
        relative.tv_sec = timeoutMs / 1000;
        relative.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    }
    // EAGAIN (the ticket moved on), EINTR and the time-out all return: the
    // caller looks at the queue again.
    syscall(SYS_futex, Word(ticket_), FUTEX_WAIT_PRIVATE, ticket, timeoutMs >= 0 ? &relative : nullptr,
            nullptr, 0);
}

void QueueWake::Notify() noexcept {
    // The queue's lock orders a sleeper's Prepare before a change made after
    // it, and this comes after the change: so the sleeper is counted here,
    // and its futex wait finds the ticket moved on if it has not begun.
    ticket_.fetch_add(1);
    if (sleepers_.load() != 0) syscall(SYS_futex, Word(ticket_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace veska::platform
