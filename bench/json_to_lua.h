// The floor's conversion: a json-c node pushed straight onto a Lua stack,
// without the module's Value in between.
#pragma once

#include <json-c/json.h>
#include <lua.hpp>

// Pushes node as the matching Lua value (null: nil; arrays from index 1;
// objects by their keys). Recursive: for the benchmarks' documents only.
void PushJson(lua_State* L, json_object* node);
