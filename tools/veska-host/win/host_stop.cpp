// Stop requests of veska-host on Windows, in place of SIGINT and SIGTERM:
// - the console's events: Ctrl+C, Ctrl+Break, closing the console, and
//   log-off and shut-down for a process that gets them there;
// - a hidden top-level window of the host's own, on a thread of its own:
//   WM_CLOSE (what taskkill without /F sends), and WM_QUERYENDSESSION and
//   WM_ENDSESSION (log-off and shut-down, which a program that loads user32
//   gets only as window messages, and a message-only window never gets).
// The first request starts a stop and wakes the message loop with a posted
// WM_NULL; the loop closes the module's intake, dispatches what was
// received and ends with code 0. A second request during the stop ends the
// process at once with code 130. Where the system ends the process as soon
// as the handler returns (console closed, session ended) the handler waits,
// so that the loop finishes its drain, closes the Lua state and exits.
#include "host_stop.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

constexpr const wchar_t* kStopWindowClass = L"VeskaHostStopWindow";

std::atomic<bool> g_stopping{false};
std::atomic<bool> g_signalled{false};
std::atomic<int> g_quitCode{0};
std::atomic<DWORD> g_loopThread{0};
std::atomic<bool> g_quiet{false};

// Any thread: the first call starts a stop, a later one ends the process.
// The lines are those of Linux's signals.
void RequestSystemStop() {
    if (g_stopping.exchange(true)) {
        std::fputs("veska-host: stop signal during the stop, exiting at once\n", stderr);
        std::fflush(stderr);  // the C runtime buffers a standard error that is not a console
        // Not ExitProcess: that would end the loop's thread wherever it is
        // (inside a handler, holding the module's locks) and then run the
        // modules' unload code. Nothing is left to tidy that the system
        // does not.
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(ForcedExitCode(SIGINT)));
    }
    g_signalled.store(true);
    if (!g_quiet.load()) {
        std::fputs("veska-host: stopping: dispatching what was received (a second signal exits at once)\n", stderr);
        std::fflush(stderr);
    }
    PostThreadMessageW(g_loopThread.load(), WM_NULL, 0, 0);
}

BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        RequestSystemStop();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends as soon as this returns: wait, so that the loop's
        // thread closes the Lua state and exits itself.
        RequestSystemStop();
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

LRESULT CALLBACK StopWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CLOSE:
        RequestSystemStop();
        return 0;  // not destroyed: the host ends by itself
    case WM_QUERYENDSESSION:
        return TRUE;  // the host may end; it stops on WM_ENDSESSION
    case WM_ENDSESSION:
        if (wParam) {
            // The session ends when this returns: the same wait as for a
            // console that closes.
            RequestSystemStop();
            Sleep(INFINITE);
        }
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// The window's thread: creates the window (hidden, top-level, so that
// taskkill and the session's end find it) and serves it until the process
// ends.
DWORD WINAPI StopWindowThread(void* ready) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = StopWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kStopWindowClass;
    RegisterClassExW(&windowClass);
    const HWND window = CreateWindowExW(0, kStopWindowClass, L"veska-host", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                        nullptr, windowClass.hInstance, nullptr);
    if (window == nullptr)
        std::fprintf(stderr, "veska-host: cannot create the window that takes WM_CLOSE and the end of the session "
                             "(error %lu); Ctrl+C still stops the host\n", GetLastError());
    SetEvent(static_cast<HANDLE>(ready));
    if (window == nullptr) return 1;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return 0;
}

// Starts the window's thread and waits until its window exists (or could
// not be made), so that a request from then on is seen.
bool StartStopWindow() {
    const HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ready == nullptr) return false;
    const HANDLE thread = CreateThread(nullptr, 0, StopWindowThread, ready, 0, nullptr);
    if (thread != nullptr) {
        WaitForSingleObject(ready, INFINITE);
        CloseHandle(thread);
    }
    CloseHandle(ready);
    return thread != nullptr;
}

}  // namespace

// The handler is installed on the thread that will run the loop, whose
// message queue is created here so that a wake-up posted from now on is kept.
bool BlockHostSignals() {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
    g_loopThread.store(GetCurrentThreadId());
    return SetConsoleCtrlHandler(OnConsoleControl, TRUE) != 0 && StartStopWindow();
}

// Nothing to enable: the handler posts to the loop's queue itself.
int EnableHostSignals() { return 0; }

// Windows has no SIGUSR1 or SIGHUP: no counts or reload are ever asked for.
SignalRequests TakeSignalRequests() { return SignalRequests{}; }

void QuietHostNotices() { g_quiet.store(true); }

void RequestHostStop(int code) {
    if (g_stopping.exchange(true)) return;
    g_quitCode.store(code);
}

bool TakeStopRequest(int& code) {
    if (!g_stopping.load()) return false;
    code = g_signalled.load() ? 0 : g_quitCode.load();
    return true;
}
