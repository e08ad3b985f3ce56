// The service's message loop for programs that run their own event loop (or
// none): the window thread's readable descriptor, a pump that dispatches what
// is waiting, and a blocking loop with a stop request.
//
// The window thread is the thread that created the service's message window,
// that is the thread that first loaded VeskaService. Every function here
// expects the service to exist (VeskaService loaded); none creates it.
#pragma once

#include <cstdint>

#include "veska/win32.h"

// The id of the window thread; 0 when the service has no window.
DWORD ServiceWindowThread();

// The descriptor that is readable while the window thread has messages
// waiting (level-triggered; see VeskaThreadMessageFd). Callable from any
// thread; the platform layer owns it. -1 when it cannot be had.
int ServiceMessageFd();

struct PumpResult {
    uint64_t events = 0;  // packets and disconnects dispatched (all outcomes)
    bool quit = false;    // a quit request is waiting; it was left in the queue
};

// Window thread only. Takes the waiting messages one at a time and dispatches
// them until the queue is empty, maxEvents channel events were handled, a
// stop was requested (only when honourStop is set) or a quit request comes
// next. The quit request (PostQuitMessage) is left in the queue for the
// host's own loop, so the descriptor stays readable while it waits. A message
// in progress runs to its end: were one message to carry several events, the
// count could pass maxEvents by the rest of that message.
PumpResult PumpServiceMessages(uint64_t maxEvents, bool honourStop = false);

enum class LoopEnd {
    Stopped,      // StopServiceLoop was called (before or during the loop)
    TimedOut,     // the time limit passed
    Quit,         // a quit request is waiting (left in the queue)
    Interrupted,  // a signal interrupted the wait (the program's to handle)
    Failed,       // no descriptor, or poll failed
};

// Window thread only. Dispatches messages as they arrive until one of the
// ends above. timeoutMs < 0 waits without a limit; 0 dispatches what is
// waiting and returns.
LoopEnd RunServiceLoop(int64_t timeoutMs);

// Any thread. Ends the RunServiceLoop in progress on the window thread, or
// the next one when none runs; a request from another thread wakes the
// window thread's wait.
void StopServiceLoop();
