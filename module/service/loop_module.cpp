#include "loop_module.h"

#include <lua.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

#include "stored_lua_state.h"
#include "dispatch_stats.h"
#include "notify_service.h"
#include "thread_message_wait.h"
#include "window_thread_loop.h"

namespace {

// Timeouts at or above this many seconds (about 31 years) wait without limit.
constexpr double kUnlimitedSeconds = 1e9;

// The window thread, or a Lua error naming the function when VeskaService is
// not loaded: the loop functions never bring the service up themselves, as
// that would make the caller's thread the window thread. Any thread: it
// reads only the published thread ids, never the service.
DWORD WindowThreadOrError(lua_State* L, const char* function) {
    const DWORD owner = NotifyService::OwnerThread();
    if (owner == 0 || !HasStoredLuaState())
        luaL_error(L, "VeskaService.loop.%s: VeskaService is not loaded (require \"VeskaService\" first)", function);
    DWORD thread = ServiceWindowThread();
    // A service whose window could not be created has not started: on the
    // thread that loaded it the functions answer as for any other failure.
    if (thread == 0 && owner == GetCurrentThreadId()) thread = owner;
    if (thread == 0) luaL_error(L, "VeskaService.loop.%s: VeskaService has no message window", function);
    return thread;
}

void RequireThread(lua_State* L, const char* function, DWORD windowThread) {
    const DWORD self = GetCurrentThreadId();
    if (self != windowThread)
        luaL_error(L,
                   "VeskaService.loop.%s: called on thread %d, but VeskaService dispatches on thread %d, "
                   "the thread that loaded it",
                   function, static_cast<int>(self), static_cast<int>(windowThread));
}

void RequireWindowThread(lua_State* L, const char* function) {
    RequireThread(L, function, WindowThreadOrError(L, function));
}

int LoopFd(lua_State* L) {
    WindowThreadOrError(L, "fd");
    const int fd = ServiceMessageFd();
    if (fd < 0) return luaL_error(L, "VeskaService.loop.fd: %s", NoThreadMessageFdReason());
    lua_pushinteger(L, fd);
    return 1;
}

// Lua's convention for a service that cannot serve (the channel taken, no
// listener thread, no window): nil and the reason its start reported,
// instead of waiting for notifications that can never come. Window thread.
bool PushCannotServe(lua_State* L) {
    const NotifyService* service = NotifyService::Existing();
    if (service != nullptr && service->IsStarted()) return false;
    lua_pushnil(L);
    if (service != nullptr && !service->StartError().empty())
        lua_pushstring(L, service->StartError().c_str());
    else
        lua_pushliteral(L, "not started");
    return true;
}

int LoopPump(lua_State* L) {
    const lua_Integer max = luaL_optinteger(L, 1, LUA_MAXINTEGER);
    luaL_argcheck(L, max >= 0, 1, "the most events to dispatch must not be negative");
    RequireWindowThread(L, "pump");
    if (PushCannotServe(L)) return 2;
    const PumpResult pumped = PumpServiceMessages(static_cast<uint64_t>(max));
    lua_pushinteger(L, static_cast<lua_Integer>(pumped.events));
    return 1;
}

int LoopRun(lua_State* L) {
    int64_t timeoutMs = -1;
    if (!lua_isnoneornil(L, 1)) {
        const lua_Number seconds = luaL_checknumber(L, 1);
        luaL_argcheck(L, !std::isnan(seconds), 1, "the timeout is NaN, not a number of seconds");
        luaL_argcheck(L, seconds >= 0, 1, "the timeout must be a number of seconds, not negative");
        if (seconds < kUnlimitedSeconds) timeoutMs = static_cast<int64_t>(std::ceil(seconds * 1000.0));
    }
    RequireWindowThread(L, "run");
    if (PushCannotServe(L)) return 2;
    switch (RunServiceLoop(timeoutMs)) {
    case LoopEnd::Stopped:
        lua_pushliteral(L, "stop");
        break;
    case LoopEnd::TimedOut:
        lua_pushliteral(L, "timeout");
        break;
    case LoopEnd::Quit:
        lua_pushliteral(L, "quit");
        break;
    case LoopEnd::Interrupted:
        lua_pushliteral(L, "interrupted");
        break;
    case LoopEnd::Failed:
        return luaL_error(L, "VeskaService.loop.run: cannot wait for messages");
    }
    return 1;
}

int LoopStop(lua_State* L) {
    WindowThreadOrError(L, "stop");
    StopServiceLoop();
    return 0;
}

void SetCount(lua_State* L, const char* key, uint64_t count) {
    lua_pushinteger(L, static_cast<lua_Integer>(count));
    lua_setfield(L, -2, key);
}

int LoopStats(lua_State* L) {
    const DispatchCounts counts = ReadDispatchCounts();
    lua_createtable(L, 0, 8);
    SetCount(L, "notifications", counts.notifications);
    SetCount(L, "handler_errors", counts.handlerErrors);
    SetCount(L, "disconnects", counts.disconnects);
    SetCount(L, "stalled_peers", counts.stalledPeers);
    SetCount(L, "acknowledgements", counts.acknowledgements);
    SetCount(L, "unread_ack_peers", counts.unreadAckPeers);
    lua_createtable(L, 0, 6);
    SetCount(L, "not_text", counts.notText);
    SetCount(L, "not_json", counts.notJson);
    SetCount(L, "too_deep", counts.tooDeep);
    SetCount(L, "out_of_memory", counts.outOfMemory);
    SetCount(L, "bad_head", counts.badHead);
    SetCount(L, "no_handler", counts.noHandler);
    lua_setfield(L, -2, "dropped");
    // handler_seconds: a histogram as Prometheus has it, cumulative counts
    // per upper bound, the last bound math.huge.
    const HandlerTimes times = ReadHandlerTimes();
    lua_createtable(L, 0, 4);
    lua_createtable(L, static_cast<int>(times.buckets.size()), 0);
    lua_createtable(L, static_cast<int>(times.buckets.size()), 0);
    uint64_t cumulative = 0;
    for (size_t i = 0; i < times.buckets.size(); ++i) {
        cumulative += times.buckets[i];
        lua_pushnumber(L, i < kHandlerSecondsBounds.size() ? kHandlerSecondsBounds[i] : HUGE_VAL);
        lua_rawseti(L, -3, static_cast<lua_Integer>(i + 1));
        lua_pushinteger(L, static_cast<lua_Integer>(cumulative));
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setfield(L, -3, "counts");
    lua_setfield(L, -2, "bounds");
    SetCount(L, "count", cumulative);
    lua_pushnumber(L, static_cast<lua_Number>(times.sumNanoseconds) / 1e9);
    lua_setfield(L, -2, "sum");
    lua_setfield(L, -2, "handler_seconds");
    return 1;
}

const char* DropCauseKey(DropCause cause) {
    switch (cause) {
    case DropCause::NotText: return "not_text";
    case DropCause::NotJson: return "not_json";
    case DropCause::TooDeep: return "too_deep";
    case DropCause::OutOfMemory: return "out_of_memory";
    case DropCause::BadHead: return "bad_head";
    case DropCause::NoHandler: return "no_handler";
    }
    return "unknown";
}

// drops([after]): the last drops numbered above after (default 0), oldest
// first, each {n = number, cause = the stats() key, pid = the sender's
// process id, and for a no_handler drop handler = the name asked for (cut
// to 63 bytes, then with handler_cut = true)}; at most the last 64. Second result: the number of the last
// drop so far (below after when the module was loaded afresh since).
int LoopDrops(lua_State* L) {
    const lua_Integer after = luaL_optinteger(L, 1, 0);
    luaL_argcheck(L, after >= 0, 1, "the drop number must not be negative");
    RequireWindowThread(L, "drops");
    const std::vector<DropRecord> drops = DropsAfter(static_cast<uint64_t>(after));
    lua_createtable(L, static_cast<int>(drops.size()), 0);
    for (size_t i = 0; i < drops.size(); ++i) {
        lua_createtable(L, 0, 5);
        lua_pushinteger(L, static_cast<lua_Integer>(drops[i].number));
        lua_setfield(L, -2, "n");
        lua_pushstring(L, DropCauseKey(drops[i].cause));
        lua_setfield(L, -2, "cause");
        lua_pushinteger(L, drops[i].senderPid);
        lua_setfield(L, -2, "pid");
        if (drops[i].handler[0] != '\0') {
            lua_pushstring(L, drops[i].handler);
            lua_setfield(L, -2, "handler");
            if (drops[i].handlerCut) {
                lua_pushboolean(L, 1);
                lua_setfield(L, -2, "handler_cut");
            }
        }
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_pushinteger(L, static_cast<lua_Integer>(LastDropNumber()));
    return 2;
}

// Makes the calling state the one the handlers run in, as its require did:
// for a host that loaded a second state and goes back to the first.
int LoopTakeOver(lua_State* L) {
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    if (lua_getfield(L, -1, "VeskaService") == LUA_TNIL)
        return luaL_error(L, "VeskaService.loop.take_over: this Lua state has not loaded VeskaService");
    lua_pop(L, 2);
    const DWORD windowThread = ServiceWindowThread();
    if (windowThread == 0) return luaL_error(L, "VeskaService.loop.take_over: VeskaService has no message window");
    RequireThread(L, "take_over", windowThread);
    StoreLuaState(L);
    return 0;
}

// close and listening look at the service without ever creating it: a call
// on another thread would otherwise make that thread the window thread.
int LoopClose(lua_State* L) {
    RequireWindowThread(L, "close");
    NotifyService* service = NotifyService::Existing();
    lua_pushboolean(L, service != nullptr && service->CloseIntake());
    return 1;
}

// set_stall_timeout(ms): how long a peer may send nothing in the middle of
// a packet while unfinished packets fill the channel's byte bound (0:
// forever). False when the service has no channel.
int LoopSetStallTimeout(lua_State* L) {
    const lua_Integer ms = luaL_checkinteger(L, 1);
    luaL_argcheck(L, ms >= 0 && ms <= 0xFFFFFFFFll, 1, "a number of milliseconds from 0 to 4294967295");
    RequireWindowThread(L, "set_stall_timeout");
    const NotifyService* service = NotifyService::Existing();
    const ChannelHandle channel = service != nullptr ? service->Channel() : 0;
    lua_pushboolean(L, channel != 0 && ChannelSetStallTimeout(channel, static_cast<uint32_t>(ms)));
    return 1;
}

// After close(): true while what the intake took is not all dispatched,
// with the events received and not dispatched and the bytes still to read.
int LoopDraining(lua_State* L) {
    RequireWindowThread(L, "draining");
    NotifyService* service = NotifyService::Existing();
    uint64_t events = 0, bytes = 0;
    const bool draining = service != nullptr && service->Draining(&events, &bytes);
    lua_pushboolean(L, draining);
    lua_pushinteger(L, static_cast<lua_Integer>(events));
    lua_pushinteger(L, static_cast<lua_Integer>(bytes));
    return 3;
}

// waiting(): {events, bytes, peers} of what waits to be dispatched, or nil
// and the reason when the module has no channel.
int LoopWaiting(lua_State* L) {
    RequireWindowThread(L, "waiting");
    const NotifyService* service = NotifyService::Existing();
    NotifyService::Waiting waiting;
    if (service == nullptr || !service->ReadWaiting(waiting)) {
        lua_pushnil(L);
        lua_pushliteral(L, "no channel");
        return 2;
    }
    lua_createtable(L, 0, 3);
    SetCount(L, "events", waiting.events);
    SetCount(L, "bytes", waiting.bytes);
    SetCount(L, "peers", waiting.peers);
    return 1;
}

int LoopListening(lua_State* L) {
    RequireWindowThread(L, "listening");
    const NotifyService& service = *NotifyService::Existing();
    if (service.IntakeOpen()) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushboolean(L, 0);
    if (service.IsStarted())
        lua_pushliteral(L, "closed");
    else if (!service.StartError().empty())
        lua_pushstring(L, service.StartError().c_str());
    else
        lua_pushliteral(L, "not started");
    return 2;
}

}  // namespace

int luaopen_VeskaService_loop(lua_State* L) {
    static const luaL_Reg kFunctions[] = {
        {"fd", LoopFd},     {"pump", LoopPump},   {"run", LoopRun},
        {"stop", LoopStop}, {"stats", LoopStats}, {"close", LoopClose},
        {"listening", LoopListening}, {"take_over", LoopTakeOver}, {"drops", LoopDrops},
        {"draining", LoopDraining}, {"set_stall_timeout", LoopSetStallTimeout}, {"waiting", LoopWaiting},
        {nullptr, nullptr},
    };
    luaL_newlib(L, kFunctions);
    return 1;
}
