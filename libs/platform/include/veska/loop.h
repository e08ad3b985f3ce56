/*
 * The message loop of a host that runs its own event loop (poll, epoll,
 * select, an X11 or toolkit loop...), in plain C and with no Windows names:
 * this header declares only what it lists below, all with the prefix
 * veska_loop_ / VESKA_LOOP_, so it can be included beside X11, glib or any
 * other C library. Linux only; a Windows host runs a Windows message loop.
 *
 * The module VeskaService (and everything else written against the
 * platform layer) queues its work as messages of the thread that loaded it.
 * A host waits until the descriptor from veska_loop_fd() is readable (or
 * calls veska_loop_wait()), then calls veska_loop_pump() on that same
 * thread; the module's Lua handlers run inside the pump.
 *
 * Every call here concerns the calling thread's own message queue; call
 * them from the thread that loaded the module.
 */
#ifndef VESKA_LOOP_H
#define VESKA_LOOP_H

#ifdef _WIN32
#error "veska/loop.h is for Linux hosts; on Windows the host runs a Windows message loop"
#endif

#define VESKA_LOOP_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* What veska_loop_pump returns when it took a quit request. */
#define VESKA_LOOP_QUIT (-1)

/*
 * A descriptor (an eventfd) that is readable exactly while the calling
 * thread has messages waiting; level-triggered, so it stays readable until
 * a pump has taken them all. Poll it for reading (POLLIN/EPOLLIN) among the
 * host's own descriptors. It belongs to the platform layer: never read,
 * write or close it; it is closed when the thread ends. The same
 * descriptor on every call from one thread. -1 if it cannot be created
 * (errno says why).
 */
VESKA_LOOP_API int veska_loop_fd(void);

/*
 * Takes the calling thread's waiting messages one by one and dispatches
 * each (the module's handlers run here), at most max_messages of them
 * (max_messages <= 0: until none is waiting). Returns how many were
 * dispatched (0 when none was waiting), or VESKA_LOOP_QUIT when it took a
 * quit request (PostQuitMessage of code written against veska/win32.h); the
 * messages behind that request stay queued. Never blocks.
 */
VESKA_LOOP_API int veska_loop_pump(int max_messages);

/*
 * Blocks until the calling thread has a message waiting or timeout_ms
 * milliseconds have passed (negative: no limit; 0: only looks). Returns 1
 * when a message waits, 0 on time-out. Signals do not end the wait. For a
 * loop that has nothing else to wait for; it needs no descriptor.
 */
VESKA_LOOP_API int veska_loop_wait(int timeout_ms);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VESKA_LOOP_H */
