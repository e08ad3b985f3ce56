#include "module_counts.h"

#include <lua.hpp>

// The rows must keep the order of DropCauseIndex, since a row's position also indexes
// counts.dropped and the senders. A key that the Lua table lacks would read as 0 without an error.
const std::array<DropCauseName, kDropCauses> kDropCauseNames = {{
    {"not_text", "not text (a binary packet)"},
    {"not_json", "not JSON"},
    {"too_deep", "JSON nested deeper than 32 levels"},
    {"out_of_memory", "out of memory"},
    {"bad_head", "no handler name in its head"},
    {"no_handler", "no handler function of that name"},
}};

namespace {

// A missing, non-numeric or negative field gives 0, as lua_tointeger returns 0 for what it cannot
// convert.
uint64_t CountField(lua_State* L, int table, const char* key) {
    lua_getfield(L, table, key);
    const lua_Integer value = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

// Protected step: pushes require("VeskaService.loop").stats(), or nothing
// when VeskaService is not loaded in this state.
int PushStats(lua_State* L) {
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    // Looking among the loaded modules first, before any require, keeps a mere read from loading
    // VeskaService into a state that has not asked for it.
    if (lua_getfield(L, -1, "VeskaService") == LUA_TNIL) return 0;
    if (lua_getfield(L, -2, "VeskaService.loop") != LUA_TTABLE) {
        lua_getglobal(L, "require");
        lua_pushliteral(L, "VeskaService.loop");
        lua_call(L, 1, 1);
    }
    lua_getfield(L, -1, "stats");
    lua_call(L, 0, 1);
    return 1;
}

}  // namespace

namespace {

// Protected step: pushes require("VeskaService.loop").drops(after) (two
// results), or nothing when VeskaService is not loaded in this state.
int PushDrops(lua_State* L) {
    const lua_Integer after = lua_tointeger(L, 1);
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    if (lua_getfield(L, -1, "VeskaService") == LUA_TNIL) return 0;
    lua_getglobal(L, "require");
    lua_pushliteral(L, "VeskaService.loop");
    lua_call(L, 1, 1);
    lua_getfield(L, -1, "drops");
    lua_pushinteger(L, after);
    lua_call(L, 1, 2);
    return 2;
}

}  // namespace

bool ReadDropSenders(lua_State* L, uint64_t* after, DropSenders& senders) {
    for (auto& pids : senders) pids.clear();
    if (!lua_checkstack(L, 8)) return false;
    const int top = lua_gettop(L);
    lua_pushcfunction(L, PushDrops);
    lua_pushinteger(L, static_cast<lua_Integer>(*after));
    if (lua_pcall(L, 1, 2, 0) != LUA_OK || !lua_istable(L, -2)) {
        lua_settop(L, top);
        return false;
    }
    const lua_Integer last = lua_tointeger(L, -1);
    const int drops = lua_gettop(L) - 1;
    for (lua_Integer i = 1; lua_rawgeti(L, drops, i) == LUA_TTABLE; ++i) {
        lua_getfield(L, -1, "cause");
        const char* cause = lua_tostring(L, -1);
        DropSender sender;
        lua_getfield(L, -2, "pid");
        sender.pid = static_cast<int32_t>(lua_tointeger(L, -1));
        lua_getfield(L, -3, "handler");
        if (const char* handler = lua_tostring(L, -1)) sender.handler = handler;
        lua_getfield(L, -4, "handler_cut");
        if (lua_toboolean(L, -1)) sender.handler += "...";
        for (int c = 0; c < kDropCauses && cause != nullptr; ++c)
            if (std::string(kDropCauseNames[c].key) == cause) senders[c].push_back(sender);
        lua_pop(L, 5);
    }
    // A number below after: the module was loaded afresh and numbers anew.
    *after = last > 0 ? static_cast<uint64_t>(last) : 0;
    lua_settop(L, top);
    return true;
}

bool ReadModuleCounts(lua_State* L, ModuleCounts& counts) {
    if (!lua_checkstack(L, 4)) return false;
    const int top = lua_gettop(L);
    lua_pushcfunction(L, PushStats);
    if (lua_pcall(L, 0, 1, 0) != LUA_OK || !lua_istable(L, -1)) {
        lua_settop(L, top);
        return false;
    }
    const int stats = lua_gettop(L);
    counts.notifications = CountField(L, stats, "notifications");
    counts.handlerErrors = CountField(L, stats, "handler_errors");
    counts.disconnects = CountField(L, stats, "disconnects");
    counts.stalledPeers = CountField(L, stats, "stalled_peers");
    counts.acknowledgements = CountField(L, stats, "acknowledgements");
    counts.unreadAckPeers = CountField(L, stats, "unread_ack_peers");
    lua_getfield(L, stats, "dropped");
    const int dropped = lua_gettop(L);
    for (int cause = 0; cause < kDropCauses; ++cause)
        counts.dropped[cause] = lua_istable(L, dropped) ? CountField(L, dropped, kDropCauseNames[cause].key) : 0;
    counts.handlerSecondsBounds.clear();
    counts.handlerSecondsCounts.clear();
    if (lua_getfield(L, stats, "handler_seconds") == LUA_TTABLE) {
        const int times = lua_gettop(L);
        lua_getfield(L, times, "sum");
        counts.handlerSecondsSum = lua_tonumber(L, -1);
        lua_getfield(L, times, "bounds");
        lua_getfield(L, times, "counts");
        for (lua_Integer i = 1; lua_istable(L, -2) && lua_istable(L, -1); ++i) {
            const int bound = lua_rawgeti(L, -2, i);
            const int count = lua_rawgeti(L, -2, i);
            if (bound != LUA_TNUMBER || count != LUA_TNUMBER) break;
            counts.handlerSecondsBounds.push_back(lua_tonumber(L, -2));
            counts.handlerSecondsCounts.push_back(static_cast<uint64_t>(lua_tointeger(L, -1)));
            lua_pop(L, 2);
        }
    }
    lua_settop(L, top);
    return true;
}

std::string DescribeCounts(const ModuleCounts& counts) {
    std::string text = "notifications " + std::to_string(counts.notifications) + ", handler_errors " +
                       std::to_string(counts.handlerErrors) + ", disconnects " +
                       std::to_string(counts.disconnects) + ", stalled_peers " +
                       std::to_string(counts.stalledPeers) + ", dropped:";
    for (int cause = 0; cause < kDropCauses; ++cause) {
        text += cause == 0 ? " " : ", ";
        text += std::string(kDropCauseNames[cause].key) + " " + std::to_string(counts.dropped[cause]);
    }
    return text;
}
