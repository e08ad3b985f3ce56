#include "message_pass.h"

#include <algorithm>

#include "host_stop.h"
#include "veska/win32.h"

void CallHook(const std::function<void()>& hook) {
    if (hook) hook();
}

bool StopMayEnd(const MessageLoopHooks& hooks, const LoopState& state, bool hadMessage, int* waitMs) {
    *waitMs = 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(state.stopDeadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        if (hooks.stopDraining && hooks.stopDraining()) CallHook(hooks.stopGivenUp);
        return true;
    }
    if (hadMessage) return false;
    if (!hooks.stopDraining || !hooks.stopDraining()) return true;
    // Short waits: the module's last events may come without a message.
    *waitMs = static_cast<int>(std::min<long long>(left.count(), 10));
    return false;
}

bool RunMessagePass(const MessageLoopHooks& hooks, LoopState& state) {
    // The requests of the signals so far (the stop's too). On Linux the
    // signals' descriptor is emptied after a wait found it readable, before
    // the next pass looks here, so none is missed.
    const SignalRequests requests = TakeSignalRequests();
    if (!state.stopping && TakeStopRequest(state.exitCode)) {
        // Nothing more comes in; what was received is still dispatched, and
        // the loop ends once the queue is empty.
        state.stopping = true;
        state.stopDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hooks.stopWaitMs);
        CallHook(hooks.closeIntake);
    }
    if (requests.printCounts) CallHook(hooks.printCounts);
    // A reload runs between two messages: what arrives meanwhile waits in
    // the channel for the state that then runs the handlers.
    if (requests.reload && !state.stopping) CallHook(hooks.reload);
    MSG message;
    if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) return false;
    if (message.message == WM_QUIT) {
        RequestHostStop(static_cast<int>(message.wParam));
    } else {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}
