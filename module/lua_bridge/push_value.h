// Pushes a Value onto a Lua stack as the matching Lua value.
#pragma once

struct lua_State;
class Value;

// Deepest nesting of Arrays that PushValue converts.
constexpr int kMaxPushDepth = 1000;

// Pushes exactly one value and returns 1. Raises a Lua error when the value
// is nested deeper than kMaxPushDepth or the stack cannot grow, so call it
// under protection (CallLuaHandler does).
int PushValue(lua_State* L, const Value& value);
