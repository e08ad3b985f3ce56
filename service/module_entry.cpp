// The module's only export, called by require "VeskaService".
#include <lua.hpp>

#include "lua_bridge/stored_lua_state.h"
#include "service/notify_service.h"

#if defined(_WIN32)
#define VESKA_MODULE_EXPORT __declspec(dllexport)
#else
#define VESKA_MODULE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" VESKA_MODULE_EXPORT int luaopen_VeskaService(lua_State* L) {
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
