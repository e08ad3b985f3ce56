#include "service/notify_service.h"

#include <cstdint>
#include <exception>
#include <string>

#include "service/notification_dispatch.h"
#include "service/service_window.h"

namespace {

bool g_created = false;
NotifyService* g_service = nullptr;

// Tears the service down with the module's static objects: at dlclose of
// the module, or at process exit when it is never unloaded. A static
// destructor is tied to this module, whereas a handler registered with
// atexit is not under every runtime (ThreadSanitizer runs those at process
// exit, after the module is gone).
struct ServiceOwner {
    ~ServiceOwner() {
        delete g_service;
        g_service = nullptr;
    }
};

}  // namespace

NotifyService& NotifyService::Instance() {
    if (!g_created) {
        g_created = true;
        g_service = new NotifyService();
        static ServiceOwner owner;
    }
    return *g_service;
}

NotifyService::NotifyService() {
    CreateMessageWindow();
    listener_.SetOwner(this);
}

NotifyService::~NotifyService() {
    // The channel is closed before the listener is asked to stop and
    // destroyed only after it has ended; the window outlives the listener,
    // so every message it posts has a live target.
    Stop();
    JoinListener();
    DestroyMessageWindow();
}

bool NotifyService::Start() {
    if (started_) return false;
    channel_ = ChannelCreate(kNotifyChannelNumber);
    if (channel_ != 0) {
        listener_.Start(false);
        started_ = true;
    }
    return started_;
}

bool NotifyService::Stop() {
    if (!started_) return false;
    if (channel_ != 0) ChannelClose(channel_);
    listener_.RequestStop();
    started_ = false;
    return true;
}

int NotifyService::WaitOnce(uint32_t timeoutMs) {
    const int event = ChannelWaitForEvent(channel_, timeoutMs);
    if (event == KESP_EVENT_PACKET) {
        PostMessageW(window_, WM_CHANNEL_PACKET, 0, 0);
    } else if (event == KESP_EVENT_DISCONNECT) {
        PostMessageW(window_, WM_CHANNEL_DISCONNECT, 0, 0);
    }
    return event;
}

DWORD NotifyService::JoinListener() {
    const DWORD result = listener_.Join();
    if (channel_ != 0) {
        ChannelDestroy(channel_);
        channel_ = 0;
    }
    return result;
}

void NotifyService::CreateMessageWindow() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(WNDCLASSEXW);
    windowClass.style = 0;
    windowClass.lpfnWndProc = ServiceWindowProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 4;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kServiceWindowClass;
    // A class of that name that already exists stays in use.
    RegisterClassExW(&windowClass);
    window_ = CreateWindowExW(0, kServiceWindowClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    SetWindowLongW(window_, GWL_USERDATA, static_cast<LONG>(reinterpret_cast<intptr_t>(this)));
}

void NotifyService::DestroyMessageWindow() {
    if (window_ != nullptr) {
        SetWindowLongW(window_, GWL_USERDATA, 0);
        DestroyWindow(window_);
        window_ = nullptr;
    }
    UnregisterClassW(kServiceWindowClass, GetModuleHandleW(nullptr));
}

namespace {

// A failure inside one dispatch (an allocation, say) is reported and ends
// that event only; the host's loop and the next event go on.
template <typename Dispatch>
void Guarded(Dispatch dispatch) {
    try {
        dispatch();
    } catch (const std::exception& error) {
        OutputDebugStringA((std::string("NotifyService: dispatch failed: ") + error.what()).c_str());
    } catch (...) {
        OutputDebugStringA("NotifyService: dispatch failed.");
    }
}

}  // namespace

void NotifyService::OnDisconnectEvent() {
    DisconnectRecord record;
    if (ChannelGetDisconnect(channel_, &record)) Guarded([&] { DispatchDisconnect(&record); });
}

void NotifyService::OnPacketEvent() {
    SharePacket* packet = ChannelGetRecvPacket(channel_);
    if (packet == nullptr) return;
    Guarded([&] { DispatchPacket(packet); });
    DestroySharePacket(packet);
}
