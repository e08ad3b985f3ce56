// The host's message loop on the thread that loaded the module.
#pragma once

// Blocks SIGINT and SIGTERM so that they can be taken through a descriptor;
// call before any thread is started (threads inherit the mask).
bool BlockStopSignals();

// Dispatches this thread's messages until WM_QUIT (returns its code) or
// SIGINT/SIGTERM (returns 0). Sleeps in poll between messages.
int RunMessageLoop();
