// A real Lua state with the standard libraries, stored for the bridge, and
// the debugger output captured line by line.
#pragma once

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>
#include <vector>

#include "lua_bridge/stored_lua_state.h"
#include "debug_output_sink.h"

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

class LuaFixture : public ::testing::Test {
protected:
    void SetUp() override {
        VeskaSetDebugOutputSink(&LuaFixture::Capture, this);
        L = luaL_newstate();
        luaL_openlibs(L);
        StoreLuaState(L);
        Run("VeskaService = {}");
    }

    void TearDown() override {
        if (L != nullptr) lua_close(L);
        VeskaSetDebugOutputSink(nullptr, nullptr);
    }

    void Run(const std::string& code) { RunChunk(L, code); }
    std::string Eval(const std::string& expression) { return EvalChunk(L, expression); }

    static void Capture(const char* text, void* context) {
        static_cast<LuaFixture*>(context)->output.emplace_back(text);
    }

    lua_State* L = nullptr;
    std::vector<std::string> output;
};
