// Calls a function of the global table VeskaService by name.
#pragma once

#include "value/value.h"

// Looks name up in VeskaService of the stored Lua state (through the
// table's metamethods, as a string key) and calls it with argument under
// protection. True when a function was found and called, whatever the
// outcome of the call; errors go to the debugger output. The Lua stack is
// left exactly as it was found. Window thread only (the thread that
// loaded the module and runs the Lua state); the argument is taken by value
// and released before the call returns.
bool CallLuaHandler(const char* name, Value argument);
