// The part of one message-loop pass that the Linux and Windows loops share.
#pragma once

#include <chrono>
#include <functional>

#include "message_loop.h"

// Calls hook unless it is empty.
void CallHook(const std::function<void()>& hook);

// Where a loop stands: stopping once the first stop request was seen, with
// the exit code that request gave.
struct LoopState {
    bool stopping = false;
    int exitCode = 0;
    std::chrono::steady_clock::time_point stopDeadline;  // stopping: when stopWaitMs is over
};

// While stopping, after a pass: true when the loop may end (the queue is
// empty and the module dispatched all it took, or the stop's time is over,
// which stopGivenUp has then said when something was left); false when it
// should go on, after a wait for the next message of at most *waitMs when
// the pass had none.
bool StopMayEnd(const MessageLoopHooks& hooks, const LoopState& state, bool hadMessage, int* waitMs);

// Looks at the signals' requests first: the first stop request closes the
// module's intake (closeIntake), a count request prints the counts, a
// reload request reloads unless stopping. Then takes one message and
// dispatches it; WM_QUIT asks for a stop with its code instead. Returns
// whether there was a message. On the loop's thread only.
bool RunMessagePass(const MessageLoopHooks& hooks, LoopState& state);
