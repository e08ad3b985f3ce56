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
    // The one service of the process, created on first use and torn down
    // with the module's static objects (module unload or process end).
    static NotifyService& Instance();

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

    void CreateMessageWindow();
    void DestroyMessageWindow();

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
};
