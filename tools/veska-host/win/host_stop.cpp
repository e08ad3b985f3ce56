// Stop requests of veska-host on Windows: Ctrl+C, Ctrl+Break and closing the
// console take the place of SIGINT and SIGTERM. The console handler runs on
// a thread of its own; the first event starts a stop and wakes the message
// loop with a posted WM_NULL, a second one during the stop exits at once.
#include "host_stop.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

std::atomic<bool> g_stopping{false};
std::atomic<bool> g_signalled{false};
std::atomic<int> g_quitCode{0};
std::atomic<DWORD> g_loopThread{0};
std::atomic<bool> g_quiet{false};

BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    if (g_stopping.exchange(true)) {
        std::fputs("veska-host: stop signal during the stop, exiting at once\n", stderr);
        ExitProcess(static_cast<UINT>(ForcedExitCode(SIGINT)));
    }
    g_signalled.store(true);
    if (!g_quiet.load())
        std::fputs("veska-host: stopping: dispatching what was received (a second signal exits at once)\n", stderr);
    PostThreadMessageW(g_loopThread.load(), WM_NULL, 0, 0);
    // Closing the console ends the process as soon as this returns: wait,
    // so that the loop's thread closes the Lua state and exits itself.
    if (event == CTRL_CLOSE_EVENT) Sleep(INFINITE);
    return TRUE;
}

}  // namespace

// The handler is installed on the thread that will run the loop, whose
// message queue is created here so that a wake-up posted from now on is kept.
bool BlockHostSignals() {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
    g_loopThread.store(GetCurrentThreadId());
    return SetConsoleCtrlHandler(OnConsoleControl, TRUE) != 0;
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
