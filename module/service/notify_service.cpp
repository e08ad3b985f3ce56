/*
** The service: one channel, two threads, one message window.
**
** Threads. The listener thread (ChannelListenerThread::Run, worker_thread.cpp)
** only waits on the channel and posts wakes; it never touches a packet, a
** Value or Lua. The window thread, the one that first loaded the module, owns
** everything else: it creates and tears down the window, the channel and the
** listener, takes the events and runs every handler. Shared between them are
** the channel and window handles (written before the listener starts), the
** listener's stop request, the wake flag and the closed intake (atomics).
** Other threads read only the published thread ids (OwnerThread,
** WindowThread), set when the service is made and cleared before teardown,
** both under g_serviceMutex.
**
** The road of one notification. A peer's packet is read by the listener
** inside ChannelWaitForEvent (kespIPC/src/server_channel.cpp) and queued in
** the channel, which announces it. WaitOnce (here) posts WM_CHANNEL_PACKET
** to the window unless a wake is already outstanding. The host's loop
** dispatches the message to ServiceWindowProc (service_window.cpp), which
** calls DrainSlice: ChannelTakeEvents hands out the waiting events in
** batches, packets and disconnect records in the one order the channel
** received them, and each goes to DispatchPacket or DispatchDisconnect
** (notification_dispatch.cpp), which reads the JSON into a Value
** (codec/) and calls the handler through CallLuaHandler (lua_bridge/). The
** packet is freed when its dispatch returns.
**
** The drain. Any number of events give one wake, which takes everything
** waiting, like libuv's uv_async_send: the flag is set by whoever posts and
** cleared by the window thread before it takes the first event, so an event
** announced after the clear posts a new wake and none is left behind. A post
** that fails (a full message queue) clears the flag again and the listener
** posts on its next pass, which then waits only kWakeRetryWaitMs. A wake
** dispatches a bounded slice (kDrainSliceEvents events or kDrainSliceMs),
** then posts the next wake and returns, so the host's loop sees its signals
** between slices. Batches make the hand-over (the handle lookup and the
** channel's lock, shared with the reading thread) cost once per batch
** instead of once per event; a batch is never larger than what is left of
** the slice. Events taken and not yet dispatched are held by the service,
** not by a drain's frame: a handler that pumps the loop runs a nested drain,
** which dispatches them first. For that loop to wake, a handler never runs
** while events received before its own wait without a wake: before each
** dispatch, when events are still held or the take reached its bound (of
** events or bytes, so the channel may hold more, announced before the
** clear), a wake is made outstanding. The flag stays set until a drain
** clears it, so that is one post per slice, which the slice's end then
** finds outstanding; a drain that ends on an empty take leaves it for one
** empty drain after. A drain returns with events held only after
** it posted the next wake (a slice that ended on its time limit), and it
** returns otherwise only on an empty take, which comes after the clear: so
** held events and those that arrive meanwhile always have a wake. The
** channel's queue bound, which counts disconnect records like packets, and
** the one batch held bound the work behind a wake. An interrupt during a
** loop run (InterruptPending) ends the slice after the event in progress,
** like its limits do: the rest waits with a wake. CloseIntake closes the
** channel for a host that stops: nothing more is read, what was received
** is drained as usual.
**
** Teardown (the destructor), in order: the channel is closed, which ends the
** listener's wait at once; the listener is asked to stop and joined; the
** channel is destroyed (events never taken go with it, and so do those
** taken and never dispatched); the window is
** unlinked and destroyed and its class unregistered. The window outlives the
** listener, so every wake has a live target. A process that ends without
** closing its Lua states (ProcessIsEnding) skips all of it.
*/
#include "notify_service.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "dispatch_stats.h"
#include "notification_dispatch.h"
#include "process_exit.h"
#include "service_window.h"
#include "thread_annotations.h"
#include "thread_message_wait.h"

namespace {

// The process's service. Created and torn down under g_serviceMutex; the
// pointer is read without it only by the window thread (Existing), which
// alone tears it down. The thread ids are published for every other thread.
veska::Mutex g_serviceMutex;
std::atomic<NotifyService*> g_service{nullptr};
std::atomic<DWORD> g_ownerThread{0};
std::atomic<DWORD> g_windowThread{0};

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

namespace {

// The service, made on the calling thread when there is none.
NotifyService& ServiceLocked() REQUIRES(g_serviceMutex) {
    NotifyService* service = g_service.load();
    if (service == nullptr) {
        // Stored only once constructed: a failed new leaves it null.
        service = new NotifyService();
        static ServiceOwner owner;
        g_service.store(service);
        g_ownerThread.store(GetCurrentThreadId());
        if (service->Window() != nullptr) g_windowThread.store(GetCurrentThreadId());
    }
    return *service;
}

}  // namespace

NotifyService& NotifyService::Instance() {
    veska::MutexLock lock(g_serviceMutex);
    return ServiceLocked();
}

NotifyService* NotifyService::ForLoadingThread() {
    veska::MutexLock lock(g_serviceMutex);
    NotifyService& service = ServiceLocked();
    return service.IsWindowThread() ? &service : nullptr;
}

NotifyService* NotifyService::Existing() {
    NotifyService* service = g_service.load();
    return g_ownerThread.load() == GetCurrentThreadId() ? service : nullptr;
}

DWORD NotifyService::OwnerThread() { return g_ownerThread.load(); }

DWORD NotifyService::WindowThread() { return g_windowThread.load(); }

void NotifyService::TearDown() {
    // A process that ends has lost the listener already, maybe inside one
    // of the channel's locks (and another thread maybe inside the lock
    // here): the system takes the pipe and the window.
    if (ProcessIsEnding()) {
        g_windowThread.store(0);
        g_ownerThread.store(0);
        g_service.store(nullptr);
        return;
    }
    veska::MutexLock lock(g_serviceMutex);
    // Unpublished first: from here on no other thread is told of it.
    g_windowThread.store(0);
    g_ownerThread.store(0);
    delete g_service.exchange(nullptr);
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
    // Without a window no wake reaches this thread: nothing is opened. The
    // constructor has just tried; a later Start (a later load) tries again.
    if (window_ == nullptr && startTried_) {
        CreateMessageWindow();
        if (window_ != nullptr && g_service.load() == this) g_windowThread.store(windowThread_);
    }
    startTried_ = true;
    if (window_ == nullptr)
        return FailStart("cannot create its message window: error " + std::to_string(windowError_));
    channel_ = ChannelCreate(kNotifyChannelNumber);
    if (channel_ == 0)
        return FailStart("cannot open channel " + std::to_string(kNotifyChannelNumber) + ": " + ChannelLastError());
    if (!listener_.Start(false)) {
        // Without the listener nothing would ever be read: give the channel
        // back, so that peers' sends fail instead of filling a dead queue.
        const int error = errno;
        ChannelDestroy(channel_);
        channel_ = 0;
        return FailStart("cannot start its listener thread: " + std::string(std::strerror(error)));
    }
    startError_.clear();
    started_ = true;
    return true;
}

bool NotifyService::FailStart(const std::string& reason) {
    startError_ = reason;
    OutputDebugStringA(("VeskaService: " + startError_).c_str());
    return false;
}

bool NotifyService::Stop() {
    if (!started_) return false;
    if (channel_ != 0) ChannelClose(channel_);
    listener_.RequestStop();
    started_ = false;
    return true;
}

bool NotifyService::CloseIntake() {
    if (!started_ || intakeClosed_.load()) return false;
    intakeClosed_.store(true);
    // The listener reads what the connections held at this moment, then
    // sees KESP_EVENT_CLOSED and ends.
    if (channel_ == 0 || !ChannelStopIntake(channel_)) {
        if (channel_ != 0) ChannelClose(channel_);
        listener_.RequestStop();
        intakeRead_.store(true);
    }
    // The events received before the close are drained by the usual wakes.
    if (!PostWake(WM_CHANNEL_PACKET)) DrainSlice();
    return true;
}

bool NotifyService::PostWake(UINT message) {
    // Looked at before it is set: under a flood a wake is nearly always
    // outstanding, and a read leaves the flag's cache line shared instead of
    // taking it from the window thread at every event. A clear that this
    // read misses cannot be followed by a take that misses the event (both
    // sides pass the channel's lock in between), so no wake is lost.
    if (wakeOutstanding_.load() || wakeOutstanding_.exchange(true)) return true;
    if (PostMessageW(window_, message, 0, 0)) return true;
    wakeOutstanding_.store(false);
    return false;
}

bool NotifyService::Draining(uint64_t* events, uint64_t* bytes) {
    *events = heldCount_ - heldNext_;
    *bytes = 0;
    if (!intakeClosed_.load()) return false;
    ChannelQueueStats stats;
    if (channel_ != 0 && ChannelGetQueueStats(channel_, &stats)) {
        *events += uint64_t{stats.queuedPackets} + stats.queuedDisconnects;
        *bytes = stats.stopBytesLeft;
    }
    return !intakeRead_.load() || *events > 0;
}

bool NotifyService::ReadWaiting(Waiting& waiting) const {
    ChannelQueueStats stats;
    if (channel_ == 0 || !ChannelGetQueueStats(channel_, &stats)) return false;
    waiting.events = heldCount_ - heldNext_ + uint64_t{stats.queuedPackets} + stats.queuedDisconnects;
    waiting.bytes = stats.queuedBytes;
    waiting.peers = stats.connectedPeers;
    return true;
}

int NotifyService::WaitOnce(uint32_t timeoutMs) {
    const int event = ChannelWaitForEvent(channel_, wakeRetry_ ? kWakeRetryWaitMs : timeoutMs);
    if (event == KESP_EVENT_CLOSED && intakeClosed_.load()) intakeRead_.store(true);
    if (event == KESP_EVENT_PACKET || event == KESP_EVENT_DISCONNECT || wakeRetry_) {
        const bool failed = !PostWake(event == KESP_EVENT_DISCONNECT ? WM_CHANNEL_DISCONNECT : WM_CHANNEL_PACKET);
        if (failed != wakeRetry_) wakeRetry_ = failed;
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
    // Taken but never dispatched: they go like those never taken.
    FreeHeldEvents();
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
    window_ = CreateServiceWindow(windowClass.hInstance);
    if (window_ == nullptr) {
        windowError_ = GetLastError();
        return;
    }
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

void NotifyService::DestroyMessageWindow() {
    if (window_ != nullptr) {
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        // Only the window's own thread can destroy it. Elsewhere the window
        // and its class stay, so the procedure they point at must stay too.
        if (!DestroyWindow(window_)) PinThisModule();
        window_ = nullptr;
    }
    UnregisterClassW(kServiceWindowClass, ThisModule());
}

namespace {

// Reports a failure inside one dispatch without allocating: the failure
// may be memory that ran out.
void ReportDispatchFailure(const char* what) {
    char line[256];
    std::snprintf(line, sizeof line, "NotifyService: dispatch failed: %s", what);
    OutputDebugStringA(line);
}

// A failure inside one dispatch is reported and ends that event only; the
// host's loop and the next event go on.
template <typename Dispatch>
void Guarded(Dispatch dispatch) {
    try {
        dispatch();
    } catch (const std::exception& error) {
        ReportDispatchFailure(error.what());
    } catch (...) {
        ReportDispatchFailure("an unknown exception");
    }
}

// Dispatches a packet as Guarded does, and tells what became of it. Memory
// that runs out is DispatchPacket's own drop; anything else it throws is
// KESP_ACK_FAILED.
uint32_t GuardedDispatch(SharePacket* packet) {
    try {
        return DispatchPacket(packet);
    } catch (const std::exception& error) {
        ReportDispatchFailure(error.what());
    } catch (...) {
        ReportDispatchFailure("an unknown exception");
    }
    return KESP_ACK_FAILED;
}

// The reading thread wrote the packet on its own core: its first bytes (the
// record, then the start of the text, where a small notification lies
// whole) are asked for here while the event before it is dispatched,
// without reading the record, which would wait for them.
void PrefetchPacket(const ChannelEvent& event) {
    if (event.kind != KESP_EVENT_PACKET) return;
    constexpr size_t kCacheLine = 64;
    constexpr size_t kBytes = 256;
    const char* bytes = reinterpret_cast<const char*>(event.packet);
    for (size_t at = 0; at < kBytes; at += kCacheLine) __builtin_prefetch(bytes + at);
}

}  // namespace

void NotifyService::DrainSlice() {
    using Clock = std::chrono::steady_clock;
    // Cleared before the first take: an event announced from here on posts
    // a wake of its own, so none waits unseen. Events taken, or left in the
    // channel by a take that reached its bound, get theirs before a handler
    // runs (below).
    wakeOutstanding_.store(false);
    int dispatched = 0;
    Clock::time_point sliceEnd = Clock::now() + std::chrono::milliseconds(kDrainSliceMs);
    for (;;) {
        if (heldNext_ == heldCount_ && !TakeBatch(sliceEvents_ - dispatched)) return;
        // Out of the batch before it runs: a handler that runs a message
        // loop gets a nested drain, which goes on with the next one.
        ChannelEvent event = held_[heldNext_++];
        if (heldNext_ < heldCount_) PrefetchPacket(held_[heldNext_]);
        if (event.kind == KESP_EVENT_PACKET) heldBytes_ += event.packet->length;
        // The handler may run a message loop: what came before its event and
        // is not dispatched yet needs a wake in the queue by then, or that
        // loop waits for a message that never comes. One post serves the
        // rest of the slice, as the flag stays set until a drain clears it.
        if (heldNext_ < heldCount_ || takeFull_ || heldBytes_ >= kTakeBatchBytes) PostWake(WM_CHANNEL_PACKET);
        if (event.kind == KESP_EVENT_PACKET) {
            const uint32_t outcome = GuardedDispatch(event.packet);
            // Only a sender that asked learns the outcome: for the others
            // this is the test of a flag in the packet's first cache line.
            if (event.packet->ackWanted) {
                ChannelAcknowledge(channel_, event.packet, outcome);
                CountAcknowledgement();
            }
            DestroySharePacket(event.packet);
        } else {
            Guarded([&] { DispatchDisconnect(&event.record); });
        }
        // An interrupt ends the drain after the event in progress, the rest
        // left with a wake for the loop that comes next.
        if (++dispatched >= sliceEvents_ || Clock::now() >= sliceEnd || InterruptPending()) {
            // The rest comes with the next wake, after the host's loop had
            // its turn; without a wake in the queue, drain on here.
            if (PostWake(WM_CHANNEL_PACKET)) return;
            dispatched = 0;
            sliceEnd = Clock::now() + std::chrono::milliseconds(kDrainSliceMs);
        }
    }
}

bool NotifyService::TakeBatch(int sliceLeft) {
    // No more than the slice has left, so that a wake takes out of the
    // channel no more than it dispatches; a slice ended by its time limit
    // leaves the rest of the batch for the next wake.
    const uint32_t most = sliceLeft < 1 ? 1u : std::min<uint32_t>(kTakeBatchEvents, static_cast<uint32_t>(sliceLeft));
    heldNext_ = 0;
    heldCount_ = ChannelTakeEvents(channel_, held_, most, kTakeBatchBytes);
    // A take that reached its bound of events (or, counted as the batch is
    // dispatched, of bytes) may have left events in the channel.
    takeFull_ = heldCount_ == most;
    heldBytes_ = 0;
    return heldCount_ > 0;
}

void NotifyService::FreeHeldEvents() {
    for (; heldNext_ < heldCount_; ++heldNext_) DestroySharePacket(held_[heldNext_].packet);
}
