// Windows has no descriptor for a message queue; programs wait with
// MsgWaitForMultipleObjectsEx instead. Ctrl+C and Ctrl+Break reach a console
// program as calls of its console control handlers, on a thread of their
// own, and interrupt no wait: a handler of the module, added before the
// program's own ones (the C runtime's, which runs Lua's SIGINT action), sets
// an event that the wait also waits on, then passes the event on unhandled,
// so that the program's own handling follows as before. The wait then ends
// as Interrupted, as a wait in poll ends on Linux with EINTR.
#include "thread_message_wait.h"

#include <atomic>

namespace {

std::atomic<int> g_waiting{0};  // waits in progress
HANDLE g_interrupt = nullptr;   // auto-reset: set by a Ctrl+C during a wait

BOOL WINAPI WakeWaitOnInterrupt(DWORD event) {
    if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && g_waiting.load() > 0) SetEvent(g_interrupt);
    return FALSE;
}

// The event, with the handler added on first use. The system keeps the
// handler's address for the rest of the process, so the module stays loaded.
HANDLE InterruptEvent() {
    static const HANDLE event = [] {
        const HANDLE created = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HMODULE self = nullptr;
        const auto address = reinterpret_cast<LPCWSTR>(reinterpret_cast<uintptr_t>(&WakeWaitOnInterrupt));
        if (created != nullptr &&
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN, address, &self)) {
            g_interrupt = created;
            SetConsoleCtrlHandler(WakeWaitOnInterrupt, TRUE);
        }
        return created;
    }();
    return event;
}

}  // namespace

int ThreadMessageFd(DWORD) { return -1; }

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
