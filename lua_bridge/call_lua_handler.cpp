#include "lua_bridge/call_lua_handler.h"

#include <lua.hpp>

#include "lua_bridge/handler_error_count.h"
#include "lua_bridge/lua_caller.h"
#include "lua_bridge/lua_function_ref.h"
#include "lua_bridge/stored_lua_state.h"
#include "veska/win32.h"

namespace {

// Protected step: finds VeskaService[name] and, when it is a function,
// returns a registry reference to it; returns nothing otherwise. The
// lookups may run metamethods that raise errors, which the caller catches.
int LookupHandler(lua_State* L) {
    const auto* name = static_cast<const char*>(lua_touserdata(L, 1));
    if (lua_getglobal(L, "VeskaService") != LUA_TTABLE) return 0;
    lua_pushstring(L, name);
    if (lua_gettable(L, -2) != LUA_TFUNCTION) return 0;
    const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushinteger(L, ref);
    return 1;
}

}  // namespace

bool CallLuaHandler(const char* name, Value argument) {
    lua_State* L = StoredLuaState();
    if (L == nullptr || name == nullptr) return false;
    if (!lua_checkstack(L, 2)) {
        OutputDebugStringA("CallLuaHandler, no Lua stack space.");
        return false;
    }

    const int top = lua_gettop(L);
    lua_pushcfunction(L, LookupHandler);
    lua_pushlightuserdata(L, const_cast<char*>(name));
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        WriteLuaError(L);
        lua_settop(L, top);
        return false;
    }
    const bool found = lua_isinteger(L, -1);
    const int ref = found ? static_cast<int>(lua_tointeger(L, -1)) : LUA_REFNIL;
    lua_settop(L, top);
    if (!found) return false;

    LuaFunctionRef function;
    function.Reset(ref);
    {
        LuaCaller caller(function);
        if (caller.PushObject(argument) != 1 || !caller.CallFunction()) CountHandlerError();
    }
    function.Release();
    return true;
}
