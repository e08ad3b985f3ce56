// Operations on one thread's message queue. Every function here expects the
// caller to hold that thread's queueMu, except FinishWake.
//
// A post wakes the queue's thread after the lock is let go: the thread
// woken by the descriptor's write or the condition's notification takes
// the lock at once, and on the poster's own core it would otherwise run,
// find the lock held, sleep again and need a second wake-up. The
// descriptor stays readable exactly while the queue holds something, up to
// one race: a take that empties the queue while the poster's write is
// still in flight keeps fdSignalled, and the stale count is read away by
// the next take that finds the queue empty. fdSignalled is therefore true
// whenever the queue is not empty (no wake is lost), and false only when
// the count is zero and no write is in flight (the descriptor never stays
// readable for an empty queue that has been looked at).
#pragma once

#include "platform_state.h"

namespace veska::platform {

// hwnd filter of GetMessageW/PeekMessageW that selects thread messages only.
HWND const kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));

// Whether the queue holds something for GetMessageW/PeekMessageW with no
// filter: a message or a pending quit. Caller holds t->queueMu.
inline bool HasMessages(const ThreadInfo* t) { return !t->queue.empty() || t->quitPending; }

// Keeps the eventfd readable exactly while the queue holds something.
void SyncFd(ThreadInfo* t);

// The wake-up a post leaves to do once the queue's lock is let go.
struct PendingWake {
    ThreadInfo* thread = nullptr;
    int fd = -1;  // the descriptor to write, or -1
};

// Appends a posted message. Returns an error code, ERROR_SUCCESS on
// success; on success the caller must hand `wake` to FinishWake after
// letting go of queueMu.
DWORD Enqueue(ThreadInfo* t, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, PendingWake& wake);

// Wakes the thread of a successful Enqueue. Called with no lock held; the
// queue stays allocated until it returns (WaitForPosters).
void FinishWake(PendingWake& wake);

// Waits until no post is finishing its wake-up on the queue, before it is
// freed: called with queueMu held once the thread is out of the tables, so
// no new post can begin.
void WaitForPosters(ThreadInfo* t);

// Takes (or copies) the first message that passes the filter. A pending quit
// passes every filter and comes only once no posted message passes it.
bool Take(ThreadInfo* t, MSG* out, HWND filter, UINT lo, UINT hi, bool remove);

// Drops every message posted to the window; t may be null.
void PurgeWindowMessages(ThreadInfo* t, HWND hwnd);

}  // namespace veska::platform
