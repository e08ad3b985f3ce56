#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "call_lua_handler.h"
#include "lua_function_ref.h"
#include "push_value.h"
#include "lua_fixture.h"
#include "value.h"

namespace {

class CallLuaHandlerTest : public LuaFixture {
protected:
    void SetUp() override {
        LuaFixture::SetUp();
        Run("calls = {} "
            "function record(...) calls[#calls + 1] = {n = select('#', ...), ...} end "
            "VeskaService.Record = record");
        // Values below the caller's part of the stack must stay untouched.
        lua_pushstring(L, "guard");
        lua_pushinteger(L, 99);
    }

    // Calls the handler and checks that the stack height is unchanged.
    bool Call(const char* name, const Value& argument = Value()) {
        const int top = lua_gettop(L);
        const bool called = CallLuaHandler(name, argument);
        EXPECT_EQ(lua_gettop(L), top) << "handler " << name;
        return called;
    }

    // Number of entries in the registry.
    int RegistrySize() {
        int count = 0;
        lua_pushnil(L);
        while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
            ++count;
            lua_pop(L, 1);
        }
        return count;
    }
};

TEST_F(CallLuaHandlerTest, CallsTheNamedHandlerWithOneArgument) {
    Value body;
    body.Member("n") = Value(int32_t{5});
    EXPECT_TRUE(Call("Record", body));
    EXPECT_TRUE(Call("Record"));
    EXPECT_EQ(Eval("#calls"), "2");
    EXPECT_EQ(Eval("calls[1].n .. ' ' .. calls[1][1].n"), "1 5");
    EXPECT_EQ(Eval("calls[2].n .. ' ' .. tostring(calls[2][1])"), "1 nil");
    EXPECT_TRUE(output.empty());
}

TEST_F(CallLuaHandlerTest, NothingIsCalledWithoutAUsableHandler) {
    struct Case {
        const char* setup;
        const char* name;
    };
    const Case cases[] = {
        {"VeskaService = nil", "Record"},
        {"VeskaService = 42", "Record"},
        {"VeskaService = 'text'", "Record"},
        {"VeskaService = {}", "Missing"},
        {"VeskaService = {Record = 'not a function'}", "Record"},
        {"VeskaService = {Record = setmetatable({}, {__call = record})}", "Record"},
        {"VeskaService = {[1] = record}", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        Run(c.setup);
        EXPECT_FALSE(Call(c.name));
    }
    EXPECT_FALSE(Call(nullptr));
    EXPECT_EQ(Eval("#calls"), "0");
    EXPECT_TRUE(output.empty());
}

TEST_F(CallLuaHandlerTest, NamesAreStringKeysLookedUpThroughMetamethods) {
    Run("VeskaService = setmetatable({}, {__index = function(t, k) "
        "  if type(k) == 'string' and k:sub(1, 4) == 'dyn/' then return record end end})");
    EXPECT_TRUE(Call("dyn/a?b"));
    EXPECT_EQ(Eval("#calls"), "1");
    Run("VeskaService = {['1'] = record}");
    EXPECT_TRUE(Call("1"));
    EXPECT_EQ(Eval("#calls"), "2");
}

TEST_F(CallLuaHandlerTest, HandlerErrorsGoToTheDebuggerOutput) {
    Run("VeskaService.Fail = function() error('boom') end "
        "VeskaService.FailTable = function() error({code = 1}) end "
        "VeskaService.FailNumber = function() error(7, 0) end "
        "VeskaService.Returns = function() return 1, 2, 3 end");
    EXPECT_TRUE(Call("Fail"));
    EXPECT_TRUE(Call("FailTable"));
    EXPECT_TRUE(Call("FailNumber"));
    EXPECT_TRUE(Call("Returns"));
    EXPECT_TRUE(Call("Record"));  // the next call works normally
    ASSERT_EQ(output.size(), 3u);
    // The text as Lua produced it (with the position prefix of the chunk),
    // then the handler's name and the traceback, on the same line.
    EXPECT_EQ(output[0].rfind("[string \"VeskaService.Fail", 0), 0u) << output[0];
    EXPECT_NE(output[0].find("]:1: boom [handler Fail] stack traceback: | [C]: in function 'error' | "),
              std::string::npos) << output[0];
    EXPECT_EQ(output[1].rfind("CallLuaHandler, error object has no text form. [handler FailTable] "
                              "stack traceback: ", 0), 0u) << output[1];
    EXPECT_EQ(output[2].rfind("7 [handler FailNumber] stack traceback: ", 0), 0u) << output[2];
    for (const std::string& line : output) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(Eval("#calls"), "1");
}

// A handler that runs further handlers (as one that pumps the message loop
// does): each error names the handler that raised it.
TEST_F(CallLuaHandlerTest, NestedHandlerErrorsNameTheirOwnHandler) {
    lua_register(L, "callHandler", [](lua_State* state) -> int {
        lua_pushboolean(state, CallLuaHandler(luaL_checkstring(state, 1), Value()) ? 1 : 0);
        return 1;
    });
    Run("VeskaService.Inner = function() error('inner failed', 0) end "
        "VeskaService.Outer = function() callHandler('Inner') error('outer failed', 0) end");
    EXPECT_TRUE(Call("Outer"));
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(output[0].rfind("inner failed [handler Inner] stack traceback: ", 0), 0u) << output[0];
    EXPECT_EQ(output[1].rfind("outer failed [handler Outer] stack traceback: ", 0), 0u) << output[1];
}

TEST_F(CallLuaHandlerTest, ErrorsOutsideTheHandlerAreCaught) {
    // Raising metamethods on the globals and on the table, reached before
    // the handler runs, must not reach the panic function.
    Run("VeskaService = setmetatable({}, {__index = function() error('lookup failed') end})");
    EXPECT_FALSE(Call("Anything"));
    Run("VeskaService = nil setmetatable(_G, {__index = function(t, k) error('no global ' .. k) end})");
    EXPECT_FALSE(Call("Anything"));
    Run("setmetatable(_G, nil) VeskaService = {Record = record}");
    EXPECT_TRUE(Call("Record"));
    ASSERT_EQ(output.size(), 2u);
    EXPECT_NE(output[0].find("lookup failed"), std::string::npos);
    EXPECT_NE(output[1].find("no global VeskaService"), std::string::npos);
}

TEST_F(CallLuaHandlerTest, ArgumentsThatCannotBePushedAreReported) {
    Value deep;
    Value* cursor = &deep;
    for (int i = 0; i <= kMaxPushDepth; ++i) cursor = &cursor->Element(0);
    EXPECT_FALSE(Call("Record", deep));  // nothing was called
    EXPECT_EQ(Eval("#calls"), "0");
    ASSERT_EQ(output.size(), 1u);
    EXPECT_NE(output[0].find("nested deeper"), std::string::npos);
}

// A large argument is pushed with the collector stopped; whatever becomes
// of the push, the handler and the script find the collector as it was.
TEST_F(CallLuaHandlerTest, ALargePushLeavesTheCollectorAsTheScriptHadIt) {
    Run("VeskaService.Running = function() calls[#calls + 1] = collectgarbage('isrunning') end");
    Value table;
    table.Element(0) = Value("member");
    Value tooDeep;
    Value* cursor = &tooDeep;
    for (int i = 0; i <= kMaxPushDepth; ++i) cursor = &cursor->Element(0);
    struct Case {
        bool running;
        const Value* argument;
        HandlerOutcome outcome;
    } cases[] = {{true, &table, HandlerOutcome::Called},
                 {false, &table, HandlerOutcome::Called},
                 {true, &tooDeep, HandlerOutcome::NotPushed},
                 {false, &tooDeep, HandlerOutcome::NotPushed}};
    for (const Case& c : cases) {
        Run(c.running ? "collectgarbage('restart') calls = {}" : "collectgarbage('stop') calls = {}");
        EXPECT_EQ(CallLuaHandlerOutcome("Running", *c.argument, kStoppedCollectorPushBytes), c.outcome);
        EXPECT_EQ(Eval("tostring(collectgarbage('isrunning'))"), c.running ? "true" : "false");
        const bool called = c.outcome == HandlerOutcome::Called;
        EXPECT_EQ(Eval("tostring(calls[1])"), called ? (c.running ? "true" : "false") : "nil");
    }
    Run("collectgarbage('restart')");
}

// The allocation of pushes made with the collector stopped is paid for
// after the handler, whether it returns or raises: a stream of large
// arguments that become garbage keeps the heap bounded.
TEST_F(CallLuaHandlerTest, AStreamOfLargePushesIsCollected) {
    Run("collectgarbage('restart') VeskaService.Drop = function() end "
        "VeskaService.Fail = function() error('x') end VeskaService.Keep = function(t) kept = t end");
    // Many small tables: the collector's steps then make little progress
    // each, unlike on one big array.
    Value big;
    for (uint32_t i = 0; i < 20000; ++i) big.Element(i).Element(0) = Value(static_cast<int32_t>(i));
    Run("collectgarbage('collect')");
    const int baseKb = lua_gc(L, LUA_GCCOUNT, 0);
    CallLuaHandlerOutcome("Keep", big, kStoppedCollectorPushBytes);
    const int oneKb = lua_gc(L, LUA_GCCOUNT, 0) - baseKb;
    Run("kept = nil collectgarbage('collect')");
    for (const char* handler : {"Drop", "Fail"}) {
        int mostKb = 0;
        for (int i = 0; i < 100; ++i) {
            CallLuaHandlerOutcome(handler, big, kStoppedCollectorPushBytes);
            mostKb = std::max(mostKb, lua_gc(L, LUA_GCCOUNT, 0) - baseKb);
        }
        EXPECT_LT(mostKb, 10 * oneKb) << handler << ": one table " << oneKb << " KiB";
    }
}

// The step that pays a large push's debt comes once the handler is done: an
// argument that the handler did not keep is garbage then, and is freed by
// the time the call returns, where a step before the call would have found
// it live. One the handler keeps stays whole.
TEST_F(CallLuaHandlerTest, ALargeArgumentLeftAsGarbageIsFreedByTheCall) {
    Run("collectgarbage('restart') VeskaService.Drop = function() end "
        "VeskaService.Keep = function(t) kept = t end");
    Value big;
    for (uint32_t i = 0; i < 20000; ++i) big.Element(i).Member("n") = Value(static_cast<int32_t>(i));
    Run("collectgarbage('collect')");
    const int baseKb = lua_gc(L, LUA_GCCOUNT, 0);
    ASSERT_EQ(CallLuaHandlerOutcome("Keep", big, kStoppedCollectorPushBytes), HandlerOutcome::Called);
    const int oneKb = lua_gc(L, LUA_GCCOUNT, 0) - baseKb;
    EXPECT_EQ(Eval("tostring(#kept .. ' ' .. kept[20000].n)"), "20000 19999");
    Run("kept = nil collectgarbage('collect')");
    ASSERT_EQ(CallLuaHandlerOutcome("Drop", big, kStoppedCollectorPushBytes), HandlerOutcome::Called);
    EXPECT_LT(lua_gc(L, LUA_GCCOUNT, 0) - baseKb, oneKb / 4) << "one table " << oneKb << " KiB";
}

TEST_F(CallLuaHandlerTest, EachCallGivesItsReferenceBack) {
    Run("VeskaService.Fail = function() error('x') end");
    Call("Record");
    const int before = RegistrySize();
    for (int i = 0; i < 500; ++i) {
        Call("Record");
        Call("Fail");
        Call("Missing");
    }
    EXPECT_EQ(RegistrySize(), before);
}

TEST_F(CallLuaHandlerTest, ReferenceHandlesShareOneRecord) {
    Run("VeskaService.Record = nil");
    lua_getglobal(L, "record");
    LuaFunctionRef first;
    first.Reset(luaL_ref(L, LUA_REGISTRYINDEX));
    const int ref = first.Record()->ref;
    LuaFunctionRef second = first;
    EXPECT_EQ(first.Record(), second.Record());
    EXPECT_EQ(first.Record()->count, 2);
    first.Release();
    EXPECT_EQ(second.Record()->count, 1);
    ASSERT_TRUE(second.Push());
    EXPECT_EQ(lua_type(L, -1), LUA_TFUNCTION);
    lua_pop(L, 1);
    second.Release();
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    EXPECT_NE(lua_type(L, -1), LUA_TFUNCTION);  // the reference was given back
    lua_pop(L, 1);

    // An empty handle pushes nothing.
    const int top = lua_gettop(L);
    LuaFunctionRef empty;
    EXPECT_FALSE(empty.Push());
    empty.Reset(LUA_REFNIL);
    EXPECT_FALSE(empty.Push());
    EXPECT_EQ(lua_gettop(L), top);
}

TEST_F(CallLuaHandlerTest, AClosedStateIsForgotten) {
    EXPECT_EQ(StoredLuaState(), L);
    lua_close(L);
    L = nullptr;
    EXPECT_EQ(StoredLuaState(), nullptr);
    EXPECT_FALSE(CallLuaHandler("Record", Value()));
}

TEST_F(CallLuaHandlerTest, ClosingAnotherStateKeepsTheStoredOne) {
    lua_State* other = luaL_newstate();
    StoreLuaState(other);
    StoreLuaState(L);
    lua_close(other);
    EXPECT_EQ(StoredLuaState(), L);
    EXPECT_TRUE(Call("Record"));
}

TEST_F(CallLuaHandlerTest, ACoroutineStoresItsMainThread) {
    lua_State* coroutine = lua_newthread(L);
    StoreLuaState(coroutine);
    lua_pop(L, 1);
    EXPECT_EQ(StoredLuaState(), L);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_TRUE(Call("Record"));
}

// An allocator that fails once its budget is spent.
struct Budget {
    bool limited = false;
    size_t remaining = 0;
};

void* LimitedAlloc(void* ud, void* ptr, size_t, size_t size) {
    auto* budget = static_cast<Budget*>(ud);
    if (size == 0) {
        std::free(ptr);
        return nullptr;
    }
    if (budget->limited) {
        if (budget->remaining < size) return nullptr;
        budget->remaining -= size;
    }
    return std::realloc(ptr, size);
}

TEST(CallLuaHandlerMemory, AllocationFailureWhilePushingIsCaught) {
    std::vector<std::string> output;
    VeskaSetDebugOutputSink([](const char* text, void* context) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(text);
    }, &output);
    Budget budget;
    lua_State* L = lua_newstate(LimitedAlloc, &budget);
    luaL_openlibs(L);
    StoreLuaState(L);
    luaL_dostring(L, "called = false VeskaService = {H = function() called = true end}");
    lua_gc(L, LUA_GCSTOP, 0);

    Value big;
    for (int i = 0; i < 20000; ++i) big.Element(static_cast<uint32_t>(i)) = Value("a string member");
    const int top = lua_gettop(L);
    budget.limited = true;
    budget.remaining = 64 * 1024;
    EXPECT_FALSE(CallLuaHandler("H", big));
    budget.limited = false;
    EXPECT_EQ(lua_gettop(L), top);
    lua_getglobal(L, "called");
    EXPECT_FALSE(lua_toboolean(L, -1));
    lua_pop(L, 1);
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0], "not enough memory");
    lua_close(L);
    VeskaSetDebugOutputSink(nullptr, nullptr);
}

}  // namespace
