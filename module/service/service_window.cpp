#include "service_window.h"

#include <cstdint>

#include "notify_service.h"

LRESULT CALLBACK ServiceWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* service = reinterpret_cast<NotifyService*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (service != nullptr) {
        // Either message is a wake: the drain takes packets and disconnect
        // records alike, in the order the channel received them.
        if (message == WM_CHANNEL_DISCONNECT || message == WM_CHANNEL_PACKET) service->DrainSlice();
    }
    return DefWindowProcW(window, message, wParam, lParam);
}
