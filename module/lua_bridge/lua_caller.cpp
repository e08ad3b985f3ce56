/*
 * Gathers converted arguments on the Lua stack, then calls a referenced function over them, with
 * both steps run under a protected call so that a Lua error becomes a return value. PushObject
 * runs once per argument, in parameter order, and argumentCount_ tells CallFunction how many slots
 * on top of the stack are its arguments. Nothing else may be left on that stack in between.
 */
#include "lua_caller.h"

#include <lua.hpp>

#include <utility>

#include "push_value.h"
#include "value.h"
#include "veska/win32.h"

namespace {

// Runs PushValue inside a protected call: argument 1 is the Value.
int PushValueProtected(lua_State* L) {
    const auto* value = static_cast<const Value*>(lua_touserdata(L, 1));
    return PushValue(L, *value);
}

}  // namespace

void WriteLuaError(lua_State* L) {
    const char* text = lua_tolstring(L, -1, nullptr);
    OutputDebugStringA(text != nullptr ? text : kNoTextFormLine);
}

LuaCaller::LuaCaller(LuaFunctionRef function) : state_(function.State()), function_(std::move(function)) {}

int LuaCaller::PushObject(const Value& value) {
    if (state_ == nullptr) return 0;
    if (!lua_checkstack(state_, 2)) {
        OutputDebugStringA("LuaCaller::PushObject, no Lua stack space for the argument.");
        return 0;
    }
    lua_pushcfunction(state_, PushValueProtected);
    // Only the address is passed, so value has to live just until lua_pcall returns.
    lua_pushlightuserdata(state_, const_cast<Value*>(&value));
    if (lua_pcall(state_, 1, 1, 0) != LUA_OK) {
        WriteLuaError(state_);
        lua_pop(state_, 1);
        return 0;
    }
    ++argumentCount_;
    return 1;
}

bool LuaCaller::CallFunction() {
    if (state_ == nullptr) return false;
    if (function_.IsEmpty() || !lua_checkstack(state_, 1)) {
        OutputDebugStringA("LuaCaller::CallFunction, PushObject fail.");
        lua_pop(state_, argumentCount_);
        argumentCount_ = 0;
        return false;
    }
    function_.Push();
    // Moves the function below its arguments, where lua_pcallk expects it: with two arguments, a b
    // f becomes f a b.
    lua_rotate(state_, -(argumentCount_ + 1), 1);
    resultCount_ = 0;
    callTop_ = lua_gettop(state_);
    functionIndex_ = callTop_ - argumentCount_;
    const int arguments = std::exchange(argumentCount_, 0);
    if (lua_pcallk(state_, arguments, 0, 0, 0, nullptr) == LUA_OK) return true;
    WriteLuaError(state_);
    lua_settop(state_, -2);
    return false;
}
