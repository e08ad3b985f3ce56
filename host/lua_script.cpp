/*
 * Prepares a Lua state for the script and runs the script in it. CreateHostState must come first,
 * because the script finds the module path, arg and host already set; RunScript then loads and
 * calls the file under a handler that adds a traceback. Both leave the Lua stack as they found it.
 * host.quit only posts a quit message, so the script runs on until the message loop sees it.
 */
#include "host/lua_script.h"

#include <lua.hpp>

#include <cstdio>
#include <string>

#include "host/module_path.h"
#include "veska/win32.h"

namespace {

// host.quit([code]): ends the message loop with that exit code.
int HostQuit(lua_State* L) {
    PostQuitMessage(static_cast<int>(luaL_optinteger(L, 1, 0)));
    return 0;
}

void PrependModulePath(lua_State* L) {
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "cpath");
    // Copied before the pop, since Lua guarantees the pointer only while the value is on the
    // stack.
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
    // Level 1 leaves this handler itself out of the traceback.
    luaL_traceback(L, L, message, 1);
    return 1;
}

}  // namespace

lua_State* CreateHostState(const char* program, const std::string& script, const std::vector<std::string>& arguments) {
    lua_State* L = luaL_newstate();
    if (L == nullptr) return nullptr;
    luaL_openlibs(L);
    PrependModulePath(L);

    // The two extra slots are for the keys -1 (program) and 0 (script).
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

    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, HostQuit);
    lua_setfield(L, -2, "quit");
    lua_setglobal(L, "host");
    return L;
}

bool RunScript(lua_State* L, const char* program, const std::string& script) {
    lua_pushcfunction(L, AddTraceback);
    int status = luaL_loadfile(L, script.c_str());
    // -2 is the handler, just below the chunk. A load error skips the call and so has no
    // traceback.
    if (status == LUA_OK) status = lua_pcall(L, 0, 0, -2);
    if (status == LUA_OK) {
        lua_pop(L, 1);
        return true;
    }
    std::fprintf(stderr, "%s: %s\n", program, lua_tostring(L, -1));
    std::fflush(stderr);
    lua_pop(L, 2);
    return false;
}
