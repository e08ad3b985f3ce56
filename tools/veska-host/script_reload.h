// SIGHUP: running the host's script again in a new Lua state, on the loop's
// thread between two messages.
#pragma once

#include "host_options.h"

struct lua_State;

// Creates a new state and runs options.script in it. Its require
// "VeskaService" makes it the state the handlers run in (each load does), so
// it takes over before the old one closes; the module stays loaded through
// the new state, and what peers send meanwhile waits in the channel. On
// success the old state is closed, with its watches and timers, current
// becomes the new one, and a line says so on standard error.
//
// The reload fails, and the old state goes on with its handlers, watches and
// timers, when the script raises an error, when it does not load
// VeskaService although the old one did, or when the module has no channel;
// the old state then takes the handlers back (take_over) and the new one is
// closed. A line on standard error gives the reason. Returns true on success.
bool ReloadScript(lua_State*& current, const char* program, const HostOptions& options);
