#include "stored_lua_state.h"

#include <lua.hpp>

#include <atomic>

namespace {

// Atomic only so that other threads may look whether it is set.
std::atomic<lua_State*> g_storedState{nullptr};

constexpr const char kSentinelKey[] = "VeskaService.StateSentinel";

// Finaliser of the sentinel userdata, which holds the state it lives in.
int ForgetClosingState(lua_State* L) {
    auto* owner = static_cast<lua_State**>(lua_touserdata(L, 1));
    if (owner != nullptr && *owner == g_storedState.load()) g_storedState.store(nullptr);
    return 0;
}

lua_State* MainThreadOf(lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    return main != nullptr ? main : L;
}

}  // namespace

lua_State* StoredLuaState() { return g_storedState.load(); }

bool HasStoredLuaState() { return g_storedState.load() != nullptr; }

void StoreLuaState(lua_State* L) {
    // A coroutine that loads the module may die long before its state; the
    // main thread shares its globals and lives as long as the state.
    lua_State* main = MainThreadOf(L);
    if (lua_getfield(L, LUA_REGISTRYINDEX, kSentinelKey) == LUA_TNIL) {
        auto* owner = static_cast<lua_State**>(lua_newuserdata(L, sizeof(lua_State*)));
        *owner = main;
        lua_createtable(L, 0, 1);
        lua_pushcfunction(L, ForgetClosingState);
        lua_setfield(L, -2, "__gc");
        lua_setmetatable(L, -2);
        lua_setfield(L, LUA_REGISTRYINDEX, kSentinelKey);
    }
    lua_pop(L, 1);
    g_storedState.store(main);
}
