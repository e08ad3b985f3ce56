// The one Lua state that every call of the module into Lua uses. Only the
// thread that loads the module (the window thread) may store, read or use
// it; any thread may ask whether one is stored. The module does not own the
// state; the host closes it.
#pragma once

struct lua_State;

// The state last stored, or null. It is forgotten when that state closes.
lua_State* StoredLuaState();
// Any thread: whether a state is stored (never to be used from there).
bool HasStoredLuaState();

// Stores the main thread of L. A finaliser left in L's registry clears the
// stored state when L is closed, so nothing later touches a freed state.
void StoreLuaState(lua_State* L);
