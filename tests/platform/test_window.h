// A window class for tests whose procedure records every call it receives.
#pragma once

#include "veska/win32.h"

#include <mutex>
#include <string>
#include <vector>

// Registers a window class whose procedure appends each message it gets, with the id of the thread
// it ran on, to one process-wide log that every instance shares. Tests create message-only windows
// through an instance, post and dispatch messages, then read a copy of the log. The log outlives
// the instances, so a test that counts calls must clear it first.
struct RecordedCall {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD thread;
};

class RecordingClass {
public:
    explicit RecordingClass(const std::wstring& name) : name_(name) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &RecordingClass::Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = name_.c_str();
        atom_ = RegisterClassExW(&wc);
    }
    // Unregistering fails while a window of the class exists, so destroy the windows before the
    // instance goes out of scope.
    ~RecordingClass() { UnregisterClassW(name_.c_str(), GetModuleHandleW(nullptr)); }
    RecordingClass(const RecordingClass&) = delete;
    RecordingClass& operator=(const RecordingClass&) = delete;

    ATOM atom() const { return atom_; }
    const wchar_t* name() const { return name_.c_str(); }

    HWND Create() const {
        return CreateWindowExW(0, name_.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    }

    // The procedure's result, so callers can tell it ran.
    static LRESULT ResultFor(UINT message) { return static_cast<LRESULT>(message) + 100000; }

    static std::vector<RecordedCall> Calls() {
        std::lock_guard<std::mutex> lock(Mutex());
        return Log();
    }
    static void Clear() {
        std::lock_guard<std::mutex> lock(Mutex());
        Log().clear();
    }

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        {
            std::lock_guard<std::mutex> lock(Mutex());
            Log().push_back({window, message, wParam, lParam, GetCurrentThreadId()});
        }
        // Lets a test end the owner's message loop by posting: WM_APP + 99 with wParam 5 queues a
        // quit whose WM_QUIT carries 5. The log's lock is already released here.
        if (message == WM_APP + 99) PostQuitMessage(static_cast<int>(wParam));
        return ResultFor(message);
    }
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<RecordedCall>& Log() {
        static std::vector<RecordedCall> log;
        return log;
    }

    std::wstring name_;
    ATOM atom_ = 0;
};

// Empties the calling thread's queue, pending quit included.
inline void DrainQueue() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
}
