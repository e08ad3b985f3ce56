#include "service/module_entry.h"

#include <lua.hpp>

#include "lua_bridge/stored_lua_state.h"
#include "service/notify_service.h"

int luaopen_VeskaService(lua_State* L) {
    // A new empty global table: the Lua side fills it with handlers.
    lua_createtable(L, 0, 0);
    static const luaL_Reg kNoFunctions[] = {{nullptr, nullptr}};
    luaL_setfuncs(L, kNoFunctions, 0);
    lua_pushvalue(L, -1);
    lua_setglobal(L, "VeskaService");
    StoreLuaState(L);
    NotifyService::Instance().Start();
    return 0;
}
