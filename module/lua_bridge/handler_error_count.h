// How many handler calls ended in an error since the module was loaded.
#pragma once

#include <cstdint>

// Counts one handler call that failed: the handler raised an error, or its
// argument could not be pushed so it was not called. Called on the thread
// that runs the handlers only (one writer).
void CountHandlerError();

// The count so far; safe from any thread.
uint64_t HandlerErrorCount();
