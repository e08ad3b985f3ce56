// Operations on one thread's message queue. Every function here expects the
// caller to hold that thread's queueMu.
#pragma once

#include "platform_state.h"

namespace veska::platform {

// hwnd filter of GetMessageW/PeekMessageW that selects thread messages only.
HWND const kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));

// Keeps the eventfd readable exactly while the queue holds something.
void SyncFd(ThreadInfo* t);

// Appends a posted message and wakes the thread. Returns an error code,
// ERROR_SUCCESS on success.
DWORD Enqueue(ThreadInfo* t, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Takes (or copies) the first message that passes the filter. A pending quit
// passes every filter and comes only once no posted message passes it.
bool Take(ThreadInfo* t, MSG* out, HWND filter, UINT lo, UINT hi, bool remove);

// Drops every message posted to the window; t may be null.
void PurgeWindowMessages(ThreadInfo* t, HWND hwnd);

}  // namespace veska::platform
