// One protected call of one referenced Lua function.
#pragma once

#include "lua_function_ref.h"

class Value;

class LuaCaller {
public:
    explicit LuaCaller(LuaFunctionRef function);

    // Pushes one argument under protection; 1 when pushed, 0 when there is
    // no state or the push failed (its error goes to the debugger output).
    int PushObject(const Value& value);
    // Runs the function with the pushed arguments and no results; true when
    // it returned without error. Errors go to the debugger output.
    bool CallFunction();

private:
    lua_State* state_;
    LuaFunctionRef function_;
    int argumentCount_ = 0;
    int callTop_ = 0;
    int functionIndex_ = 0;
    int resultCount_ = 0;
};

// The debugger-output line for an error object that has no text form.
inline constexpr const char* kNoTextFormLine = "LuaCaller::CallFunction, error object has no text form.";

// Writes the text of the error object on top of L's stack to the debugger
// output, or kNoTextFormLine when it has no text form.
void WriteLuaError(lua_State* L);
