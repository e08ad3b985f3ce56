#include "push_value.h"

#include <lua.hpp>

#include <cstring>
#include <iterator>
#include <string_view>

#include "value.h"

namespace {

// Bytes up to the first zero byte: the text a Lua string gets. Pushed with
// their length, so Lua neither measures them again nor looks them up in its
// cache of C strings (a strcmp per push).
void PushUpToZero(lua_State* L, std::string_view bytes) {
    const void* zero = std::memchr(bytes.data(), '\0', bytes.size());
    lua_pushlstring(L, bytes.data(),
                    zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - bytes.data()) : bytes.size());
}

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
        PushUpToZero(L, value.Text());
        return;
    case ValueKind::Array:
        break;
    }
    if (depth >= kMaxPushDepth) luaL_error(L, "PushValue: value nested deeper than %d levels", kMaxPushDepth);
    // The table and one member (its key and value) at this level.
    if (!lua_checkstack(L, 3)) luaL_error(L, "PushValue: no Lua stack space at nesting level %d", depth);

    // The sequence part is sized to the last element that makes an entry:
    // trailing Nulls (an array of empty arrays, which read as Null) would
    // only hold slots of nil.
    auto end = value.ElementsEnd();
    while (end != value.ElementsBegin() && std::prev(end)->IsNull()) --end;
    lua_createtable(L, static_cast<int>(end - value.ElementsBegin()), static_cast<int>(value.KeyCount()));
    lua_Integer key = 1;
    for (auto it = value.ElementsBegin(); it != end; ++it, ++key) {
        // A Null member makes no entry: a hole in the sequence.
        if (it->IsNull()) continue;
        Push(L, *it, depth + 1);
        lua_rawseti(L, -2, key);
    }
    value.ForEachMember([&](const Value::KeyedPart::Member& member) {
        // The key up to its first zero byte; the table is new, so a raw set
        // is what a field assignment would do.
        PushUpToZero(L, member.first);
        Push(L, member.second, depth + 1);
        lua_rawset(L, -3);
    });
}

}  // namespace

int PushValue(lua_State* L, const Value& value) {
    Push(L, value, 0);
    return 1;
}
