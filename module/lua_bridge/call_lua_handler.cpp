#include "call_lua_handler.h"

#include <lua.hpp>

#include <utility>

#include "handler_error_count.h"
#include "lua_function_ref.h"
#include "push_value.h"
#include "stored_lua_state.h"
#include "veska/win32.h"

namespace {

// The debugger-output line for an error object that has no text form.
constexpr const char* kNoTextFormLine = "CallLuaHandler, error object has no text form.";

// What the protected step works on and reports back. Plain data: a Lua
// error unwinds through the step without running destructors.
struct HandlerCall {
    const char* name;
    const Value* argument;
    LuaFunctionRef* function;  // allocated before any reference is taken
    size_t argumentBytes;  // the size of the text the argument was read from
    bool found;   // VeskaService[name] is a function
    bool called;  // ...and its argument was pushed: it ran
    bool collectorStopped;  // the push stopped the collector and has not restarted it
    int heapKb;  // Lua's heap when the push stopped the collector
    int debtKb;  // what the push allocated with the collector stopped, not yet paid
};

// Pushes the argument; a large one with Lua's collector stopped, when it
// was running. Everything the push makes stays reachable until the handler
// runs, yet incremental steps during it walk the growing tables again and
// again. With the collector stopped, the push's allocation becomes a debt
// instead, paid after the handler returns in one step of that size, as the
// collector would have paid it (so memory stays bounded). By then an
// argument that the handler did not keep is garbage: the step frees it
// without walking it, where a step before the call would have had to mark
// all of it as live. A push that raises leaves collectorStopped set for
// the caller.
void PushArgument(lua_State* L, HandlerCall* call) {
    if (call->argumentBytes >= kStoppedCollectorPushBytes && lua_gc(L, LUA_GCISRUNNING, 0) != 0) {
        lua_gc(L, LUA_GCSTOP, 0);
        call->collectorStopped = true;
        call->heapKb = lua_gc(L, LUA_GCCOUNT, 0);
    }
    PushValue(L, *call->argument);
    if (call->collectorStopped) {
        call->debtKb = lua_gc(L, LUA_GCCOUNT, 0) - call->heapKb;
        lua_gc(L, LUA_GCRESTART, 0);
        call->collectorStopped = false;
    }
}

// Pays the push's debt, if any, in one collector step, unless the handler
// stopped the collector meanwhile. The step may run finalisers, whose
// errors it raises: called inside a protected call.
void PayCollectorDebt(lua_State* L, HandlerCall* call) {
    const int debtKb = call->debtKb;
    call->debtKb = 0;
    if (debtKb > 0 && lua_gc(L, LUA_GCISRUNNING, 0) != 0) lua_gc(L, LUA_GCSTEP, debtKb);
}

int PayCollectorDebtStep(lua_State* L) {
    PayCollectorDebt(L, static_cast<HandlerCall*>(lua_touserdata(L, 1)));
    return 0;
}

// Gives the handler's reference back. That may allocate, so it runs
// protected: when memory is short it fails alone, and the registry slot
// stays unused.
int ReleaseFunctionStep(lua_State* L) {
    static_cast<LuaFunctionRef*>(lua_touserdata(L, 1))->Release();
    return 0;
}

// The whole handler call as one protected step: finds VeskaService[name]
// (through the metamethods), pins it with a registry reference held by the
// handle that CallLuaHandlerOutcome owns, pushes the argument and calls
// the function. An error anywhere, from a metamethod, an allocation, the
// push or the handler, ends the step and is caught by the one protected
// call around it.
int RunHandler(lua_State* L) {
    auto* call = static_cast<HandlerCall*>(lua_touserdata(L, 1));
    if (lua_getglobal(L, "VeskaService") != LUA_TTABLE) return 0;
    lua_pushstring(L, call->name);
    if (lua_gettable(L, -2) != LUA_TFUNCTION) return 0;
    call->found = true;
    call->function->Reset(luaL_ref(L, LUA_REGISTRYINDEX));
    call->function->Push();
    PushArgument(L, call);
    call->called = true;
    lua_call(L, 1, 0);
    PayCollectorDebt(L, call);
    return 0;
}

// The call whose protected step runs on this thread: the innermost one when
// a handler runs a message loop that calls further handlers. The message
// handler reads it, so that it can be a light C function, which costs no
// allocation per call as a closure would.
thread_local const HandlerCall* t_innermostCall = nullptr;

// Message handler of the protected step: the error's text as it stands (the
// fixed line for an error object without one), then the handler's name and
// Lua's traceback, folded onto the same line so that each handler error
// stays one line of the debugger output. Only Lua-managed memory is used
// here: an error while describing the error must leak nothing.
int DescribeHandlerError(lua_State* L) {
    const HandlerCall* call = t_innermostCall;
    const char* text = lua_tostring(L, 1);
    luaL_traceback(L, L, nullptr, 1);
    const char* folded = luaL_gsub(L, lua_tostring(L, -1), "\n\t", " | ");
    lua_pushfstring(L, "%s [handler %s] %s", text != nullptr ? text : kNoTextFormLine, call->name,
                    luaL_gsub(L, folded, "\n", " "));
    return 1;
}

}  // namespace

HandlerOutcome CallLuaHandlerOutcome(const char* name, Value argument, size_t argumentBytes) {
    lua_State* L = StoredLuaState();
    if (L == nullptr || name == nullptr) return HandlerOutcome::NotFound;
    if (!lua_checkstack(L, 3)) {
        OutputDebugStringA("CallLuaHandler, no Lua stack space.");
        return HandlerOutcome::NotFound;
    }
    // The record comes first: if it cannot be allocated, no reference has
    // been taken yet that could be lost.
    LuaFunctionRef function;
    HandlerCall call{name, &argument, &function, argumentBytes, false, false, false, 0, 0};
    const int top = lua_gettop(L);
    lua_pushcfunction(L, DescribeHandlerError);
    lua_pushcfunction(L, RunHandler);
    lua_pushlightuserdata(L, &call);
    const HandlerCall* outer = t_innermostCall;
    t_innermostCall = &call;
    const int status = lua_pcall(L, 1, 0, top + 1);
    const bool failed = status != LUA_OK;
    // Lua raises its memory errors without the message handler; before the
    // call itself they are no handler's error.
    const bool noMemory = status == LUA_ERRMEM && !call.called;
    t_innermostCall = outer;
    if (call.collectorStopped) {
        // The push raised: what it allocated until then is owed as well.
        call.debtKb = lua_gc(L, LUA_GCCOUNT, 0) - call.heapKb;
        lua_gc(L, LUA_GCRESTART, 0);
    }
    if (failed) {
        // The described error, or what Lua left when describing it failed
        // (its memory error, say).
        const char* text = lua_tostring(L, -1);
        OutputDebugStringA(text != nullptr ? text : kNoTextFormLine);
    }
    lua_settop(L, top);
    // A call that raised did not pay the push's debt: paid here, with the
    // error's object gone. The step's own error (a finaliser's) is reported.
    if (call.debtKb > 0) {
        lua_pushcfunction(L, PayCollectorDebtStep);
        lua_pushlightuserdata(L, &call);
        if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
            const char* text = lua_tostring(L, -1);
            OutputDebugStringA(text != nullptr ? text : kNoTextFormLine);
        }
        lua_settop(L, top);
    }
    lua_pushcfunction(L, ReleaseFunctionStep);
    lua_pushlightuserdata(L, &function);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) lua_settop(L, top);
    if (noMemory) return HandlerOutcome::NoMemory;
    // An error raised by a lookup metamethod is no handler's error.
    if (failed && call.found) CountHandlerError();
    if (call.called) return failed ? HandlerOutcome::Raised : HandlerOutcome::Called;
    return call.found ? HandlerOutcome::NotPushed : HandlerOutcome::NotFound;
}

bool CallLuaHandler(const char* name, Value argument) {
    const HandlerOutcome outcome = CallLuaHandlerOutcome(name, std::move(argument));
    return outcome == HandlerOutcome::Called || outcome == HandlerOutcome::Raised;
}
