#include "collector_pace.h"

#include <lua.hpp>

#include <cstdio>

namespace {

constexpr int kSmallHeapPause = 200;
constexpr int kBigHeapPause = 100;

// Registry key of the pause the pace set last; 0 once the script set its own.
const char kPaceKey = 0;

int PaceSetLast(lua_State* L) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kPaceKey);
    const int pause = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    return pause;
}

void RememberPace(lua_State* L, int pause) {
    lua_pushinteger(L, pause);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kPaceKey);
}

int CollectorStep(lua_State* L) {
    lua_gc(L, LUA_GCSTEP, 0);
    return 0;
}

// Starts a collection cycle. A step may run finalisers, and a failing one
// raises its error from the step: the host's loop calls this outside any
// Lua call, so the step runs protected and the error goes to standard
// error, as a callback's does.
void StartCycle(lua_State* L) {
    if (!lua_checkstack(L, 1)) return;
    lua_pushcfunction(L, CollectorStep);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
        const char* message = lua_tostring(L, -1);
        std::fprintf(stderr, "veska-host: %s\n", message != nullptr ? message : "(error object is not a string)");
        std::fflush(stderr);
        lua_pop(L, 1);
    }
}

}  // namespace

void StartCollectorPace(lua_State* L) {
    lua_gc(L, LUA_GCSETPAUSE, kSmallHeapPause);
    RememberPace(L, kSmallHeapPause);
}

void PaceCollector(lua_State* L) {
    const int last = PaceSetLast(L);
    if (last == 0) return;
    const int heapKb = lua_gc(L, LUA_GCCOUNT, 0);
    int wanted = last;
    if (heapKb >= kBigHeapKb) {
        wanted = kBigHeapPause;
    } else if (heapKb < kSmallHeapKb) {
        wanted = kSmallHeapPause;
    }
    // Setting the pause is the only way to read it: a value other than the
    // one set last is the script's own, which is put back and kept.
    const int current = lua_gc(L, LUA_GCSETPAUSE, wanted);
    if (current != last) {
        lua_gc(L, LUA_GCSETPAUSE, current);
        RememberPace(L, 0);
        return;
    }
    if (wanted == last) return;
    RememberPace(L, wanted);
    // The heap is already big: the cycle that the lower pause would have
    // started when the last one ended starts now.
    if (wanted == kBigHeapPause) StartCycle(L);
}
