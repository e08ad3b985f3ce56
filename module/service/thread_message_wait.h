// Waiting for the window thread's messages, the platform's part of the
// service loop (window_thread_loop.h).
#pragma once

#include "veska/win32.h"

// A descriptor that is readable while thread has messages waiting, for
// programs that poll; -1 where the platform has none (Windows) or it cannot
// be had. The module never writes through it, so its holder may close it;
// the next call then hands out a new one. Any thread.
int ThreadMessageFd(DWORD thread);

enum class MessageWait { Ready, TimedOut, Interrupted, Failed };

// Calling thread: waits up to waitMs (-1: no limit) for a message to arrive
// in its queue.
MessageWait WaitForThreadMessages(int waitMs);
