// Calls a function of the global table VeskaService by name.
#pragma once

#include <cstddef>

#include "value.h"

// Looks name up in VeskaService of the stored Lua state (through the
// table's metamethods, as a string key) and calls it with argument. The
// lookup, the registry reference, the push and the call run together in one
// protected call. True when a function was found and called, whatever the
// outcome of the call; false when nothing was called (no state, no name, no
// function under the name, or an argument that could not be pushed). Errors
// go to the debugger output; allocation failures of the module's own
// records propagate as std::bad_alloc before anything is taken from Lua.
// The Lua stack is left exactly as it was found. Window thread only.
bool CallLuaHandler(const char* name, Value argument);

// What CallLuaHandlerOutcome did: no function under the name (or no state),
// a function whose argument could not be pushed (not called; reported), a
// call that returned, a call that raised an error (reported), or Lua's
// memory that ran out before the handler was called, while looking it up,
// referencing it or pushing its argument (reported; no handler's error).
enum class HandlerOutcome { NotFound, NotPushed, Called, Raised, NoMemory };

// Arguments read from a text of at least this many bytes are pushed with
// Lua's collector stopped; the collector takes the step that the push's
// allocation owes it once the handler has returned or raised, when an
// argument the handler did not keep is garbage (call_lua_handler.cpp says
// why).
inline constexpr size_t kStoppedCollectorPushBytes = 64 * 1024;

// CallLuaHandler, telling why nothing was called. A failed call or push of
// a found handler is also counted (handler_error_count.h), unless it was
// NoMemory. argumentBytes is
// the size of the text the argument was read from, 0 when unknown. The
// collector runs after the call exactly when it ran before. Window thread
// only.
HandlerOutcome CallLuaHandlerOutcome(const char* name, Value argument, size_t argumentBytes = 0);
