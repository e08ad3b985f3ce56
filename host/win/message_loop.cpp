// The host's message loop on Windows: GetMessageW and DispatchMessageW, one
// message per pass, looking for a stop request (host/win/host_stop.cpp)
// after each. On the first one the module's intake is closed and what is
// still queued is dispatched; the loop then returns the request's code.
// WM_QUIT asks for a stop with its code.
#include "host/message_loop.h"

#include <windows.h>

#include "host/host_stop.h"

int RunMessageLoop(const std::function<void()>& closeIntake) {
    bool stopping = false;
    int exitCode = 0;
    for (;;) {
        if (!stopping && TakeStopRequest(exitCode)) {
            stopping = true;
            closeIntake();
        }
        MSG message;
        if (stopping) {
            if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) return exitCode;
        } else if (GetMessageW(&message, nullptr, 0, 0) == -1) {
            return 1;
        }
        if (message.message == WM_QUIT) {
            RequestHostStop(static_cast<int>(message.wParam));
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}
