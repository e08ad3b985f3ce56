/*
 * Walks a json-c tree depth first; each call leaves one Lua value on the stack, which the
 * enclosing call stores into its table.
 */
#include "json_to_lua.h"

#include <cstddef>

void PushJson(lua_State* L, json_object* node) {
    switch (json_object_get_type(node)) {
    case json_type_null: lua_pushnil(L); return;
    case json_type_boolean: lua_pushboolean(L, json_object_get_boolean(node)); return;
    case json_type_double: lua_pushnumber(L, json_object_get_double(node)); return;
    case json_type_int: lua_pushinteger(L, json_object_get_int64(node)); return;
    case json_type_string: lua_pushstring(L, json_object_get_string(node)); return;
    case json_type_array: {
        const size_t n = json_object_array_length(node);
        lua_createtable(L, static_cast<int>(n), 0);
        for (size_t i = 0; i < n; ++i) {
            PushJson(L, json_object_array_get_idx(node, i));
            // Pops the child, so the table is on top again for the next element. A null element
            // stores nil: [7,null,9] sets indexes 1 and 3 and leaves 2 absent.
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
        return;
    }
    case json_type_object:
        lua_createtable(L, 0, json_object_object_length(node));
        json_object_object_foreach(node, key, member) {
            PushJson(L, member);
            // A null member assigns nil, so {"a":null} yields a table without the key a.
            lua_setfield(L, -2, key);
        }
        return;
    }
}
