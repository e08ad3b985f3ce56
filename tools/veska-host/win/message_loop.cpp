// The host's message loop on Windows, one message per pass as on Linux: the
// stop request and the hooks are looked at between two messages, and an
// empty queue is waited on with MsgWaitForMultipleObjectsEx, as long as the
// afterPass hook allows. On the first stop request the module's intake is
// closed and what is still queued is dispatched; the loop then returns the
// request's code. WM_QUIT asks for a stop with its code.
#include "message_loop.h"

#include <windows.h>

#include "host_stop.h"
#include "message_pass.h"

int RunMessageLoop(const MessageLoopHooks& hooks) {
    if (EnableHostSignals() < 0) return 1;
    LoopState state;
    for (;;) {
        const bool hadMessage = RunMessagePass(hooks, state);
        if (state.stopping) {
            CallHook(hooks.afterPass);
            int waitMs = 0;
            if (StopMayEnd(hooks, state, hadMessage, &waitMs)) return state.exitCode;
            if (waitMs > 0 && MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(waitMs), QS_ALLINPUT,
                                            MWMO_INPUTAVAILABLE) == WAIT_FAILED)
                return 1;
            continue;
        }
        if (!hadMessage) {
            const int timeoutMs = hooks.timeoutMs ? hooks.timeoutMs() : -1;
            const DWORD wait = MsgWaitForMultipleObjectsEx(0, nullptr, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs),
                                                           QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            if (wait == WAIT_FAILED) return 1;
        }
        CallHook(hooks.afterPass);
    }
}
