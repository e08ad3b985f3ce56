#include "lua_script.h"

#include <lua.hpp>

#include <string>

#include "collector_pace.h"
#include "host_stop.h"
#include "module_path.h"
#include "script_events.h"

namespace {

// host.quit([code]): stops the host (see host_stop.h) with that exit code.
int HostQuit(lua_State* L) {
    RequestHostStop(static_cast<int>(luaL_optinteger(L, 1, 0)));
    return 0;
}

// Calls the function name of require "VeskaService.loop" when the script
// loaded the module, under protection; leaves its results (or nil when the
// module is not loaded or the call failed) on the stack, `results` of them.
constexpr const char* kCallLoop =
    "local name = ... "
    "if package.loaded.VeskaService == nil then return nil end "
    "local ok, loop = pcall(require, 'VeskaService.loop') "
    "if not ok then return nil end "
    "return loop[name]()";

void CallLoop(lua_State* L, const char* name, int results = 2) {
    if (luaL_loadstring(L, kCallLoop) != LUA_OK) {
        lua_pop(L, 1);
        for (int i = 0; i < results; ++i) lua_pushnil(L);
        return;
    }
    lua_pushstring(L, name);
    if (lua_pcall(L, 1, results, 0) != LUA_OK) {
        lua_pop(L, 1);
        for (int i = 0; i < results; ++i) lua_pushnil(L);
    }
}

void PrependModulePath(lua_State* L) {
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "cpath");
    const std::string cpath = ModuleSearchPath() + lua_tostring(L, -1);
    lua_pop(L, 1);
    lua_pushstring(L, cpath.c_str());
    lua_setfield(L, -2, "cpath");
    lua_pop(L, 1);
}

// Message handler of the protected call: the error with a traceback.
int AddTraceback(lua_State* L) {
    const char* message = lua_tostring(L, 1);
    if (message == nullptr) {
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
        message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    luaL_traceback(L, L, message, 1);
    return 1;
}

}  // namespace

lua_State* CreateHostState(const char* program, const std::string& script, const std::vector<std::string>& arguments) {
    lua_State* L = luaL_newstate();
    if (L == nullptr) return nullptr;
    luaL_openlibs(L);
    // Lua's default pause while the heap is small, a cycle after each once
    // it holds big bodies (collector_pace.h); the script may set its own.
    StartCollectorPace(L);
    PrependModulePath(L);

    lua_createtable(L, static_cast<int>(arguments.size()), 2);
    lua_pushstring(L, program);
    lua_rawseti(L, -2, -1);
    lua_pushstring(L, script.c_str());
    lua_rawseti(L, -2, 0);
    for (size_t i = 0; i < arguments.size(); ++i) {
        lua_pushstring(L, arguments[i].c_str());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setglobal(L, "arg");

    lua_createtable(L, 0, 4);
    lua_pushcfunction(L, HostQuit);
    lua_setfield(L, -2, "quit");
    AddScriptEventFunctions(L);
    lua_setglobal(L, "host");
    return L;
}

bool RunScript(lua_State* L, const std::string& script, std::string& error) {
    lua_pushcfunction(L, AddTraceback);
    // "-" is standard input, as for lua5.3 (its chunk is named "=stdin").
    int status = luaL_loadfile(L, script == kScriptFromStdin ? nullptr : script.c_str());
    if (status == LUA_OK) status = lua_pcall(L, 0, 0, -2);
    if (status == LUA_OK) {
        lua_pop(L, 1);
        return true;
    }
    const char* text = lua_tostring(L, -1);
    error = text != nullptr ? text : "(error object is not a string)";
    lua_pop(L, 2);
    return false;
}

bool ModuleLoaded(lua_State* L) {
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    const bool loaded = lua_getfield(L, -1, "VeskaService") != LUA_TNIL;
    lua_pop(L, 2);
    return loaded;
}

bool TakeOverHandlers(lua_State* L, std::string& error) {
    if (luaL_loadstring(L, "require('VeskaService.loop').take_over()") == LUA_OK && lua_pcall(L, 0, 0, 0) == LUA_OK)
        return true;
    const char* text = lua_tostring(L, -1);
    error = text != nullptr ? text : "(error object is not a string)";
    lua_pop(L, 1);
    return false;
}

void CloseModuleIntake(lua_State* L) {
    CallLoop(L, "close");
    lua_pop(L, 2);
}

void SetModuleStallTimeout(lua_State* L, double seconds) {
    constexpr const char* kSet =
        "local ms = ... "
        "if package.loaded.VeskaService == nil then return end "
        "local ok, loop = pcall(require, 'VeskaService.loop') "
        "if ok then loop.set_stall_timeout(ms) end";
    if (luaL_loadstring(L, kSet) != LUA_OK) {
        lua_pop(L, 1);
        return;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(seconds * 1000));
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) lua_pop(L, 1);
}

bool ModuleDraining(lua_State* L, uint64_t* events, uint64_t* bytes) {
    CallLoop(L, "draining", 3);
    const bool draining = lua_toboolean(L, -3);
    *events = static_cast<uint64_t>(lua_tointeger(L, -2));
    *bytes = static_cast<uint64_t>(lua_tointeger(L, -1));
    lua_pop(L, 3);
    return draining;
}

bool ModuleChannelRefused(lua_State* L, std::string* reason) {
    CallLoop(L, "listening");
    // nil: the module is not loaded; true: it listens.
    const bool refused = lua_type(L, -2) == LUA_TBOOLEAN && !lua_toboolean(L, -2);
    if (refused && reason != nullptr) {
        const char* text = lua_tostring(L, -1);
        *reason = text != nullptr ? text : "no reason given";
    }
    lua_pop(L, 2);
    return refused;
}

bool ModuleListening(lua_State* L, std::string& reason) {
    CallLoop(L, "listening");
    const bool listening = lua_toboolean(L, -2);
    if (lua_isnil(L, -2))
        reason = "the script did not load VeskaService";
    else if (!listening)
        reason = lua_isstring(L, -1) ? lua_tostring(L, -1) : "not listening";
    lua_pop(L, 2);
    return listening;
}

bool ReadModuleWaiting(lua_State* L, ModuleWaiting& waiting) {
    CallLoop(L, "waiting", 1);
    const bool read = lua_istable(L, -1);
    if (read) {
        const auto field = [L](const char* key) {
            lua_getfield(L, -1, key);
            const lua_Integer value = lua_tointeger(L, -1);
            lua_pop(L, 1);
            return value > 0 ? static_cast<uint64_t>(value) : 0;
        };
        waiting.events = field("events");
        waiting.bytes = field("bytes");
        waiting.peers = field("peers");
    }
    lua_pop(L, 1);
    return read;
}
