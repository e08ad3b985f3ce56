// Linux implementation of the Windows API subset declared in veska/win32.h.
//
// All tables (window classes, windows, threads with their message queues,
// thread handles) live in one process-wide state guarded by one mutex. Window
// procedures, thread start routines and debug sinks are always called with no
// lock of this layer held, so they may call back into it freely.
//
// Per-thread data is reached through a pthread key rather than a C++
// thread_local object: the key's destructor runs at thread exit without any
// loader lock, so a thread of this layer can end (and be joined) while
// another thread sits in dlclose. The library is linked with -z nodelete so
// that the key destructor and the thread trampoline never vanish under a
// running thread.

#include "veska/platform_ext.h"
#include "veska/win32.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

// Posted messages one queue holds at most; further posts fail with
// ERROR_NOT_ENOUGH_QUOTA, as they do on Windows (same limit).
constexpr size_t kMaxPostedMessages = 10000;

// The instance that GetModuleHandleW(NULL) reports for the executable.
HINSTANCE const kExecutableInstance = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x400000));

// hwnd filter of GetMessageW/PeekMessageW that selects thread messages only.
HWND const kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));

// A registered class. The class table and each window of the class share it through shared_ptr.
struct WindowClass {
    ATOM atom = 0;
    WNDPROC proc = nullptr;
    // Live windows of this class: raised by CreateWindowExW, lowered by EraseWindow.
    // UnregisterClassW refuses while it is not zero.
    size_t windows = 0;
};

// One window, stored by value in State::windows under its handle number. It ends with
// DestroyWindow or with its owner thread.
struct Window {
    // Id of the creating thread, which alone may destroy the window and dispatch to it, and whose
    // queue receives its messages.
    DWORD owner = 0;
    std::shared_ptr<WindowClass> cls;
    // Copied from the class at creation, so dispatch does not need to look at the class.
    WNDPROC proc = nullptr;
    LONG userData = 0;
};

// Data of one thread using the layer. The thread's pthread key slot refers to it, State::threads
// lets others find it, and ReleaseThread deletes it.
struct ThreadInfo {
    DWORD id = 0;
    DWORD lastError = 0;  // touched only by the thread itself
    // The rest is guarded by State::mu.
    std::deque<MSG> queue;
    // The quit is a flag beside the queue, so it takes no queue slot and can wait behind posted
    // messages.
    bool quitPending = false;
    int quitCode = 0;
    std::condition_variable wake;
    // Eventfd for hosts with their own loop; -1 until first requested, closed in ReleaseThread.
    int fd = -1;
    // Whether the eventfd counter was left nonzero by SyncFd, which saves a system call on each
    // further post.
    bool fdSignalled = false;
};

// State behind a thread handle. The handle table, the running thread and each waiter hold their
// own shared_ptr, so it outlives CloseHandle for as long as one of them needs it.
struct ThreadObject {
    unsigned(__stdcall* start)(void*) = nullptr;
    void* arg = nullptr;
    ThreadInfo* info = nullptr;  // handed to the new thread
    // Guarded by State::mu from here on.
    pthread_t thread{};
    // Holds the thread back before its start routine runs; the trampoline waits for zero once and
    // does not look at it again.
    DWORD suspendCount = 0;
    // Set by the thread itself once its start routine has returned and its tables are cleaned up.
    // The pthread still has to be joined or detached after that.
    bool finished = false;
    // Claimed by the one waiter that calls pthread_join; it keeps other waiters from joining too
    // and CloseHandle from detaching.
    bool joining = false;
    bool joined = false;
    bool detached = false;
    // Shared by resume, finish and join events, so a wakeup proves nothing by itself and each
    // waiter checks its own condition again.
    std::condition_variable changed;
};

using ClassKey = std::pair<HINSTANCE, std::wstring>;

// All shared tables of the layer. mu is not recursive, so code that holds it must not call
// Current(), SetLastError() or another function that locks it.
struct State {
    std::mutex mu;
    pthread_key_t key{};
    DWORD lastThreadId = 0;
    uintptr_t lastHandle = 0x1000;  // handle ids are never reused
    // One below the first atom, so that the first registration gets 0xC000.
    ATOM lastAtom = 0xBFFF;
    // Plain pointers: an entry must be erased under mu before its ThreadInfo is deleted.
    std::unordered_map<DWORD, ThreadInfo*> threads;
    std::unordered_map<uintptr_t, Window> windows;
    std::map<ClassKey, std::shared_ptr<WindowClass>> classes;
    // Atoms of the registered classes, kept in step with classes so that a free one can be found
    // quickly.
    std::set<ATOM> atoms;
    std::unordered_map<uintptr_t, std::shared_ptr<ThreadObject>> threadHandles;

    State();
};

void ReleaseThread(ThreadInfo* info);

// Covers threads that were not started by _beginthreadex and those that end without returning
// through the trampoline.
void ThreadInfoDestructor(void* value) { ReleaseThread(static_cast<ThreadInfo*>(value)); }

State::State() {
    // Without the key no thread could find its data, so there is no way to go on.
    if (pthread_key_create(&key, &ThreadInfoDestructor) != 0) abort();
}

// Never destroyed: threads may still use the layer while the process exits.
State& S() {
    static State* state = new State;
    return *state;
}

// Milliseconds of the monotonic clock cut to 32 bits, so compare two times by unsigned difference:
// the value wraps after about 49.7 days.
DWORD NowMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                              static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// Caller holds mu.
DWORD AllocateThreadId(State& s) {
    // After the counter wraps it skips 0 and ids still in use. The id must be entered in s.threads
    // under the same lock, or a later call could hand it out again.
    do {
        ++s.lastThreadId;
    } while (s.lastThreadId == 0 || s.threads.count(s.lastThreadId) != 0);
    return s.lastThreadId;
}

// Caller holds mu.
uintptr_t AllocateHandle(State& s) { return ++s.lastHandle; }

// The calling thread's data, created on first use.
ThreadInfo* Current() {
    // The lookup needs no lock because the key slot is private to the thread. Only the first call
    // of a thread takes mu, and for that reason callers must not hold it.
    State& s = S();
    if (auto* info = static_cast<ThreadInfo*>(pthread_getspecific(s.key))) return info;
    auto* info = new ThreadInfo;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        info->id = AllocateThreadId(s);
        s.threads[info->id] = info;
    }
    pthread_setspecific(s.key, info);
    return info;
}

// Keeps the eventfd readable exactly while the queue holds something.
// Caller holds mu.
void SyncFd(ThreadInfo* t) {
    if (t->fd < 0) return;
    const bool pending = !t->queue.empty() || t->quitPending;
    if (pending && !t->fdSignalled) {
        // Written only on the change from empty to pending: three posts in a row cause one write,
        // and one read makes the descriptor unreadable again.
        uint64_t one = 1;
        if (write(t->fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) t->fdSignalled = true;
    } else if (!pending && t->fdSignalled) {
        uint64_t value = 0;
        // EAGAIN counts as drained, since the host may have read the counter itself. If the read
        // fails otherwise the flag stays set, and the next sync with an empty queue tries again.
        if (read(t->fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value) || errno == EAGAIN)
            t->fdSignalled = false;
    }
}

// Caller holds mu. Returns an error code, ERROR_SUCCESS on success.
DWORD Enqueue(ThreadInfo* t, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // With 10000 messages waiting the next post is refused before anything changes; a pending quit
    // does not count towards the limit.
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

bool Matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
    // The sentinel is compared first because it is not null and would otherwise be taken for a
    // real window handle.
    if (filter == kThreadMessagesOnly) {
        if (m.hwnd != nullptr) return false;
    } else if (filter != nullptr && m.hwnd != filter) {
        return false;
    }
    // 0 and 0 switch the range off. Otherwise both ends count: 5 to 7 accepts 5, 6 and 7.
    if (lo == 0 && hi == 0) return true;
    return m.message >= lo && m.message <= hi;
}

// Takes (or copies) the first message that passes the filter. A pending quit
// passes every filter and comes only once no posted message passes it.
// Caller holds mu.
bool Take(ThreadInfo* t, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
    for (auto it = t->queue.begin(); it != t->queue.end(); ++it) {
        if (!Matches(*it, filter, lo, hi)) continue;
        *out = *it;
        if (remove) {
            // Erasing may take an element from the middle; the messages skipped by the filter keep
            // their order. The iterator is invalid afterwards, so the function returns without
            // using it again.
            t->queue.erase(it);
            SyncFd(t);
        }
        return true;
    }
    if (t->quitPending) {
        MSG m{};
        m.message = WM_QUIT;
        // The detour through intptr_t extends the sign, so a negative exit code survives the trip
        // through the unsigned wParam.
        m.wParam = static_cast<WPARAM>(static_cast<intptr_t>(t->quitCode));
        m.time = NowMilliseconds();
        *out = m;
        if (remove) {
            // Cleared before SyncFd, which reads the flag to decide whether the descriptor should
            // still be readable.
            t->quitPending = false;
            SyncFd(t);
        }
        return true;
    }
    return false;
}

// Caller holds mu.
void PurgeWindowMessages(ThreadInfo* t, HWND hwnd) {
    // Null is accepted, so a caller may pass the result of a failed thread lookup.
    if (t == nullptr) return;
    for (auto it = t->queue.begin(); it != t->queue.end();) {
        if (it->hwnd == hwnd)
            it = t->queue.erase(it);
        else
            ++it;
    }
    // One sync after the loop is enough, as only the final state matters to the descriptor.
    SyncFd(t);
}

// Caller holds mu.
void EraseWindow(State& s, std::unordered_map<uintptr_t, Window>::iterator it) {
    // Windows must be removed through here, or the class count would stay too high and the class
    // could no longer be unregistered. The count is lowered first because the erase destroys the
    // reference to the class.
    if (it->second.cls) --it->second.cls->windows;
    s.windows.erase(it);
}

// A thread ends: its queue goes away and the windows it owns are destroyed.
void ReleaseThread(ThreadInfo* info) {
    // Called by the trampoline or by the key destructor, on the ending thread itself. Leaving
    // s.threads comes first, so later posts fail with ERROR_INVALID_THREAD_ID.
    if (info == nullptr) return;
    State& s = S();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.threads.erase(info->id);
        for (auto it = s.windows.begin(); it != s.windows.end();) {
            // Taken before the erase, which invalidates it but leaves the iterators of other
            // elements valid.
            auto next = std::next(it);
            if (it->second.owner == info->id) EraseWindow(s, it);
            it = next;
        }
        // The descriptor belongs to the thread: a host must stop polling it before the thread
        // ends, since the system may give the number to another file afterwards.
        if (info->fd >= 0) close(info->fd);
    }
    // No lock is needed: the entry left the table under mu, so other threads can no longer reach
    // the object.
    delete info;
}

// Null and the executable's own handle name the same instance and must give equal class keys.
HINSTANCE NormalInstance(HINSTANCE instance) {
    return instance != nullptr ? instance : kExecutableInstance;
}

// Class names compare without regard to ASCII letter case, as on Windows.
std::wstring FoldName(LPCWSTR name) {
    // Works on a copy, so the caller's string is untouched. "Main" and "MAIN" both become "main";
    // letters outside A to Z are compared exactly.
    std::wstring folded(name);
    for (auto& c : folded)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return folded;
}

HWND ToHwnd(uintptr_t id) { return reinterpret_cast<HWND>(id); }
// A handle is a table key in pointer form and is not dereferenced, so a stale or made-up value
// just fails the lookup.
uintptr_t FromHandle(const void* h) { return reinterpret_cast<uintptr_t>(h); }

// First code of a thread made by _beginthreadex: it adopts the prepared ThreadInfo, waits until
// resumed, runs the start routine, cleans up and then signals the end.
void* ThreadTrampoline(void* bootArg) {
    State& s = S();
    // Takes over the reference passed through the void pointer and frees its box. From here the
    // thread keeps obj alive even if its handle is closed.
    std::shared_ptr<ThreadObject> obj = std::move(*static_cast<std::shared_ptr<ThreadObject>*>(bootArg));
    delete static_cast<std::shared_ptr<ThreadObject>*>(bootArg);
    // Must precede any call that uses Current(), which would otherwise register a second
    // ThreadInfo under a different id from the one the creator received.
    pthread_setspecific(s.key, obj->info);
    {
        std::unique_lock<std::mutex> lock(s.mu);
        // Passes at once when the thread was not created suspended. The predicate also catches a
        // ResumeThread that came before the wait began.
        obj->changed.wait(lock, [&] { return obj->suspendCount == 0; });
    }
    obj->start(obj->arg);
    // Release this thread's queue and windows before the handle signals, so a
    // waiter finds the thread completely gone from the tables.
    ReleaseThread(static_cast<ThreadInfo*>(pthread_getspecific(s.key)));
    // Empties the slot so that the key destructor does not release the deleted object a second
    // time.
    pthread_setspecific(s.key, nullptr);
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // Set under mu, so a waiter that has just tested the flag cannot miss the notification.
        obj->finished = true;
        obj->changed.notify_all();
    }
    return nullptr;
}

// The sink is called while this mutex is held, hence the recursive type: a sink that prints debug
// text itself does not block on its own thread. It is separate from State::mu.
std::recursive_mutex& DebugMutex() {
    static auto* mu = new std::recursive_mutex;
    return *mu;
}
VeskaDebugSink g_debugSink = nullptr;  // guarded by DebugMutex()
void* g_debugContext = nullptr;

// Repeats until everything is written, as a pipe may take only part. There is no one to report an
// error to, so the remainder is dropped.
void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

extern "C" {

// ---- window classes and windows -------------------------------------------

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* wc) {
    // cbSize must match exactly, the name must be neither null nor empty, and a procedure is
    // required because dispatch calls it without a check.
    if (wc == nullptr || wc->cbSize != sizeof(WNDCLASSEXW) || wc->lpfnWndProc == nullptr ||
        wc->lpszClassName == nullptr || wc->lpszClassName[0] == L'\0' || wc->cbClsExtra < 0 ||
        wc->cbWndExtra < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Built before the lock, so the string work does not hold up other threads.
    ClassKey key(NormalInstance(wc->hInstance), FoldName(wc->lpszClassName));
    State& s = S();
    DWORD error = ERROR_SUCCESS;
    ATOM atom = 0;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.classes.count(key) != 0) {
            error = ERROR_CLASS_ALREADY_EXISTS;
        } else if (s.atoms.size() >= 0x4000) {
            error = ERROR_NOT_ENOUGH_MEMORY;
        } else {
            do {
                // After 0xFFFF comes 0xC000 again; atoms of classes still registered are passed
                // over.
                s.lastAtom = s.lastAtom == 0xFFFF ? 0xC000 : static_cast<ATOM>(s.lastAtom + 1);
            } while (s.atoms.count(s.lastAtom) != 0);
            atom = s.lastAtom;
            auto cls = std::make_shared<WindowClass>();
            cls->atom = atom;
            cls->proc = wc->lpfnWndProc;
            s.classes.emplace(std::move(key), std::move(cls));
            s.atoms.insert(atom);
        }
    }
    // Done after the lock scope, because a thread without data yet would lock mu again inside
    // Current(). Other functions here set their errors in the same place.
    if (error != ERROR_SUCCESS) SetLastError(error);
    return atom;
}

BOOL WINAPI UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
    if (className == nullptr) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // The same folding and null mapping as in registration, so any letter case of the name finds
    // the class.
    ClassKey key(NormalInstance(instance), FoldName(className));
    State& s = S();
    DWORD error = ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.classes.find(key);
        if (it == s.classes.end()) {
            error = ERROR_CLASS_DOES_NOT_EXIST;
        } else if (it->second->windows != 0) {
            error = ERROR_CLASS_HAS_WINDOWS;
        } else {
            // Read the atom before the erase, which may destroy the class object.
            s.atoms.erase(it->second->atom);
            s.classes.erase(it);
        }
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// Makes the calling thread the owner of a new window. Just the class, instance and parent
// arguments are used, and no message is sent to the procedure during creation.
HWND WINAPI CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR, DWORD, int, int, int, int, HWND parent,
                            HMENU, HINSTANCE instance, LPVOID) {
    if (className == nullptr) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    ClassKey key(NormalInstance(instance), FoldName(className));
    ThreadInfo* self = Current();
    State& s = S();
    DWORD error = ERROR_SUCCESS;
    HWND result = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.classes.find(key);
        // A parent is checked but not stored. HWND_MESSAGE passes without a table entry, and a bad
        // parent is reported ahead of an unknown class.
        if (parent != nullptr && parent != HWND_MESSAGE && s.windows.count(FromHandle(parent)) == 0) {
            error = ERROR_INVALID_WINDOW_HANDLE;
        } else if (it == s.classes.end()) {
            error = ERROR_CANNOT_FIND_WND_CLASS;
        } else {
            Window w;
            w.owner = self->id;
            w.cls = it->second;
            w.proc = it->second->proc;
            // Counted under the same lock as the lookup, so the class cannot be unregistered
            // between finding it and using it.
            ++it->second->windows;
            uintptr_t id = AllocateHandle(s);
            s.windows.emplace(id, std::move(w));
            result = ToHwnd(id);
        }
    }
    if (error != ERROR_SUCCESS) SetLastError(error);
    return result;
}

// Restricted to the owner thread, which is why self is also the queue to purge. The procedure
// receives no message about it.
BOOL WINAPI DestroyWindow(HWND window) {
    ThreadInfo* self = Current();
    State& s = S();
    DWORD error = ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.windows.find(FromHandle(window));
        if (it == s.windows.end()) {
            error = ERROR_INVALID_WINDOW_HANDLE;
        } else if (it->second.owner != self->id) {
            error = ERROR_ACCESS_DENIED;
        } else {
            // Both steps share one hold of mu. A post that comes later finds no window, and one
            // that came earlier is purged here.
            EraseWindow(s, it);
            PurgeWindowMessages(self, window);
        }
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// The answer describes the moment of the call; another thread's window can disappear right after
// it.
BOOL WINAPI IsWindow(HWND window) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.windows.count(FromHandle(window)) != 0 ? TRUE : FALSE;
}

// Returns the previous value, so 0 can mean failure or a stored 0. The last error is not cleared
// on success; a caller that must tell them apart resets it first.
LONG WINAPI SetWindowLongW(HWND window, int index, LONG value) {
    State& s = S();
    DWORD error = ERROR_SUCCESS;
    LONG previous = 0;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.windows.find(FromHandle(window));
        if (it == s.windows.end()) {
            error = ERROR_INVALID_WINDOW_HANDLE;
        } else if (index != GWL_USERDATA) {
            error = ERROR_INVALID_INDEX;
        } else {
            previous = it->second.userData;
            it->second.userData = value;
        }
    }
    if (error != ERROR_SUCCESS) SetLastError(error);
    return previous;
}

// A result of 0 is ambiguous in the same way, as new windows start with 0.
LONG WINAPI GetWindowLongW(HWND window, int index) {
    State& s = S();
    DWORD error = ERROR_SUCCESS;
    LONG value = 0;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.windows.find(FromHandle(window));
        if (it == s.windows.end())
            error = ERROR_INVALID_WINDOW_HANDLE;
        else if (index != GWL_USERDATA)
            error = ERROR_INVALID_INDEX;
        else
            value = it->second.userData;
    }
    if (error != ERROR_SUCCESS) SetLastError(error);
    return value;
}

LRESULT WINAPI DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }

// No modules are tracked: null gives the fixed executable handle, and every name fails with
// ERROR_MOD_NOT_FOUND.
HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName) {
    if (moduleName == nullptr) return kExecutableInstance;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// ---- messages ----------------------------------------------------------------

BOOL WINAPI PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    State& s = S();
    DWORD error;
    {
        // Held across lookup and enqueue, since ReleaseThread needs mu to take the thread out of
        // the table before deleting it.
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
    // Handled before locking, because both GetCurrentThreadId and PostThreadMessageW may take mu.
    if (window == nullptr) return PostThreadMessageW(GetCurrentThreadId(), message, wParam, lParam);
    State& s = S();
    // The error stays at this value unless both the window and its owner are found; then Enqueue
    // decides.
    DWORD error = ERROR_INVALID_WINDOW_HANDLE;
    {
        // Posting under the table lock means a message can never be queued for
        // a window that DestroyWindow has already purged.
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.windows.find(FromHandle(window));
        if (it != s.windows.end()) {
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

// Waits for a message that passes the filter. An error gives -1, which is also nonzero, so callers
// have to test for it separately from TRUE.
BOOL WINAPI GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    ThreadInfo* self = Current();
    State& s = S();
    {
        std::unique_lock<std::mutex> lock(s.mu);
        if (window != nullptr && window != kThreadMessagesOnly && s.windows.count(FromHandle(window)) == 0) {
            // Only a live window can be waited for: nothing can be posted to an unknown one, so
            // the wait could last until a quit.
            lock.unlock();
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
        while (!Take(self, msg, window, filterMin, filterMax, true)) self->wake.wait(lock);
    }
    // The caller's msg is read after unlocking, as it is not shared. A WM_QUIT posted through
    // PostThreadMessageW gives FALSE as well.
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

// The same selection as GetMessageW without the wait: FALSE means that nothing matched or that an
// argument was bad.
BOOL WINAPI PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ThreadInfo* self = Current();
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mu);
    if (window != nullptr && window != kThreadMessagesOnly && s.windows.count(FromHandle(window)) == 0) {
        lock.unlock();
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Without PM_REMOVE the entry is copied and stays queued, and the descriptor stays readable.
    return Take(self, msg, window, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

// Produces no character messages, so callers can keep the usual loop unchanged.
BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

LRESULT WINAPI DispatchMessageW(const MSG* msg) {
    // Thread messages have no window and thus no procedure; the loop must handle them before it
    // gets here.
    if (msg == nullptr || msg->hwnd == nullptr) return 0;
    ThreadInfo* self = Current();
    State& s = S();
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.windows.find(FromHandle(msg->hwnd));
        // Covers a window destroyed after its message was fetched, and a message handed to a
        // thread that does not own the window.
        if (it == s.windows.end() || it->second.owner != self->id) return 0;
        proc = it->second.proc;
    }
    // The procedure was copied out under mu and runs without it, so it may call back into the
    // layer and even destroy this window.
    return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// Affects the calling thread only. Calls before delivery merge into one quit with the latest exit
// code, and messages already posted are delivered first if they pass the filter.
void WINAPI PostQuitMessage(int exitCode) {
    ThreadInfo* self = Current();
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    self->quitPending = true;
    self->quitCode = exitCode;
    SyncFd(self);
    self->wake.notify_all();
}

// The layer keeps ownership of the descriptor: the host polls it but must not close it. Repeated
// calls return the same one.
int VeskaThreadMessageFd(void) {
    ThreadInfo* self = Current();
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (self->fd < 0) {
        self->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (self->fd < 0) return -1;
        self->fdSignalled = false;
        // Brings a new descriptor up to date with messages posted before it existed; otherwise the
        // host would sleep over them.
        SyncFd(self);
    }
    return self->fd;
}

// ---- threads and handles -----------------------------------------------------

uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned(__stdcall* start)(void*), void* arg,
                         unsigned flags, unsigned* threadId) {
    if (start == nullptr) {
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    State& s = S();
    auto obj = std::make_shared<ThreadObject>();
    obj->start = start;
    obj->arg = arg;
    // A suspended thread is created as a real pthread that waits in the trampoline until
    // ResumeThread lowers this to 0.
    obj->suspendCount = (flags & CREATE_SUSPENDED) != 0 ? 1 : 0;
    auto* info = new ThreadInfo;
    obj->info = info;
    {
        // Registered before the thread exists, so that the new id can be
        // posted to at once.
        std::lock_guard<std::mutex> lock(s.mu);
        info->id = AllocateThreadId(s);
        s.threads[info->id] = info;
    }
    // Copied now, because the new thread may run to its end and delete info before this function
    // returns.
    const DWORD id = info->id;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize != 0) {
        // Sizes below the system minimum are raised to it, then rounded up to whole pages: 70000
        // with 4096-byte pages becomes 18 pages, 73728 bytes. Zero keeps the default size.
        size_t size = stackSize < static_cast<unsigned>(PTHREAD_STACK_MIN) ? PTHREAD_STACK_MIN : stackSize;
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attr, size);
    }
    // A boxed shared_ptr carries the reference through the void pointer. The new thread frees the
    // box; if creation fails it is freed here.
    auto* boot = new std::shared_ptr<ThreadObject>(obj);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &ThreadTrampoline, boot);
    pthread_attr_destroy(&attr);
    // No thread will run the cleanup, so the registration is undone here: out of the table first,
    // since posters may already have found the id, then deleted.
    if (rc != 0) {
        delete boot;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            s.threads.erase(id);
        }
        delete info;
        // pthread_create returns its error instead of setting errno, so it is copied for callers
        // that check errno.
        errno = rc;
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return 0;
    }
    uintptr_t handle;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // Stored before the handle enters the table, so whoever finds the handle can join or
        // detach. The thread may have finished by now, which is harmless as finished stays set.
        obj->thread = thread;
        handle = AllocateHandle(s);
        s.threadHandles.emplace(handle, std::move(obj));
    }
    if (threadId != nullptr) *threadId = id;
    return handle;
}

// Returns the count before the call: 1 means this call released the thread, 0 that it was not
// suspended. A bad handle gives all bits set.
DWORD WINAPI ResumeThread(HANDLE thread) {
    State& s = S();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.threadHandles.find(FromHandle(thread));
        if (it != s.threadHandles.end()) {
            ThreadObject& obj = *it->second;
            const DWORD previous = obj.suspendCount;
            // The test for zero comes first, so resuming a running thread does not wrap the
            // unsigned count.
            if (previous > 0 && --obj.suspendCount == 0) obj.changed.notify_all();
            return previous;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
}

// Waits in two stages: first for the finished flag, then for the pthread itself to be joined. The
// timeout applies to the first stage.
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mu);
    auto it = s.threadHandles.find(FromHandle(handle));
    if (it == s.threadHandles.end()) {
        lock.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // Keeps the object alive while mu is released, as another thread may close the handle and
    // erase the table's reference meanwhile.
    std::shared_ptr<ThreadObject> obj = it->second;
    auto finished = [&] { return obj->finished; };
    if (milliseconds == INFINITE) {
        obj->changed.wait(lock, finished);
    } else {
        // A fixed deadline on the steady clock, so stray wakeups do not extend the wait. With 0
        // milliseconds this is a plain test of the flag.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        if (!obj->changed.wait_until(lock, deadline, finished)) return WAIT_TIMEOUT;
    }
    // The start routine has returned; join so that the thread has also left
    // this library and its exit path before the wait reports it ended.
    for (;;) {
        // Joined means another waiter did the work. Detached means the handle was closed during
        // the wait, so the pthread may no longer be joined.
        if (obj->joined || obj->detached) return WAIT_OBJECT_0;
        if (!obj->joining) {
            // A pthread may be joined once only. Claiming it under mu before unlocking makes later
            // waiters wait and stops CloseHandle from detaching it.
            obj->joining = true;
            const pthread_t thread = obj->thread;
            // Joining with mu held would stall every other thread that uses the layer until the
            // thread has gone.
            lock.unlock();
            pthread_join(thread, nullptr);
            lock.lock();
            obj->joined = true;
            obj->changed.notify_all();
            return WAIT_OBJECT_0;
        }
        // Another waiter is joining; its notification, or a stray wakeup, leads back to the checks
        // at the top.
        obj->changed.wait(lock);
    }
}

// Closes the handle, not the thread: a running thread continues, and waiters already inside
// WaitForSingleObject keep their own reference.
BOOL WINAPI CloseHandle(HANDLE handle) {
    State& s = S();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.threadHandles.find(FromHandle(handle));
        if (it != s.threadHandles.end()) {
            ThreadObject& obj = *it->second;
            // With no join done or under way, nobody can join once the handle is gone, so the
            // pthread is detached to free its resources when it ends. Detaching a joined pthread
            // would be undefined.
            if (!obj.joined && !obj.joining && !obj.detached) {
                obj.detached = true;
                pthread_detach(obj.thread);
            }
            s.threadHandles.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

// The first call on a foreign thread registers it, so the returned id can be posted to
// immediately.
DWORD WINAPI GetCurrentThreadId(void) { return Current()->id; }

DWORD WINAPI GetLastError(void) { return Current()->lastError; }

// Stored per thread without a lock, but registering a new thread locks mu, so this must not be
// called with mu held.
void WINAPI SetLastError(DWORD error) { Current()->lastError = error; }

// ---- debugger output -----------------------------------------------------------

void WINAPI OutputDebugStringA(LPCSTR text) {
    if (text == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(DebugMutex());
    // The sink replaces standard error and gets the text as passed, with no newline added. Other
    // threads' output waits until it returns.
    if (g_debugSink != nullptr) {
        g_debugSink(text, g_debugContext);
        return;
    }
    const size_t length = std::strlen(text);
    // Text that already ends a line is written directly, without a copy. The length test protects
    // the index for empty text.
    if (length > 0 && text[length - 1] == '\n') {
        WriteAll(STDERR_FILENO, text, length);
    } else {
        // Text and newline go out in one buffer, which makes it less likely that other writers to
        // standard error split the line.
        std::string line(text, length);
        line.push_back('\n');
        WriteAll(STDERR_FILENO, line.data(), line.size());
    }
}

// Waits for a sink call running on another thread, so after the return the old context is no
// longer in use there. Null returns output to standard error.
void VeskaSetDebugOutputSink(VeskaDebugSink sink, void* context) {
    std::lock_guard<std::recursive_mutex> lock(DebugMutex());
    g_debugSink = sink;
    g_debugContext = context;
}

}  // extern "C"
