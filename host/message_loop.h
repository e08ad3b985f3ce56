// The host's message loop on the thread that loaded the module.
#pragma once

#include <functional>

// Dispatches this thread's messages one at a time, looking for a stop
// request (host_stop.h) after each. On the first one it calls closeIntake
// (which closes the module's channel), dispatches what is still queued and
// returns the request's exit code once the queue is empty. WM_QUIT asks for
// a stop with its code. Sleeps in poll between messages; returns 1 when it
// cannot wait.
int RunMessageLoop(const std::function<void()>& closeIntake);
