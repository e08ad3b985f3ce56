#include "window_thread_loop.h"

#include <atomic>
#include <chrono>
#include <limits>

#include "dispatch_stats.h"
#include "notify_service.h"
#include "thread_message_wait.h"

namespace {

std::atomic<bool> g_stopRequested{false};

// Events a running loop dispatches between two looks at its clock, so a
// steady stream of notifications cannot hold it past its time limit.
constexpr uint64_t kRunBatchEvents = 64;

// Runs in progress on the window thread (a handler may run one); window
// thread only.
int g_runDepth = 0;

LoopEnd RunUntilEnd(int64_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (InterruptPending()) return LoopEnd::Interrupted;
        if (g_stopRequested.exchange(false)) return LoopEnd::Stopped;
        const PumpResult pumped = PumpServiceMessages(kRunBatchEvents, true);
        if (InterruptPending()) return LoopEnd::Interrupted;
        if (pumped.quit) return LoopEnd::Quit;
        if (g_stopRequested.exchange(false)) return LoopEnd::Stopped;

        int waitMs = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return LoopEnd::TimedOut;
            waitMs = left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
        }
        // A full batch means more may be waiting: look again at once.
        if (pumped.events >= kRunBatchEvents) continue;
        const MessageWait waited = WaitForThreadMessages(waitMs);
        if (waited == MessageWait::Interrupted) return LoopEnd::Interrupted;
        if (waited == MessageWait::Failed) return LoopEnd::Failed;
    }
}

}  // namespace

DWORD ServiceWindowThread() { return NotifyService::WindowThread(); }

int ServiceMessageFd() {
    const DWORD thread = ServiceWindowThread();
    return thread == 0 ? -1 : ThreadMessageFd(thread);
}

PumpResult PumpServiceMessages(uint64_t maxEvents, bool honourStop) {
    const uint64_t before = ReadDispatchCounts().Events();
    PumpResult result;
    MSG message;
    while (result.events < maxEvents) {
        // An interrupt ends every run in progress: none is dispatched more.
        if (InterruptPending()) break;
        if (honourStop && g_stopRequested.load()) break;
        if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) break;
        if (message.message == WM_QUIT) {
            // Put back for the loop that owns the thread.
            PostQuitMessage(static_cast<int>(message.wParam));
            result.quit = true;
            break;
        }
        // A wake drains a slice of events: no bigger than what is left of
        // the bound.
        NotifyService* service = NotifyService::Existing();
        const int sliceEvents = service != nullptr ? service->SliceEvents() : 0;
        const uint64_t left = maxEvents - result.events;
        if (service != nullptr && left < static_cast<uint64_t>(sliceEvents))
            service->SetSliceEvents(static_cast<int>(left));
        TranslateMessage(&message);
        DispatchMessageW(&message);
        // A handler may have closed the last state, and the service with it.
        if (service != nullptr && NotifyService::Existing() == service) service->SetSliceEvents(sliceEvents);
        result.events = ReadDispatchCounts().Events() - before;
    }
    return result;
}

// The outermost run takes the interrupt for its whole duration, nested runs
// included, and clears it once it has put the program's action back: an
// interrupt ends the nested runs and then it, and one that comes as it ends
// is still its answer, never left to the program's action or lost.
LoopEnd RunServiceLoop(int64_t timeoutMs) {
    const bool outermost = g_runDepth == 0;
    const bool taken = outermost && TakeInterrupt();
    ++g_runDepth;
    LoopEnd end = RunUntilEnd(timeoutMs);
    --g_runDepth;
    if (!outermost) return end;
    if (taken) GiveBackInterrupt();
    if (InterruptPending()) {
        ClearInterrupt();
        end = LoopEnd::Interrupted;
    }
    return end;
}

void StopServiceLoop() {
    g_stopRequested.store(true);
    const DWORD thread = ServiceWindowThread();
    // The window thread notices the flag after its current dispatch; one
    // sleeping in poll needs a message to wake it. A thread message reaches
    // no window procedure.
    if (thread != 0 && thread != GetCurrentThreadId()) PostThreadMessageW(thread, WM_NULL, 0, 0);
}
