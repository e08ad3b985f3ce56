/*
 * Runs the calling thread's window messages until a condition holds, a message arrives or a time
 * limit passes. Both entry points empty the queue first and sleep only when nothing is left,
 * against one deadline fixed on entry.
 */
#include "message_pump.h"

namespace {

bool WaitForMessages(std::chrono::steady_clock::time_point deadline) {
    // The cast truncates, so 0.9 ms left counts as 0 and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    return MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                       MWMO_INPUTAVAILABLE) == WAIT_OBJECT_0;
}

}  // namespace

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
            // Tested after each dispatch, so messages behind the deciding one stay queued.
            if (done()) return true;
        }
        if (!WaitForMessages(deadline)) return done();
    }
    return true;
}

bool TakeMessage(MSG& message, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) return true;
        if (!WaitForMessages(deadline)) return false;
    }
}
