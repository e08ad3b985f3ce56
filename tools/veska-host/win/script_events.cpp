// host.watch, host.after and host.cancel on Windows: the Windows host's loop
// waits in GetMessageW, not on descriptors and timers, so these report that
// they are not available instead of doing nothing.
#include "script_events.h"

#include <lua.hpp>

namespace {

int NotOnWindows(lua_State* L) {
    return luaL_error(L, "host.%s is not available in veska-host on Windows", lua_tostring(L, lua_upvalueindex(1)));
}

}  // namespace

void AddScriptEventFunctions(lua_State* L) {
    for (const char* name : {"watch", "after", "cancel"}) {
        lua_pushstring(L, name);
        lua_pushcclosure(L, NotOnWindows, 1);
        lua_setfield(L, -2, name);
    }
}
