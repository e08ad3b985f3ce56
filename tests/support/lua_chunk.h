// Running Lua chunks in a test: errors fail the test.
#pragma once

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>

// Runs a chunk in L; fails the test on an error.
inline void RunChunk(lua_State* L, const std::string& code) {
    if (luaL_dostring(L, code.c_str()) != LUA_OK) {
        ADD_FAILURE() << lua_tostring(L, -1);
        lua_pop(L, 1);
    }
}

// Evaluates an expression in L to a string (tostring of the result).
inline std::string EvalChunk(lua_State* L, const std::string& expression) {
    RunChunk(L, "__eval = tostring(" + expression + ")");
    lua_getglobal(L, "__eval");
    std::string text = lua_tostring(L, -1);
    lua_pop(L, 1);
    return text;
}
