// Windows has no descriptor for a message queue; programs wait with
// MsgWaitForMultipleObjectsEx instead. Ctrl+C and Ctrl+Break reach a console
// program as calls of its console control handlers, on a thread of their
// own, and interrupt no wait. The module adds a handler of its own, after
// the C runtime's (which runs the program's SIGINT action: lua.exe's raises
// "interrupted!" in whatever Lua code runs next, a handler's), so that the
// system calls it first. While the interrupt is taken (TakeInterrupt) it
// sets the pending flag and an event that every wait also waits on, and
// returns TRUE: the event ends there, the program's action does not run.
// Otherwise it only ends a wait in progress (as Interrupted, as a signal
// ends poll on Linux with EINTR) and passes the event on, so that the
// program's own handling follows as before (veska-host's stop).
#include "thread_message_wait.h"

#include <atomic>
#include <csignal>

namespace {

std::atomic<int> g_waiting{0};  // waits in progress
std::atomic<bool> g_taken{false};
std::atomic<bool> g_interruptPending{false};
HANDLE g_interrupt = nullptr;  // auto-reset: set by a Ctrl+C that a wait is to see

BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (g_taken.load()) {
        g_interruptPending.store(true);
        SetEvent(g_interrupt);
        return TRUE;
    }
    if (g_waiting.load() > 0) SetEvent(g_interrupt);
    return FALSE;
}

// The event, with the handler added on first use. The system keeps the
// handler's address for the rest of the process, so the module stays
// loaded. The C runtime adds its handler when the program first sets a
// SIGINT action: asked for that action before this runs, the runtime's is
// in place, and this one, added later, is called before it.
HANDLE InterruptEvent() {
    static const HANDLE event = [] {
        const HANDLE created = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HMODULE self = nullptr;
        const auto address = reinterpret_cast<LPCWSTR>(reinterpret_cast<uintptr_t>(&OnConsoleControl));
        if (created != nullptr &&
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN, address, &self)) {
            g_interrupt = created;
            SetConsoleCtrlHandler(OnConsoleControl, TRUE);
        }
        return created;
    }();
    return event;
}

// The C runtime's SIGINT action (the runtime the program shares with the
// module), read by setting and putting it back.
bool ProgramHandlesSigint() {
    const auto action = std::signal(SIGINT, SIG_IGN);
    std::signal(SIGINT, action);
    return action != SIG_DFL && action != SIG_IGN && action != SIG_ERR;
}

}  // namespace

int ThreadMessageFd(DWORD) { return -1; }

const char* NoThreadMessageFdReason() {
    return "Windows has no descriptor for a thread's messages: call loop.pump() from the program's own loop "
           "(a timer or an idle callback), or loop.run()";
}

MessageWait WaitForThreadMessages(int waitMs) {
    const HANDLE interrupt = InterruptEvent();
    const DWORD count = interrupt != nullptr ? 1 : 0;
    g_waiting.fetch_add(1);
    const DWORD r = MsgWaitForMultipleObjectsEx(count, &interrupt, waitMs < 0 ? INFINITE : static_cast<DWORD>(waitMs),
                                                QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    g_waiting.fetch_sub(1);
    if (count == 1 && r == WAIT_OBJECT_0) return MessageWait::Interrupted;
    if (r == WAIT_OBJECT_0 + count) return MessageWait::Ready;
    return r == WAIT_TIMEOUT ? MessageWait::TimedOut : MessageWait::Failed;
}

bool TakeInterrupt() {
    if (!ProgramHandlesSigint() || InterruptEvent() == nullptr) return false;
    g_taken.store(true);
    return true;
}

void GiveBackInterrupt() { g_taken.store(false); }

bool InterruptPending() { return g_interruptPending.load(); }

void ClearInterrupt() {
    g_interruptPending.store(false);
    ResetEvent(g_interrupt);
}
