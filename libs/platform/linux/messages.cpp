// Posting messages, the message loop calls and the queue's readable
// descriptor for hosts with their own event loop.
#include "veska/platform_ext.h"

#include <sys/eventfd.h>

#include <chrono>

#include "message_queue.h"
#include "platform_state.h"

using namespace veska::platform;

namespace {

// A window filter names no window, the thread's own messages, or a live
// window.
bool FilterIsUsable(State& s, HWND window) {
    if (window == nullptr || window == kThreadMessagesOnly) return true;
    std::lock_guard<std::mutex> lock(s.mu);
    return s.windows.count(FromHandle(window)) != 0;
}

// Appends to a queue found under the table lock: the queue's own lock is
// taken before the table lock is let go (see platform_state.h), so the
// table lock is not held while the message is queued, and neither lock
// while its wake-up is sent.
DWORD EnqueueFound(std::unique_lock<std::mutex>& tables, ThreadInfo* target, HWND hwnd, UINT message,
                   WPARAM wParam, LPARAM lParam) {
    PendingWake wake;
    DWORD error;
    {
        std::lock_guard<std::mutex> queue(target->queueMu);
        tables.unlock();
        error = Enqueue(target, hwnd, message, wParam, lParam, wake);
    }
    if (error == ERROR_SUCCESS) FinishWake(wake);
    return error;
}

// Lets go of the queue's lock, which the caller holds and found nothing
// under, and sleeps until a post or for timeoutMs (-1: no limit).
void SleepOnQueue(ThreadInfo* self, std::unique_lock<std::mutex>& lock, int timeoutMs) {
    const uint32_t ticket = self->wake.Prepare();
    lock.unlock();
    self->wake.Sleep(ticket, timeoutMs);
    self->wake.Done();
}

// The thread's descriptor, created on first use. Caller holds t->queueMu.
int MessageFdOf(ThreadInfo* t) {
    if (t->fd < 0) {
        t->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (t->fd < 0) return -1;
        t->fdSignalled = false;
        SyncFd(t);
    }
    return t->fd;
}

}  // namespace

extern "C" {

BOOL WINAPI PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    State& s = S();
    DWORD error = ERROR_INVALID_THREAD_ID;
    {
        std::unique_lock<std::mutex> tables(s.mu);
        auto it = s.threads.find(threadId);
        if (it != s.threads.end()) error = EnqueueFound(tables, it->second, nullptr, message, wParam, lParam);
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (window == nullptr) return PostThreadMessageW(GetCurrentThreadId(), message, wParam, lParam);
    State& s = S();
    DWORD error = ERROR_INVALID_WINDOW_HANDLE;
    {
        // The window is found under the table lock and the queue locked
        // before that lock goes, so a message can never be queued for a
        // window that DestroyWindow has already purged.
        std::unique_lock<std::mutex> tables(s.mu);
        auto it = s.windows.find(FromHandle(window));
        if (it != s.windows.end()) {
            auto owner = s.threads.find(it->second.owner);
            if (owner != s.threads.end()) error = EnqueueFound(tables, owner->second, window, message, wParam, lParam);
        }
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    ThreadInfo* self = Current();
    if (!FilterIsUsable(S(), window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    for (;;) {
        std::unique_lock<std::mutex> lock(self->queueMu);
        if (Take(self, msg, window, filterMin, filterMax, true)) break;
        SleepOnQueue(self, lock, -1);
    }
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL WINAPI PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ThreadInfo* self = Current();
    if (!FilterIsUsable(S(), window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(self->queueMu);
    return Take(self, msg, window, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

LRESULT WINAPI DispatchMessageW(const MSG* msg) {
    if (msg == nullptr || msg->hwnd == nullptr) return 0;
    ThreadInfo* self = Current();
    State& s = S();
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.windows.find(FromHandle(msg->hwnd));
        if (it == s.windows.end() || it->second.owner != self->id) return 0;
        proc = it->second.proc;
    }
    return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void WINAPI PostQuitMessage(int exitCode) {
    ThreadInfo* self = Current();
    std::lock_guard<std::mutex> lock(self->queueMu);
    self->quitPending = true;
    self->quitCode = exitCode;
    SyncFd(self);
    self->wake.Notify();
}

int VeskaThreadMessageFd(void) {
    ThreadInfo* self = Current();
    std::lock_guard<std::mutex> lock(self->queueMu);
    return MessageFdOf(self);
}

int VeskaWaitThreadMessages(int timeoutMs) {
    ThreadInfo* self = Current();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        std::unique_lock<std::mutex> lock(self->queueMu);
        if (HasMessages(self)) return 1;
        int leftMs = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return 0;
            leftMs = static_cast<int>(left);
        }
        SleepOnQueue(self, lock, leftMs);
    }
}

int VeskaThreadMessageFdOf(DWORD threadId) {
    State& s = S();
    std::unique_lock<std::mutex> tables(s.mu);
    auto it = s.threads.find(threadId);
    if (it == s.threads.end()) return -1;
    // As for a post: the queue's lock is taken before the table lock is let go.
    ThreadInfo* target = it->second;
    std::lock_guard<std::mutex> queue(target->queueMu);
    tables.unlock();
    return MessageFdOf(target);
}

}  // extern "C"
