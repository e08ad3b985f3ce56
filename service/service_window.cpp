/*
 * Routes the listener's posted messages to the service linked through GWL_USERDATA. That slot is
 * zero until CreateMessageWindow fills it and after DestroyMessageWindow clears it, so earlier and
 * later messages skip the service.
 */
#include "service/service_window.h"

#include <cstdint>

#include "service/notify_service.h"

LRESULT CALLBACK ServiceWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* service = reinterpret_cast<NotifyService*>(static_cast<intptr_t>(GetWindowLongW(window, GWL_USERDATA)));
    if (service != nullptr) {
        if (message == WM_CHANNEL_DISCONNECT) {
            service->OnDisconnectEvent();
        } else if (message == WM_CHANNEL_PACKET) {
            service->OnPacketEvent();
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}
