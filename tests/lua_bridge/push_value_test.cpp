/*
 * Checks how PushValue turns a Value into Lua data, by storing the result in the global v and
 * comparing what Lua expressions say about it. Conversions that should succeed go through Publish,
 * and Eval then reads the global back. The conversion that is nested too deep runs inside
 * lua_pcall instead, because it ends in a Lua error that has to be caught. A test may publish
 * several times, each time replacing the earlier v.
 */
#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>

#include "push_value.h"
#include "lua_fixture.h"
#include "value.h"

namespace {

class PushValueTest : public LuaFixture {
protected:
    // Pushes value as the global `v` and checks that exactly one slot was filled.
    void Publish(const Value& value) {
        const int top = lua_gettop(L);
        ASSERT_EQ(PushValue(L, value), 1);
        ASSERT_EQ(lua_gettop(L), top + 1);
        // lua_setglobal pops the value, which brings the stack back to top for the next Publish.
        lua_setglobal(L, "v");
    }
};

TEST_F(PushValueTest, ScalarsArriveAsTheMatchingLuaTypes) {
    struct Case {
        Value value;
        const char* type;  // type(v), and math.type(v) for numbers
        const char* text;
    };
    const Case cases[] = {
        {Value(), "nil", "nil"},
        {Value(true), "boolean", "true"},
        {Value(false), "boolean", "false"},
        {Value(int32_t{-1}), "integer", "-1"},
        {Value(int32_t{INT32_MIN}), "integer", "-2147483648"},
        {Value(int32_t{2}), "integer", "2"},
        {Value(2.0), "float", "2.0"},
        {Value(1766400000000.0), "float", "1766400000000.0"},
        {Value("text"), "string", "text"},
        {Value(std::string("cut\0here", 8)), "string", "cut"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Publish(c.value);
        // math.type gives nil for anything but a number, so the expression falls through to
        // type(v): true yields "boolean", while 2 yields "integer" and 2.0 yields "float".
        EXPECT_EQ(Eval("math.type(v) or type(v)"), c.type);
        EXPECT_EQ(Eval("v"), c.text);
    }
}

TEST_F(PushValueTest, ArraysArriveAsTables) {
    Value value;
    // Element counts from 0 and Lua from 1, so elements 0 and 2 are expected at v[1] and v[3].
    value.Element(0) = Value(int32_t{1});
    value.Element(2) = Value(int32_t{3});
    value.Member("1") = Value("keyed one");
    value.Member("nested").Element(0).Member("deep") = Value(true);
    value.Member("gone");
    value.Member(std::string("k\0tail", 6)) = Value(int32_t{7});
    Publish(value);
    EXPECT_EQ(Eval("v[1]"), "1");
    EXPECT_EQ(Eval("v[2]"), "nil");  // a Null element leaves a hole
    EXPECT_EQ(Eval("v[3]"), "3");
    EXPECT_EQ(Eval("v['1']"), "keyed one");  // beside the integer key 1
    EXPECT_EQ(Eval("v.nested[1].deep"), "true");
    EXPECT_EQ(Eval("v.gone"), "nil");
    EXPECT_EQ(Eval("v.k"), "7");  // keys end at their first zero byte
    EXPECT_EQ(Eval("getmetatable(v)"), "nil");

    Value empty;
    empty.MakeArray();
    Publish(empty);
    EXPECT_EQ(Eval("type(v) == 'table' and next(v) == nil"), "true");

    // Trailing Nulls make no entries, and a table of Nulls alone is empty.
    Value nulls;
    nulls.Element(2);
    Publish(nulls);
    EXPECT_EQ(Eval("type(v) == 'table' and next(v) == nil"), "true");
    nulls.Element(0) = Value("first");
    Publish(nulls);
    // next(v, 1) is nil only if no key follows 1, so the two Nulls after "first" must have left
    // nothing behind.
    EXPECT_EQ(Eval("#v .. ' ' .. tostring(next(v, 1))"), "1 nil");
}

// Runs as a C function under lua_pcall, so that an error raised in PushValue unwinds to that call.
// The light userdata carries just the address; the Value stays owned by the test.
int PushUnderProtection(lua_State* L) {
    return PushValue(L, *static_cast<const Value*>(lua_touserdata(L, 1)));
}

TEST_F(PushValueTest, TooDeepValuesRaiseAnErrorAndLeaveTheStackBalanced) {
    Value deep;
    Value* cursor = &deep;
    // Runs once more than the limit. If kMaxPushDepth were 3, i would go from 0 to 3 and put four
    // arrays around the scalar.
    for (int i = 0; i <= kMaxPushDepth; ++i) cursor = &cursor->Element(0);
    *cursor = Value(int32_t{1});

    const int top = lua_gettop(L);
    lua_pushcfunction(L, PushUnderProtection);
    lua_pushlightuserdata(L, &deep);
    ASSERT_NE(lua_pcall(L, 1, 1, 0), LUA_OK);
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("nested deeper"), std::string::npos);
    lua_settop(L, top);

    // One level less still converts.
    Value fits;
    cursor = &fits;
    for (int i = 0; i < kMaxPushDepth; ++i) cursor = &cursor->Element(0);
    Publish(fits);
    EXPECT_EQ(Eval("type(v)"), "table");
}

}  // namespace
