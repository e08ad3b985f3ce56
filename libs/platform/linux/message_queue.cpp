// The per-thread queue of posted messages and the eventfd that mirrors it.
#include "message_queue.h"

#include <errno.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace veska::platform {

namespace {

// Posted messages one queue holds at most; further posts fail with
// ERROR_NOT_ENOUGH_QUOTA, as they do on Windows (same limit).
constexpr size_t kMaxPostedMessages = 10000;

DWORD NowMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                              static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

bool Matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
    if (filter == kThreadMessagesOnly) {
        if (m.hwnd != nullptr) return false;
    } else if (filter != nullptr && m.hwnd != filter) {
        return false;
    }
    if (lo == 0 && hi == 0) return true;
    return m.message >= lo && m.message <= hi;
}

}  // namespace

void SyncFd(ThreadInfo* t) {
    if (t->fd < 0) return;
    const bool pending = HasMessages(t);
    if (pending && !t->fdSignalled) {
        uint64_t one = 1;
        if (write(t->fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) t->fdSignalled = true;
    } else if (!pending && t->fdSignalled) {
        // Looked at before the read: no write can start while the lock is
        // held, so a write not in flight now has either been made (the read
        // takes it) or was never due.
        const bool writeInFlight = t->fdWriteInFlight.load(std::memory_order_acquire);
        uint64_t value = 0;
        if (read(t->fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value) ||
            (errno == EAGAIN && !writeInFlight))
            t->fdSignalled = false;
    }
}

DWORD Enqueue(ThreadInfo* t, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, PendingWake& wake) {
    if (t->queue.size() >= kMaxPostedMessages) return ERROR_NOT_ENOUGH_QUOTA;
    MSG m{};
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = NowMilliseconds();
    t->queue.push_back(m);
    wake.thread = t;
    wake.fd = -1;
    if (t->fd >= 0 && !t->fdSignalled) {
        t->fdSignalled = true;
        t->fdWriteInFlight.store(true, std::memory_order_relaxed);
        wake.fd = t->fd;
    }
    t->postsInFlight.fetch_add(1, std::memory_order_relaxed);
    return ERROR_SUCCESS;
}

void FinishWake(PendingWake& wake) {
    ThreadInfo* t = wake.thread;
    if (t == nullptr) return;
    if (wake.fd >= 0) {
        // An eventfd write of 1 fails only when the count would overflow.
        uint64_t one = 1;
        while (write(wake.fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        t->fdWriteInFlight.store(false, std::memory_order_release);
    }
    t->wake.Notify();
    t->postsInFlight.fetch_sub(1, std::memory_order_release);
    wake.thread = nullptr;
}

void WaitForPosters(ThreadInfo* t) {
    while (t->postsInFlight.load(std::memory_order_acquire) != 0) sched_yield();
}

bool Take(ThreadInfo* t, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
    for (auto it = t->queue.begin(); it != t->queue.end(); ++it) {
        if (!Matches(*it, filter, lo, hi)) continue;
        *out = *it;
        if (remove) {
            t->queue.erase(it);
            SyncFd(t);
        }
        return true;
    }
    if (!t->quitPending) {
        // A stale count left by the race described in message_queue.h.
        if (t->queue.empty()) SyncFd(t);
        return false;
    }
    MSG m{};
    m.message = WM_QUIT;
    m.wParam = static_cast<WPARAM>(static_cast<intptr_t>(t->quitCode));
    m.time = NowMilliseconds();
    *out = m;
    if (remove) {
        t->quitPending = false;
        SyncFd(t);
    }
    return true;
}

void PurgeWindowMessages(ThreadInfo* t, HWND hwnd) {
    if (t == nullptr) return;
    for (auto it = t->queue.begin(); it != t->queue.end();) {
        if (it->hwnd == hwnd)
            it = t->queue.erase(it);
        else
            ++it;
    }
    SyncFd(t);
}

}  // namespace veska::platform
