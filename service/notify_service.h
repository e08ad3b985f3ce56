// The process-wide service: message window, channel 33 and listener thread.
#pragma once

#include <kespIPC.h>

#include "service/worker_thread.h"
#include "veska/win32.h"

// The channel the service opens and the listener's wait per pass.
constexpr uint32_t kNotifyChannelNumber = 33;
constexpr uint32_t kListenerWaitMs = 1000;

class NotifyService {
public:
    // The one service of the process, created on first use (a failed
    // creation leaves the next call to try again). Throws what new throws.
    static NotifyService& Instance();
    // Tears the service down, if there is one; a later Instance creates a new
    // one. Run when the last Lua state that loaded the module on the window
    // thread closes, and with the module's static objects (module unload or
    // process end). From a thread other than the window thread the window
    // cannot be destroyed: it is unlinked and the module is pinned (never
    // unloaded), so its window procedure stays valid.
    static void TearDown();

    NotifyService();
    NotifyService(const NotifyService&) = delete;
    NotifyService& operator=(const NotifyService&) = delete;
    virtual ~NotifyService();

    // Opens the channel and starts the listener unless already started.
    bool Start();
    // Closes the channel and asks the listener to stop; does not wait.
    bool Stop();

    // Listener thread: one wait on the channel, turned into one message.
    int WaitOnce(uint32_t timeoutMs);
    // Waits for the listener, then destroys the channel.
    DWORD JoinListener();

    // Registers the window class under this module's instance (each mapping
    // of the module has its own class and procedure) and creates the window,
    // owned by the calling thread.
    void CreateMessageWindow();
    // Unlinks and destroys the window and unregisters the class; when the
    // window cannot be destroyed (another thread owns it) the module is
    // pinned instead.
    void DestroyMessageWindow();
    // Whether the calling thread is the one that created the window.
    bool IsWindowThread() const { return GetCurrentThreadId() == windowThread_; }

    // Window thread: take one packet or one disconnect record and dispatch it.
    void OnPacketEvent();
    void OnDisconnectEvent();

    HWND Window() const { return window_; }
    ChannelHandle Channel() const { return channel_; }
    bool IsStarted() const { return started_; }
    ChannelListenerThread& Listener() { return listener_; }

private:
    HWND window_ = nullptr;
    ChannelHandle channel_ = 0;
    bool started_ = false;
    ChannelListenerThread listener_;
    DWORD windowThread_ = 0;
};
