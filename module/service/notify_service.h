// The process-wide service: message window, channel 33 and listener thread.
//
// Threads and ownership. The window thread is the thread that first loaded
// the module: it constructs and tears down the service, and every call of
// Start, Stop, CloseIntake, DrainSlice, JoinListener and the window
// operations runs on it, as do all packets, Values and Lua calls. The
// listener thread runs only WaitOnce. The service owns the window, the
// channel handle and the listener; the events it takes from the channel are
// its own until dispatched (a packet is freed right after its dispatch), also
// those of a batch still waiting for their turn.
// Shared between the two threads: the channel and window handles (set before
// the listener starts, cleared only after it ended), the listener's stop
// request, the wake flag and the closed intake, atomic. Any thread may read
// the published thread ids (OwnerThread, WindowThread).
#pragma once

#include <kespIPC.h>

#include <atomic>
#include <string>

#include "worker_thread.h"
#include "veska/win32.h"

// The channel the service opens and the listener's wait per pass.
constexpr uint32_t kNotifyChannelNumber = 33;
constexpr uint32_t kListenerWaitMs = 1000;
// After a wake that could not be posted, the listener waits only this long
// before it posts again, so that received events are not left waiting.
constexpr uint32_t kWakeRetryWaitMs = 10;
// One wake dispatches at most this many events, or for at most this long,
// before it posts the next wake and returns to the host's loop.
constexpr int kDrainSliceEvents = 256;
constexpr int kDrainSliceMs = 5;
// The window thread takes events out of the channel in batches of at most
// this many events, or until the packets taken hold this many bytes.
constexpr uint32_t kTakeBatchEvents = 64;
constexpr uint32_t kTakeBatchBytes = 1u << 20;

class NotifyService {
public:
    // The one service of the process, created on first use (a failed
    // creation leaves the next call to try again) with the calling thread as
    // its window thread. Throws what new throws. The window thread's (or a
    // loading thread's: see ForLoadingThread); callers on other threads use
    // the published thread ids below.
    static NotifyService& Instance();
    // For a thread that loads the module: the service, created as Instance
    // does when there is none, if the calling thread is its window thread;
    // null when the service is another thread's (it is then left alone).
    // Any thread; creation and teardown are serialised.
    static NotifyService* ForLoadingThread();
    // The service when the calling thread is its window thread, else null;
    // never creates it. Any thread.
    static NotifyService* Existing();
    // Any thread: the thread the process's service belongs to, 0 while there
    // is none; and the same while the service has a message window, else 0.
    // Published when the service is made (and its window, when a later
    // Start makes it), cleared before it is torn down: a thread that reads a
    // thread id here never touches the service itself.
    static DWORD OwnerThread();
    static DWORD WindowThread();
    // Tears the service down, if there is one; a later Instance creates a new
    // one. Run when the last Lua state that loaded the module on the window
    // thread closes, and with the module's static objects (module unload or
    // process end). From a thread other than the window thread the window
    // cannot be destroyed: it is unlinked and the module is pinned (never
    // unloaded), so its window procedure stays valid. While the process ends
    // (ProcessIsEnding) it only forgets the service and waits for nothing.
    static void TearDown();

    NotifyService();
    NotifyService(const NotifyService&) = delete;
    NotifyService& operator=(const NotifyService&) = delete;
    virtual ~NotifyService();

    // Opens the channel and starts the listener unless already started.
    // When it cannot serve (no message window, which a Start after the first
    // tries to create again; the channel cannot be opened; the listener
    // thread cannot be created), gives back what it took, writes one
    // debugger-output line "VeskaService: <reason>" (the reason is kept in
    // StartError) and returns false; a later Start tries again.
    bool Start();
    // Closes the channel and asks the listener to stop; does not wait.
    bool Stop();
    // Closes the intake of a started service: the channel accepts no peer
    // from now on and reads of each connection only the bytes it had
    // buffered at this moment (ChannelStopIntake); the listener goes on until
    // those are read, then ends. What was received and what those bytes
    // bring is dispatched by the following wakes, in order; one wake is
    // posted for it here. The service stays started (no later load reopens
    // the channel). False when not started or already closed.
    bool CloseIntake();
    // After CloseIntake: what it took is not all dispatched yet. *events
    // gets the events received and not dispatched, *bytes the bytes of the
    // connections still to read.
    bool Draining(uint64_t* events, uint64_t* bytes);
    // What waits to be dispatched: the events received and not dispatched
    // (taken or still queued in the channel), the bytes of the packets
    // queued in the channel, and the peers connected. False when the
    // service has no channel.
    struct Waiting {
        uint64_t events = 0;
        uint64_t bytes = 0;
        uint64_t peers = 0;
    };
    bool ReadWaiting(Waiting& waiting) const;
    // True while started with the intake open.
    bool IntakeOpen() const { return started_ && !intakeClosed_.load(); }
    // Why the last Start could not open the channel; empty after a success.
    const std::string& StartError() const { return startError_; }

    // Listener thread: one wait on the channel; an event posts a wake unless
    // one is outstanding (see DrainSlice), a failed post is retried on the
    // next pass. Returns the channel library's event code.
    int WaitOnce(uint32_t timeoutMs);
    // Waits for the listener, then destroys the channel and frees the events
    // taken from it and never dispatched.
    DWORD JoinListener();

    // Registers the window class under this module's instance (each mapping
    // of the module has its own class and procedure) and creates the window,
    // owned by the calling thread. On failure Window() stays null and the
    // system's error code is kept for Start's message.
    void CreateMessageWindow();
    // Unlinks and destroys the window and unregisters the class; when the
    // window cannot be destroyed (another thread owns it) the module is
    // pinned instead.
    void DestroyMessageWindow();
    // Whether the calling thread is the one that created the window.
    bool IsWindowThread() const { return GetCurrentThreadId() == windowThread_; }

    // Window thread, on a wake (WM_CHANNEL_PACKET or WM_CHANNEL_DISCONNECT):
    // clears the wake flag, then dispatches the waiting events in the order
    // the channel received them, each once (DispatchPacket or
    // DispatchDisconnect): first those still held from an earlier batch,
    // then batches taken from the channel (kTakeBatchEvents or
    // kTakeBatchBytes). After kDrainSliceEvents events or kDrainSliceMs it
    // posts the next wake and returns, so the host's loop runs between
    // slices; if that post fails it goes on draining instead. Handlers may
    // run a message loop: before a handler runs while events received before
    // its own wait (held, or left in the channel by a take that reached its
    // bound), a wake is made outstanding, so that loop gets a nested wake,
    // which drains on from where this one is, the rest of the held batch
    // first.
    void DrainSlice();
    // Window thread: the most events one wake dispatches; kDrainSliceEvents
    // unless a pump with a bound of its own lowers it for its wakes.
    void SetSliceEvents(int events) { sliceEvents_ = events; }
    int SliceEvents() const { return sliceEvents_; }

    HWND Window() const { return window_; }
    ChannelHandle Channel() const { return channel_; }
    bool IsStarted() const { return started_; }
    ChannelListenerThread& Listener() { return listener_; }

private:
    // Posts a wake unless one is outstanding; true when one is outstanding
    // afterwards. Either thread.
    bool PostWake(UINT message);
    // Window thread: takes the next batch, at most sliceLeft events (at
    // least one), into the held events; false when nothing was waiting.
    bool TakeBatch(int sliceLeft);
    // Records and reports why Start failed; returns false.
    bool FailStart(const std::string& reason);
    // Window thread: frees the packets of the events still held.
    void FreeHeldEvents();

    HWND window_ = nullptr;
    ChannelHandle channel_ = 0;
    bool started_ = false;
    ChannelListenerThread listener_;
    // Set by whoever posts a wake, cleared by the window thread before it
    // drains: at most one wake is in the queue at a time. On a cache line of
    // its own, away from the fields the window thread reads at every event
    // (the listener looks at it at every event too).
    alignas(64) std::atomic<bool> wakeOutstanding_{false};
    bool wakeRetry_ = false;  // listener thread only: the last post failed
    std::atomic<bool> intakeRead_{false};  // after CloseIntake: the listener saw every byte read
    alignas(64) int sliceEvents_ = kDrainSliceEvents;  // window thread only
    // Window thread only: events taken from the channel and not yet
    // dispatched, held_[heldNext_] up to held_[heldCount_ - 1] in the order
    // received. They belong to the service, so a nested drain dispatches
    // them first and teardown frees them.
    uint32_t heldNext_ = 0;
    uint32_t heldCount_ = 0;
    // Window thread only: the last take reached its bound of events, and
    // the bytes of its packets dispatched or being dispatched so far.
    bool takeFull_ = false;
    uint64_t heldBytes_ = 0;
    ChannelEvent held_[kTakeBatchEvents];
    std::atomic<bool> intakeClosed_{false};  // set by the window thread, read by the listener
    std::string startError_;
    DWORD windowError_ = 0;
    bool startTried_ = false;
    DWORD windowThread_ = 0;
};
