#include "push_value.h"

#include <lua.hpp>

#include "value.h"

namespace {

// Locals here are trivially destructible: a Lua error may unwind through
// these frames.
void Push(lua_State* L, const Value& value, int depth) {
    switch (value.Kind()) {
    case ValueKind::Null:
        lua_pushnil(L);
        return;
    case ValueKind::Boolean:
        lua_pushboolean(L, value.AsBool() ? 1 : 0);
        return;
    case ValueKind::Integer:
        lua_pushinteger(L, static_cast<lua_Integer>(value.AsInteger()));
        return;
    case ValueKind::Number:
        lua_pushnumber(L, static_cast<lua_Number>(value.AsNumber()));
        return;
    case ValueKind::String:
        // The Lua string ends at the first zero byte of the payload.
        lua_pushstring(L, value.Text().data());
        return;
    case ValueKind::Array:
        break;
    }
    if (depth >= kMaxPushDepth) luaL_error(L, "PushValue: value nested deeper than %d levels", kMaxPushDepth);
    // The table and one member at this level.
    if (!lua_checkstack(L, 2)) luaL_error(L, "PushValue: no Lua stack space at nesting level %d", depth);

    lua_createtable(L, value.Size(), static_cast<int>(value.KeyCount()));
    lua_Integer key = 1;
    for (auto it = value.ElementsBegin(); it != value.ElementsEnd(); ++it, ++key) {
        // A Null member makes no entry: a hole in the sequence.
        if (it->IsNull()) continue;
        Push(L, *it, depth + 1);
        lua_rawseti(L, -2, key);
    }
    value.ForEachMember([&](const Value::KeyedPart::Member& member) {
        Push(L, member.second, depth + 1);
        // The key as NUL-terminated text; the table is new, so no metamethod runs.
        lua_setfield(L, -2, member.first.c_str());
    });
}

}  // namespace

int PushValue(lua_State* L, const Value& value) {
    Push(L, value, 0);
    return 1;
}
