// Waiting for the window thread's messages, the platform's part of the
// service loop (window_thread_loop.h), and the interrupt (Ctrl+C, SIGINT)
// that ends the loop.
#pragma once

#include "veska/win32.h"

// A descriptor that is readable while thread has messages waiting, for
// programs that poll; -1 where the platform has none (Windows) or it cannot
// be had. The module never writes through it, so its holder may close it;
// the next call then hands out a new one. Any thread.
int ThreadMessageFd(DWORD thread);
// Why ThreadMessageFd gave -1, in the words of loop.fd's error: the
// platform has no such descriptor, or it cannot be created.
const char* NoThreadMessageFdReason();

enum class MessageWait { Ready, TimedOut, Interrupted, Failed };

// Calling thread: waits up to waitMs (-1: no limit) for a message to arrive
// in its queue. Interrupted: an interrupt came (see TakeInterrupt), or a
// signal with a handler of the program's interrupted the wait.
MessageWait WaitForThreadMessages(int waitMs);

// The interrupt, taken by the module while its loop runs. While taken, a
// Ctrl+C or SIGINT sets the pending flag below and ends a wait in
// WaitForThreadMessages, whatever thread it arrives on and whenever (during
// a handler too); the program's own action does not run (stock lua's sets a
// hook that raises "interrupted!" in whatever Lua code runs next: a handler).
//
// Window thread. Takes the interrupt when the program has an action of its
// own for it; a program that ignores it or ends on it (SIGINT's action is
// SIG_IGN or SIG_DFL, on Windows the C runtime's) keeps doing so, and then
// nothing is taken. Returns whether it was taken; each take that returned
// true is followed by one GiveBackInterrupt, which puts the program's action
// back. Not nested.
bool TakeInterrupt();
void GiveBackInterrupt();

// Any thread (also a signal handler): an interrupt came while taken and has
// not been cleared.
bool InterruptPending();
// Window thread: forgets the pending interrupt.
void ClearInterrupt();
