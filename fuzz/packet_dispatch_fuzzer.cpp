// The packet dispatch path on arbitrary packet texts: DispatchPacket into a
// real Lua state whose VeskaService table answers every name with a
// recording handler. An input is split at its first NUL byte: the part
// before it goes out first as a packet of its own (an earlier peer's text,
// perhaps cut off), then the rest twice in a row. Every decode must stand
// on its own: both dispatches of the rest give the handler the same Lua
// value (or both call nothing), and every dispatch leaves the Lua stack as
// it found it.
#include <kespIPC.h>
#include <lua.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stored_lua_state.h"
#include "notification_dispatch.h"
#include "veska/platform_ext.h"

namespace {

// Renders a Lua value so that different values never read the same:
// integer and float told apart, floats exact, table keys sorted.
constexpr const char kSetup[] = R"lua(
local function render(value)
    local kind = type(value)
    if kind == "number" then
        if math.type(value) == "integer" then return "i:" .. string.format("%d", value) end
        return "f:" .. string.format("%a", value)
    end
    if kind == "string" then return "s" .. #value .. ":" .. value end
    if kind ~= "table" then return tostring(value) end
    local keys = {}
    for key in pairs(value) do keys[#keys + 1] = key end
    table.sort(keys, function(a, b)
        if type(a) ~= type(b) then return type(a) < type(b) end
        return a < b
    end)
    local parts = {}
    for _, key in ipairs(keys) do parts[#parts + 1] = render(key) .. "=" .. render(value[key]) end
    return "{" .. table.concat(parts, ",") .. "}"
end
local function record(argument) received = render(argument) end
VeskaService = setmetatable({}, {__index = function() return record end})
)lua";

void Quiet(const char*, void*) {}

lua_State* TheState() {
    static lua_State* L = [] {
        VeskaSetDebugOutputSink(&Quiet, nullptr);  // handler and push failures are expected
        lua_State* state = luaL_newstate();
        luaL_openlibs(state);
        if (luaL_dostring(state, kSetup) != LUA_OK) std::abort();
        StoreLuaState(state);
        return state;
    }();
    return L;
}

// Dispatches text as one packet; returns what the handler received, or
// "(no call)".
std::string Dispatch(lua_State* L, std::string text) {
    lua_pushnil(L);
    lua_setglobal(L, "received");
    const int top = lua_gettop(L);
    SharePacket packet{};
    packet.length = static_cast<uint32_t>(text.size());
    packet.isText = 1;
    packet.text = text.data();
    DispatchPacket(&packet);
    if (lua_gettop(L) != top) {
        std::fprintf(stderr, "Lua stack moved from %d to %d\n", top, lua_gettop(L));
        std::abort();
    }
    lua_getglobal(L, "received");
    std::string received = lua_isstring(L, -1) ? std::string(lua_tostring(L, -1), lua_rawlen(L, -1)) : "(no call)";
    lua_pop(L, 1);
    return received;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lua_State* L = TheState();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string earlier = split == std::string::npos ? std::string() : input.substr(0, split);
    const std::string text = split == std::string::npos ? input : input.substr(split + 1);
    Dispatch(L, earlier);
    const std::string first = Dispatch(L, text);
    const std::string second = Dispatch(L, text);
    if (first != second) {
        std::fprintf(stderr, "the same packet gave two values:\nfirst  %s\nsecond %s\n", first.c_str(),
                     second.c_str());
        std::abort();
    }
    lua_gc(L, LUA_GCSTEP, 0);
    return 0;
}
