// The host's message loop on Windows: GetMessageW and DispatchMessageW until
// WM_QUIT. Ctrl+C, Ctrl+Break and closing the console run the console
// handler on a thread of their own; it posts WM_QUIT to the loop's thread,
// so the loop ends as after host.quit() with exit code 0.
#include "host/message_loop.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<DWORD> g_loopThread{0};

BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            PostThreadMessageW(g_loopThread.load(), WM_QUIT, 0, 0);
            return TRUE;
        case CTRL_CLOSE_EVENT:
            // The system ends the process as soon as this returns: wait
            // here, so that the loop's thread closes the Lua state and
            // exits the process itself (the system allows a few seconds).
            PostThreadMessageW(g_loopThread.load(), WM_QUIT, 0, 0);
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

// Windows has no signals to block: the console handler takes their place.
// It is installed on the thread that will run the loop, whose message queue
// is created here so that a quit posted from now on is kept.
bool BlockStopSignals() {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
    g_loopThread.store(GetCurrentThreadId());
    return SetConsoleCtrlHandler(OnConsoleControl, TRUE) != 0;
}

int RunMessageLoop() {
    MSG message;
    for (;;) {
        const BOOL result = GetMessageW(&message, nullptr, 0, 0);
        if (result == 0) return static_cast<int>(message.wParam);
        if (result == -1) return 1;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}
