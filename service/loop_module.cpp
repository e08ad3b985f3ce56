/*
 * Gives Lua the intake controls of the service. Both functions go through
 * NotifyService::Instance(), which creates the service if there is none, so they can answer before
 * anything was started.
 */
#include "service/loop_module.h"

#include <lua.hpp>

#include "service/notify_service.h"

namespace {

int LoopClose(lua_State* L) {
    lua_pushboolean(L, NotifyService::Instance().CloseIntake());
    return 1;
}

int LoopListening(lua_State* L) {
    const NotifyService& service = NotifyService::Instance();
    if (service.IntakeOpen()) {
        lua_pushboolean(L, 1);
        return 1;
    }
    // The false goes on the stack first, which makes the reason Lua's second result.
    lua_pushboolean(L, 0);
    if (service.IsStarted())
        lua_pushliteral(L, "closed");
    else if (!service.StartError().empty())
        lua_pushstring(L, service.StartError().c_str());
    else
        lua_pushliteral(L, "not started");
    return 2;
}

}  // namespace

int luaopen_VeskaService_loop(lua_State* L) {
    static const luaL_Reg kFunctions[] = {{"close", LoopClose}, {"listening", LoopListening}, {nullptr, nullptr}};
    luaL_newlib(L, kFunctions);
    return 1;
}
