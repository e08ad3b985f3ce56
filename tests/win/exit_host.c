/* A C host that loads VeskaService into a Lua state and ends with exit()
   without closing the state, as many embedding programs do. */
#include <lauxlib.h>
#include <lualib.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
    lua_State* L = luaL_newstate();
    if (L == NULL) return 2;
    luaL_openlibs(L);
    if (luaL_dostring(L, "require 'VeskaService'") != LUA_OK) {
        fprintf(stderr, "exit_host: %s\n", lua_tostring(L, -1));
        return 1;
    }
    exit(0);
}
