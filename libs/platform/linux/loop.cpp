// veska/loop.h: the Windows-named loop calls of the layer behind C names.
#include "veska/loop.h"

#include "veska/platform_ext.h"

extern "C" {

int veska_loop_fd(void) { return VeskaThreadMessageFd(); }

int veska_loop_pump(int max_messages) {
    int dispatched = 0;
    MSG message;
    while (max_messages <= 0 || dispatched < max_messages) {
        if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) break;
        if (message.message == WM_QUIT) return VESKA_LOOP_QUIT;
        TranslateMessage(&message);
        DispatchMessageW(&message);
        ++dispatched;
    }
    return dispatched;
}

int veska_loop_wait(int timeout_ms) { return VeskaWaitThreadMessages(timeout_ms < 0 ? -1 : timeout_ms); }

}  // extern "C"
