// The companion module require "VeskaService.loop": the calls a host makes
// on the module's event loop, kept out of the VeskaService table, which is
// the handlers' alone. Lua's all-in-one loader finds it in VeskaService.so.
#pragma once

#include "service/module_entry.h"

// Returns a new table with (window thread, the thread that loaded
// VeskaService):
//   close()      closes the intake: the channel stops reading and accepting
//                at once, peers' further sends fail; what was received is
//                still dispatched, in order, by the host's message loop.
//                Returns true when it closed, false when the service was
//                not listening (never started, or closed already).
//   listening()  true while the channel is open and read; otherwise false
//                and the reason ("closed", "not started", or why the
//                channel could not be opened).
extern "C" VESKA_MODULE_EXPORT int luaopen_VeskaService_loop(lua_State* L);
