/*
 * Linux-only additions of the platform layer, for hosts and tests written
 * against veska/win32.h (its Windows names come with it). A host with its
 * own event loop that wants no Windows names includes veska/loop.h.
 */
#ifndef VESKA_PLATFORM_EXT_H
#define VESKA_PLATFORM_EXT_H

#include "veska/win32.h"

#ifndef _WIN32

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A file descriptor (an eventfd) that is readable exactly while the calling
 * thread's message queue holds messages (a pending quit counts), whatever
 * filter a later GetMessageW/PeekMessageW would use. A host with its own event
 * loop polls it and then drains the queue with PeekMessageW(PM_REMOVE) and
 * DispatchMessageW. Readability is level-triggered: the descriptor stays
 * readable until the queue is empty. A post that races the take emptying
 * the queue can leave it readable once more with nothing queued; the next
 * GetMessageW/PeekMessageW that finds the queue empty makes it quiet again,
 * so a loop that drains until PeekMessageW finds nothing never spins on it.
 * It belongs to the layer: never read,
 * write or close it; it is closed when the thread ends. The same descriptor
 * is returned on every call from one thread. Returns -1 if it cannot be created.
 */
VESKA_PLATFORM_API int VeskaThreadMessageFd(void);

/*
 * The same descriptor for the thread threadId, callable from any thread: for
 * a program whose event loop runs on one thread and learns the descriptor of
 * another. Returns -1 if no such thread is known or it cannot be created.
 */
VESKA_PLATFORM_API int VeskaThreadMessageFdOf(DWORD threadId);

/*
 * Blocks the calling thread until its message queue holds a message (a
 * pending quit counts), whatever filter a later GetMessageW/PeekMessageW
 * would use, or until timeoutMs milliseconds have passed (-1: no limit, 0:
 * only looks). Returns 1 when a message waits, 0 on time-out. For a loop
 * that has nothing but the queue to wait for: it sleeps on the queue itself,
 * so a post to a thread that never asked for its descriptor wakes it with
 * no descriptor to write and none to read. Signals do not end the wait.
 */
VESKA_PLATFORM_API int VeskaWaitThreadMessages(int timeoutMs);

/*
 * Receives each OutputDebugStringA text unchanged (no newline added).
 * Calls are serialised; once VeskaSetDebugOutputSink returns, the previous
 * sink is no longer running and will not be called again. A null sink
 * restores the default: each text written to standard error as one line.
 * The default never blocks the caller: a line that does not fit into the
 * output at once (a pipe that nobody reads, say) is dropped, and the first
 * line that fits again is preceded by one line with the number dropped.
 * OutputDebugStringA never throws, also when memory is short: the default
 * writes a line of up to 4 KiB without allocating, and counts a longer one
 * that finds no memory as dropped.
 */
typedef void (*VeskaDebugSink)(const char* text, void* context);
VESKA_PLATFORM_API void VeskaSetDebugOutputSink(VeskaDebugSink sink, void* context);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* !_WIN32 */

#endif /* VESKA_PLATFORM_EXT_H */
