// The host's message loop on Windows, one message per pass as on Linux: the
// stop request and the hooks are looked at between two messages, and an
// empty queue is waited on with MsgWaitForMultipleObjectsEx, as long as the
// afterPass hook allows. On the first stop request the module's intake is
// closed and what is still queued is dispatched; the loop then returns the
// request's code. WM_QUIT asks for a stop with its code.
#include "host/message_loop.h"

#include <windows.h>

#include "host/host_stop.h"

namespace {

void Call(const std::function<void()>& hook) {
    if (hook) hook();
}

}  // namespace

int RunMessageLoop(const MessageLoopHooks& hooks) {
    if (EnableHostSignals() < 0) return 1;
    bool stopping = false;
    int exitCode = 0;
    for (;;) {
        const SignalRequests requests = TakeSignalRequests();
        if (!stopping && TakeStopRequest(exitCode)) {
            stopping = true;
            Call(hooks.closeIntake);
        }
        if (requests.printCounts) Call(hooks.printCounts);
        if (requests.reload && !stopping) Call(hooks.reload);
        MSG message;
        const bool hadMessage = PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE);
        if (hadMessage) {
            if (message.message == WM_QUIT) {
                RequestHostStop(static_cast<int>(message.wParam));
            } else {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        if (stopping) {
            Call(hooks.afterPass);
            if (hadMessage) continue;
            return exitCode;
        }
        if (!hadMessage) {
            const int timeoutMs = hooks.timeoutMs ? hooks.timeoutMs() : -1;
            const DWORD wait = MsgWaitForMultipleObjectsEx(0, nullptr, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs),
                                                           QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            if (wait == WAIT_FAILED) return 1;
        }
        Call(hooks.afterPass);
    }
}
