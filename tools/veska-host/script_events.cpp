/*
 * Lets Lua scripts wait for descriptors and timers through the host's poll loop. The script
 * functions record callbacks in the StateEvents of their own Lua state, and g_live lists the
 * states still open. On each pass PrepareScriptEvents collects descriptors and a time-out, the
 * caller polls, and DispatchScriptEvents runs what is ready; the order of the array must not
 * change in between, as g_prepared matches it by position. Entries are looked up again by serial
 * and id before use, so a callback may cancel one that is still to come.
 */
#include "script_events.h"

#include <lua.hpp>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <new>
#include <tuple>

namespace {

using Clock = std::chrono::steady_clock;

struct Watch {
    int fd;
    int callback;  // registry reference
};

struct Timer {
    Clock::time_point due;
    int callback;
};

// The watches and timers of one Lua state: a full userdata anchored in that
// state's registry, whose finaliser takes it off the live list.
struct StateEvents {
    lua_State* L = nullptr;  // the state's main thread
    uint64_t serial = 0;     // never reused, unlike addresses
    lua_Integer nextId = 1;
    std::map<lua_Integer, Watch> watches;
    std::map<lua_Integer, Timer> timers;
};

// Lua owns the objects pointed to; ReleaseStateEvents takes each pointer out before its memory
// goes.
std::vector<StateEvents*> g_live;
uint64_t g_nextSerial = 1;

// What PrepareScriptEvents appended, in order, so that DispatchScriptEvents
// can tell whose descriptor each pollfd was.
struct PreparedWatch {
    uint64_t serial;
    lua_Integer id;
};
std::vector<PreparedWatch> g_prepared;

constexpr const char kRegistryKey[] = "veska-host.script-events";

StateEvents* Live(uint64_t serial) {
    for (StateEvents* events : g_live)
        if (events->serial == serial) return events;
    return nullptr;
}

// Only the destructor is called, not delete, because the memory is a userdata block that Lua frees
// itself.
int ReleaseStateEvents(lua_State* L) {
    auto* events = static_cast<StateEvents*>(lua_touserdata(L, 1));
    g_live.erase(std::remove(g_live.begin(), g_live.end(), events), g_live.end());
    events->~StateEvents();
    return 0;
}

StateEvents& EventsOf(lua_State* L) { return *static_cast<StateEvents*>(lua_touserdata(L, lua_upvalueindex(1))); }

// Message handler for lua_pcall: it runs before the stack unwinds, so the traceback still shows
// where the error arose. Level 1 leaves the handler itself out.
int AddTraceback(lua_State* L) {
    const char* message = lua_tostring(L, 1);
    if (message == nullptr) message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    luaL_traceback(L, L, message, 1);
    return 1;
}

// Calls the referenced function with fd as its argument (none when fd < 0);
// an error goes to standard error.
void CallBack(lua_State* L, int callback, int fd) {
    if (!lua_checkstack(L, 3)) return;
    lua_pushcfunction(L, AddTraceback);
    lua_rawgeti(L, LUA_REGISTRYINDEX, callback);
    int arguments = 0;
    if (fd >= 0) {
        lua_pushinteger(L, fd);
        arguments = 1;
    }
    // The handler lies below the function and its arguments: index -3 with a descriptor, -2 for a
    // timer.
    if (lua_pcall(L, arguments, 0, -2 - arguments) != LUA_OK) {
        std::fprintf(stderr, "veska-host: %s\n", lua_tostring(L, -1));
        std::fflush(stderr);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

int HostWatch(lua_State* L) {
    const lua_Integer fd = luaL_checkinteger(L, 1);
    luaL_argcheck(L, fd >= 0 && fd <= INT_MAX, 1, "not a file descriptor");
    luaL_checktype(L, 2, LUA_TFUNCTION);
    StateEvents& events = EventsOf(L);
    // Drops extra arguments so that the function is on top, where luaL_ref takes it.
    lua_settop(L, 2);
    const int callback = luaL_ref(L, LUA_REGISTRYINDEX);
    // Watches and timers draw on one counter, so an id names at most one of them and HostCancel
    // can search both maps.
    const lua_Integer id = events.nextId++;
    events.watches.emplace(id, Watch{static_cast<int>(fd), callback});
    lua_pushinteger(L, id);
    return 1;
}

int HostAfter(lua_State* L) {
    const lua_Number ms = luaL_checknumber(L, 1);
    // NaN fails both comparisons. The upper limit comes to 1e15 microseconds, which fits in
    // int64_t.
    luaL_argcheck(L, ms >= 0 && ms <= 1e12, 1, "milliseconds must be a number from 0 to 1e12");
    luaL_checktype(L, 2, LUA_TFUNCTION);
    StateEvents& events = EventsOf(L);
    lua_settop(L, 2);
    const int callback = luaL_ref(L, LUA_REGISTRYINDEX);
    const lua_Integer id = events.nextId++;
    // Rounded up so that a timer does not run early: 0.0004 ms is 0.4 microseconds and becomes 1.
    const auto delay = std::chrono::microseconds(static_cast<int64_t>(std::ceil(ms * 1000.0)));
    events.timers.emplace(id, Timer{Clock::now() + delay, callback});
    lua_pushinteger(L, id);
    return 1;
}

int HostCancel(lua_State* L) {
    const lua_Integer id = luaL_checkinteger(L, 1);
    StateEvents& events = EventsOf(L);
    int callback = LUA_NOREF;
    if (auto watch = events.watches.find(id); watch != events.watches.end()) {
        callback = watch->second.callback;
        events.watches.erase(watch);
    } else if (auto timer = events.timers.find(id); timer != events.timers.end()) {
        callback = timer->second.callback;
        events.timers.erase(timer);
    }
    // For an unknown or already ended id, callback is still LUA_NOREF, which luaL_unref ignores,
    // and the script gets false.
    luaL_unref(L, LUA_REGISTRYINDEX, callback);
    lua_pushboolean(L, callback != LUA_NOREF);
    return 1;
}

}  // namespace

void AddScriptEventFunctions(lua_State* L) {
    // Callbacks run on the main thread, since L may be a coroutine that is collected before they
    // are due.
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);

    auto* events = new (lua_newuserdata(L, sizeof(StateEvents))) StateEvents;
    events->L = main;
    events->serial = g_nextSerial++;
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, ReleaseStateEvents);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    g_live.push_back(events);
    // Anchored in the registry, so the watches live as long as the state
    // even when the script drops the host table.
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kRegistryKey);

    static const luaL_Reg kFunctions[] = {
        {"watch", HostWatch}, {"after", HostAfter}, {"cancel", HostCancel}, {nullptr, nullptr}};
    luaL_setfuncs(L, kFunctions, 1);  // the userdata is their upvalue
}

int PrepareScriptEvents(std::vector<pollfd>& fds) {
    g_prepared.clear();
    const auto now = Clock::now();
    int64_t timeoutMs = -1;
    for (StateEvents* events : g_live) {
        for (const auto& [id, watch] : events->watches) {
            fds.push_back(pollfd{watch.fd, POLLIN, 0});
            g_prepared.push_back({events->serial, id});
        }
        for (const auto& [id, timer] : events->timers) {
            // Rounded up: 0.3 ms left gives 1, where 0 would make the loop spin until the timer is
            // due. An overdue timer gives 0.
            const int64_t left = std::max<int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(timer.due - now).count());
            if (timeoutMs < 0 || left < timeoutMs) timeoutMs = left;
        }
    }
    // Without timers the -1 passes through. A timer 30 days off (2592000000 ms) is cut to INT_MAX;
    // the loop then wakes early, finds it not due and waits again.
    return static_cast<int>(std::min<int64_t>(timeoutMs, INT_MAX));
}

void DispatchScriptEvents(const std::vector<pollfd>& fds, size_t first) {
    // The timers due now, earliest first; those added by callbacks wait.
    const auto now = Clock::now();
    std::vector<std::tuple<Clock::time_point, uint64_t, lua_Integer>> due;
    for (StateEvents* events : g_live)
        for (const auto& [id, timer] : events->timers)
            if (timer.due <= now) due.emplace_back(timer.due, events->serial, id);
    // Equal due times fall back to serial and id, so within one state the timer added first runs
    // first.
    std::sort(due.begin(), due.end());
    // A copy, so the list being walked stays the same even if g_prepared is refilled while
    // callbacks run.
    const std::vector<PreparedWatch> prepared = g_prepared;

    for (size_t i = 0; i < prepared.size() && first + i < fds.size(); ++i) {
        const short ready = fds[first + i].revents;
        if (ready == 0) continue;
        StateEvents* events = Live(prepared[i].serial);
        if (events == nullptr) continue;
        auto watch = events->watches.find(prepared[i].id);
        if (watch == events->watches.end()) continue;  // cancelled meanwhile
        // Copied because the callback may cancel its own watch, which erases the map entry.
        const Watch current = watch->second;
        // The watch has to go: poll reports a closed descriptor at once, so keeping it would make
        // each pass return immediately.
        if (ready & POLLNVAL) {
            std::fprintf(stderr, "veska-host: descriptor %d is not open; its watch %lld ends\n", current.fd,
                         static_cast<long long>(prepared[i].id));
            std::fflush(stderr);
            events->watches.erase(watch);
            luaL_unref(events->L, LUA_REGISTRYINDEX, current.callback);
            continue;
        }
        if (ready & (POLLIN | POLLHUP | POLLERR)) CallBack(events->L, current.callback, current.fd);
    }

    for (const auto& [when, serial, id] : due) {
        StateEvents* events = Live(serial);
        if (events == nullptr) continue;
        auto timer = events->timers.find(id);
        if (timer == events->timers.end()) continue;
        const int callback = timer->second.callback;
        // Erased before the call, so cancelling this id from its own callback returns false and
        // does not release the reference a second time.
        events->timers.erase(timer);
        CallBack(events->L, callback, -1);
        luaL_unref(events->L, LUA_REGISTRYINDEX, callback);
    }
}
