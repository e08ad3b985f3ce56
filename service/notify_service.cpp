#include "service/notify_service.h"

#include <cstdint>
#include <exception>
#include <string>

#include "service/notification_dispatch.h"
#include "service/service_window.h"

namespace {

NotifyService* g_service = nullptr;

// Tears the service down with the module's static objects: at dlclose of
// the module, or at process exit when it is never unloaded. A static
// destructor is tied to this module, whereas a handler registered with
// atexit is not under every runtime (ThreadSanitizer runs those at process
// exit, after the module is gone).
struct ServiceOwner {
    ~ServiceOwner() { NotifyService::TearDown(); }
};

// The handle of the module that holds this code (the executable's when the
// service is linked into a program).
HMODULE ThisModule() {
    HMODULE module = nullptr;
    const auto address = reinterpret_cast<LPCWSTR>(reinterpret_cast<uintptr_t>(&ServiceWindowProc));
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           address, &module))
        return module;
    return GetModuleHandleW(nullptr);
}

// Keeps the module loaded for the rest of the process.
void PinThisModule() {
    HMODULE module = nullptr;
    const auto address = reinterpret_cast<LPCWSTR>(reinterpret_cast<uintptr_t>(&ServiceWindowProc));
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN, address, &module))
        OutputDebugStringA("VeskaService: the module could not be kept loaded for its window.");
}

}  // namespace

NotifyService& NotifyService::Instance() {
    if (g_service == nullptr) {
        // Stored only once constructed: a failed new leaves it null.
        g_service = new NotifyService();
        static ServiceOwner owner;
    }
    return *g_service;
}

void NotifyService::TearDown() {
    NotifyService* service = g_service;
    g_service = nullptr;
    delete service;
}

NotifyService::NotifyService() {
    windowThread_ = GetCurrentThreadId();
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
    // At process exit the system may have ended the thread already (Windows
    // does, before it unloads modules): then there is nothing to wait for.
    const DWORD result = listener_.HasEnded() ? WAIT_OBJECT_0 : listener_.Join();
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
    // Under this module's instance, so that another mapping of the module
    // never finds this class with a procedure that is not its own.
    windowClass.hInstance = ThisModule();
    windowClass.lpszClassName = kServiceWindowClass;
    // A class of that name that already exists stays in use.
    RegisterClassExW(&windowClass);
    window_ = CreateWindowExW(0, kServiceWindowClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              windowClass.hInstance, nullptr);
    SetWindowLongW(window_, GWL_USERDATA, static_cast<LONG>(reinterpret_cast<intptr_t>(this)));
}

void NotifyService::DestroyMessageWindow() {
    if (window_ != nullptr) {
        SetWindowLongW(window_, GWL_USERDATA, 0);
        // Only the window's own thread can destroy it. Elsewhere the window
        // and its class stay, so the procedure they point at must stay too.
        if (!DestroyWindow(window_)) PinThisModule();
        window_ = nullptr;
    }
    UnregisterClassW(kServiceWindowClass, ThisModule());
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
