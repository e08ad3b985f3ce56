// Posting messages, the message loop calls and the queue's readable
// descriptor for hosts with their own event loop.
#include "veska/platform_ext.h"

#include <sys/eventfd.h>

#include "message_queue.h"
#include "platform_state.h"

using namespace veska::platform;

namespace {

// A window filter names no window, the thread's own messages, or a live
// window. Caller holds mu.
bool FilterIsUsable(State& s, HWND window) {
    // The sentinel has to be let through before the table lookup, because it is a filter value and
    // has no entry in s.windows.
    return window == nullptr || window == kThreadMessagesOnly || s.windows.count(FromHandle(window)) != 0;
}

// The thread's descriptor, created on first use. Caller holds mu.
int MessageFdOf(ThreadInfo* t) {
    // A failed eventfd leaves fd negative, so the next request tries again.
    if (t->fd < 0) {
        t->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (t->fd < 0) return -1;
        t->fdSignalled = false;
        // Messages may have been queued before the descriptor existed; without this call it would
        // stay unreadable until the next change of the queue.
        SyncFd(t);
    }
    return t->fd;
}

}  // namespace

extern "C" {

BOOL WINAPI PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    State& s = S();
    DWORD error;
    {
        // The lock covers lookup and enqueue together, so the target thread cannot leave the table
        // and free its ThreadInfo in between.
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.threads.find(threadId);
        error = it == s.threads.end() ? ERROR_INVALID_THREAD_ID
                                      : Enqueue(it->second, nullptr, message, wParam, lParam);
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // A null window means the caller's own thread. This branch runs before mu is taken, as the
    // callee locks mu itself.
    if (window == nullptr) return PostThreadMessageW(GetCurrentThreadId(), message, wParam, lParam);
    State& s = S();
    DWORD error = ERROR_INVALID_WINDOW_HANDLE;
    {
        // Posting under the table lock means a message can never be queued for
        // a window that DestroyWindow has already purged.
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.windows.find(FromHandle(window));
        if (it != s.windows.end()) {
            // The message goes to the queue of the thread that created the window, whichever
            // thread posts it.
            auto owner = s.threads.find(it->second.owner);
            if (owner != s.threads.end()) error = Enqueue(owner->second, window, message, wParam, lParam);
        }
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// Blocks until a message or quit passes the filter. The result has three values: TRUE, FALSE for
// WM_QUIT and -1 for an error, so a loop that tests for nonzero would treat an error as a message.
BOOL WINAPI GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    ThreadInfo* self = Current();
    State& s = S();
    {
        std::unique_lock<std::mutex> lock(s.mu);
        if (!FilterIsUsable(s, window)) {
            // mu is released first because SetLastError goes through Current(), which locks mu
            // when it registers a thread.
            lock.unlock();
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
        while (!Take(self, msg, window, filterMin, filterMax, true)) self->wake.wait(lock);
    }
    // The test looks at the message number, so a WM_QUIT posted like an ordinary message ends the
    // loop too.
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL WINAPI PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ThreadInfo* self = Current();
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mu);
    if (!FilterIsUsable(s, window)) {
        lock.unlock();
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Does not wait. Without PM_REMOVE the message, or the pending quit, stays and the next call
    // can return it again.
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
        // The window may have been destroyed since the message was taken, and a window's procedure
        // runs on its owner thread alone; otherwise the message is dropped with result 0.
        if (it == s.windows.end() || it->second.owner != self->id) return 0;
        proc = it->second.proc;
    }
    // Called after mu is released, so the procedure can post messages or destroy its own window.
    return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// Sets a flag instead of queueing, so it works on a full queue, and a second call before delivery
// just replaces the exit code.
void WINAPI PostQuitMessage(int exitCode) {
    ThreadInfo* self = Current();
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    self->quitPending = true;
    self->quitCode = exitCode;
    SyncFd(self);
    self->wake.notify_all();
}

int VeskaThreadMessageFd(void) {
    ThreadInfo* self = Current();
    std::lock_guard<std::mutex> lock(S().mu);
    return MessageFdOf(self);
}

// Lets another thread obtain the descriptor. An unknown thread id and a failed creation both give
// -1.
int VeskaThreadMessageFdOf(DWORD threadId) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.threads.find(threadId);
    return it == s.threads.end() ? -1 : MessageFdOf(it->second);
}

}  // extern "C"
