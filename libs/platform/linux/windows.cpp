// Windows: creation and destruction by the owning thread, the user-data slot
// and the default window procedure.
#include <unistd.h>

#include "message_queue.h"
#include "platform_state.h"
#include "window_classes.h"

using namespace veska::platform;

extern "C" {

// Keeps windows as entries in State::windows, each tied to the thread that created it and to its
// class. Creation copies the class's procedure and counts the window in the class; destruction,
// open to the owner alone, undoes the count and purges the window's queued messages. Neither step
// calls the window procedure. The other functions look the id up under State::mu, and errors are
// set once that lock is released, since SetLastError may need it.
HWND WINAPI CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR, DWORD, int, int, int, int, HWND parent,
                            HMENU, HINSTANCE instance, LPVOID) {
    if (className == nullptr) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    ClassKey key = ClassKeyOf(instance, className);
    // Fetched before the lock: on a thread's first call Current() takes State::mu, which is not
    // recursive.
    ThreadInfo* self = Current();
    State& s = S();
    DWORD error = ERROR_SUCCESS;
    HWND result = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.classes.find(key);
        // The parent is only checked, not stored, and a bad parent is reported ahead of an unknown
        // class. Null and HWND_MESSAGE need no table entry.
        if (parent != nullptr && parent != HWND_MESSAGE && s.windows.count(FromHandle(parent)) == 0) {
            error = ERROR_INVALID_WINDOW_HANDLE;
        } else if (it == s.classes.end()) {
            error = ERROR_CANNOT_FIND_WND_CLASS;
        } else {
            Window w;
            w.owner = self->id;
            w.cls = it->second;
            w.proc = it->second->proc;
            // Keeps UnregisterClassW from removing the class until EraseWindow takes this back.
            ++it->second->windows;
            // Windows and threads draw from one counter, so no window shares its handle value with
            // a thread, and an old handle never names a newer window.
            uintptr_t id = AllocateHandle(s);
            s.windows.emplace(id, std::move(w));
            result = ToHwnd(id);
        }
    }
    if (error != ERROR_SUCCESS) SetLastError(error);
    return result;
}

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
            // Erased before the purge, so that no new poster can find the window and queue a
            // message behind it.
            EraseWindow(s, it);
            // Waits for a poster that found the window before it was erased.
            std::lock_guard<std::mutex> queue(self->queueMu);
            // The owner check above makes the caller's own queue the one to purge.
            PurgeWindowMessages(self, window);
        }
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// A snapshot: unless the caller owns the window, it may be gone by the time the answer is used.
// Sets no last error.
BOOL WINAPI IsWindow(HWND window) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.windows.count(FromHandle(window)) != 0 ? TRUE : FALSE;
}

// The thread that created the window, 0 for no window; the process id is
// the calling process's, as every window here belongs to it.
DWORD WINAPI GetWindowThreadProcessId(HWND window, DWORD* processId) {
    State& s = S();
    DWORD owner = 0;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.windows.find(FromHandle(window));
        if (it != s.windows.end()) owner = it->second.owner;
    }
    // Thread ids are never 0, so 0 can stand for a missing window. In that case processId is left
    // unwritten.
    if (owner == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (processId != nullptr) *processId = static_cast<DWORD>(getpid());
    return owner;
}

// Any thread may swap the value, not just the owner. A return of 0 may be the old value or a
// failure, and success leaves the last error as it was, so a caller that must tell them apart
// clears it beforehand.
LONG_PTR WINAPI SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    State& s = S();
    DWORD error = ERROR_SUCCESS;
    LONG_PTR previous = 0;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.windows.find(FromHandle(window));
        if (it == s.windows.end()) {
            error = ERROR_INVALID_WINDOW_HANDLE;
        } else if (index != GWLP_USERDATA) {
            error = ERROR_INVALID_INDEX;
        } else {
            previous = it->second.userData;
            it->second.userData = value;
        }
    }
    if (error != ERROR_SUCCESS) SetLastError(error);
    return previous;
}

// As with the setter, 0 is also a valid stored value; a new window starts with it.
LONG_PTR WINAPI GetWindowLongPtrW(HWND window, int index) {
    State& s = S();
    DWORD error = ERROR_SUCCESS;
    LONG_PTR value = 0;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.windows.find(FromHandle(window));
        if (it == s.windows.end())
            error = ERROR_INVALID_WINDOW_HANDLE;
        else if (index != GWLP_USERDATA)
            error = ERROR_INVALID_INDEX;
        else
            value = it->second.userData;
    }
    if (error != ERROR_SUCCESS) SetLastError(error);
    return value;
}

// Ends the handling of every message with 0 and has no side effects.
LRESULT WINAPI DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }

}  // extern "C"
