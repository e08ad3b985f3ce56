// A real Lua state with the standard libraries, stored for the bridge, and
// the debugger output captured line by line.
#pragma once

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>
#include <vector>

#include "lua_chunk.h"
#include "stored_lua_state.h"
#include "debug_output_sink.h"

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
