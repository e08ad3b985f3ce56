// The module entry. Each Lua state that loads the module on the window
// thread keeps a sentinel userdata in its registry; lua_close runs the
// sentinels' finalisers before it frees the state's C libraries (the
// library table's finaliser was registered earlier, when the package
// library was opened, and finalisers run newest first). The last sentinel
// to go tears the service down there: the listener is stopped and joined
// before the module can be unloaded, outside the system's unload path (on
// Windows the loader lock is held there, which a finishing thread may need).
#include "module_entry.h"

#include <lua.hpp>

#include "stored_lua_state.h"
#include "notify_service.h"

namespace {

// Open Lua states whose load was accepted; window thread only.
int g_holdingStates = 0;

int ReleaseService(lua_State*) {
    if (--g_holdingStates == 0) NotifyService::TearDown();
    return 0;
}

// Counts L once, however often it loads the module. The registry key is
// the counter's address, which is this mapping's own.
void HoldServiceIn(lua_State* L) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &g_holdingStates) == LUA_TNIL) {
        lua_newuserdata(L, 1);
        lua_createtable(L, 0, 1);
        lua_pushcfunction(L, ReleaseService);
        lua_setfield(L, -2, "__gc");
        // In the registry before it gets its finaliser, so that a memory
        // error on the way counts nothing and finalises nothing.
        lua_pushvalue(L, -2);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &g_holdingStates);
        ++g_holdingStates;
        lua_setmetatable(L, -2);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

}  // namespace

int luaopen_VeskaService(lua_State* L) {
    // A new empty global table: the Lua side fills it with handlers. It is
    // also require's result, for `local VeskaService = require "VeskaService"`.
    lua_createtable(L, 0, 0);
    static const luaL_Reg kNoFunctions[] = {{nullptr, nullptr}};
    luaL_setfuncs(L, kNoFunctions, 0);
    lua_pushvalue(L, -1);
    lua_setglobal(L, "VeskaService");
    // Handlers run on the window thread only, so a state that belongs to
    // another thread is never called from there; that thread's load leaves
    // the service to its own thread.
    NotifyService* service = NotifyService::ForLoadingThread();
    if (service == nullptr) {
        OutputDebugStringA(
            "VeskaService: loaded on a thread other than the one that runs its window; "
            "handlers of this Lua state are never called.");
        return 1;
    }
    HoldServiceIn(L);
    StoreLuaState(L);
    service->Start();
    return 1;
}
