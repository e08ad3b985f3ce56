// The per-thread queue of posted messages and the eventfd that mirrors it.
#include "message_queue.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

namespace veska::platform {

namespace {

// Posted messages one queue holds at most; further posts fail with
// ERROR_NOT_ENOUGH_QUOTA, as they do on Windows (same limit).
constexpr size_t kMaxPostedMessages = 10000;

// Monotonic, so clock changes do not disturb message times. The cast to 32 bits wraps after about
// 49.7 days.
DWORD NowMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                              static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// The range includes both ends, and 0 with 0 means no range. With lo above hi, nothing matches.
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
    // No descriptor has been asked for yet; the first request creates one and syncs it then.
    if (t->fd < 0) return;
    const bool pending = !t->queue.empty() || t->quitPending;
    // fdSignalled limits this to one write per change from empty to pending, so the counter stays
    // at 1 however many messages arrive.
    if (pending && !t->fdSignalled) {
        uint64_t one = 1;
        if (write(t->fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) t->fdSignalled = true;
    } else if (!pending && t->fdSignalled) {
        uint64_t value = 0;
        // EAGAIN means the counter was already zero, for example because the host read it, so the
        // flag may be cleared as well.
        if (read(t->fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value) || errno == EAGAIN)
            t->fdSignalled = false;
    }
}

DWORD Enqueue(ThreadInfo* t, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // A refused post leaves queue, descriptor and waiters untouched.
    if (t->queue.size() >= kMaxPostedMessages) return ERROR_NOT_ENOUGH_QUOTA;
    MSG m{};
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = NowMilliseconds();
    t->queue.push_back(m);
    SyncFd(t);
    t->wake.notify_all();
    return ERROR_SUCCESS;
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
    if (t->quitPending) {
        MSG m{};
        m.message = WM_QUIT;
        // Widening through intptr_t keeps the sign, so exit code -1 comes back as -1 when wParam
        // is cast to int.
        m.wParam = static_cast<WPARAM>(static_cast<intptr_t>(t->quitCode));
        m.time = NowMilliseconds();
        *out = m;
        if (remove) {
            t->quitPending = false;
            SyncFd(t);
        }
        return true;
    }
    return false;
}

// The descriptor is synced once after the loop, since removing the last message must make it
// unreadable unless a quit is pending.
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
