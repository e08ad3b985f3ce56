/* bench_clock: a Lua module for the benchmarks' handlers. now() returns the
 * CLOCK_MONOTONIC time in nanoseconds as an integer, the clock the sending
 * benchmark stamps its notifications with. */
#include <lauxlib.h>
#include <lua.h>
#include <time.h>

static int Now(lua_State* L) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    lua_pushinteger(L, (lua_Integer)ts.tv_sec * 1000000000 + ts.tv_nsec);
    return 1;
}

int luaopen_bench_clock(lua_State* L) {
    const luaL_Reg functions[] = {{"now", Now}, {NULL, NULL}};
    luaL_newlib(L, functions);
    return 1;
}
