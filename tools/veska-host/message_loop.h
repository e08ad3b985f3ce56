// The host's message loop on the thread that loaded the module.
#pragma once

#include <functional>

// What the loop calls besides dispatching; all on the loop's thread. Empty
// functions are skipped.
struct MessageLoopHooks {
    std::function<void()> closeIntake;  // at the first stop request: closes the module's channel
    std::function<void()> printCounts;  // on SIGUSR1, also while stopping
    std::function<void()> reload;       // on SIGHUP, not while stopping
    std::function<void()> afterPass;    // after each pass: a message, or a wait and the script's events
    std::function<int()> timeoutMs;     // how long afterPass may wait for its next call (-1: no limit)
    // While stopping, with the queue empty: whether the module still has
    // what it took to dispatch; the loop waits for it up to stopWaitMs from
    // the stop request, then calls stopGivenUp and ends.
    std::function<bool()> stopDraining;
    std::function<void()> stopGivenUp;
    int stopWaitMs = 3000;
};

// Dispatches this thread's messages one at a time, looking for a stop
// request (host_stop.h) and the other signals' requests after each. On the
// first stop request it calls closeIntake, dispatches what is still queued
// and returns the request's exit code once the queue is empty and the
// module has nothing more to dispatch (stopDraining). WM_QUIT asks
// for a stop with its code. Sleeps between messages (on the queue, or in
// poll when the script watches descriptors); returns 1 when
// it cannot wait.
int RunMessageLoop(const MessageLoopHooks& hooks);
