// Running the host's script in a fresh Lua state.
#pragma once

#include <string>
#include <vector>

struct lua_State;

// A state with the standard libraries, package.cpath reaching the module
// next to the executable, the global arg table and the host table.
lua_State* CreateHostState(const char* program, const std::string& script, const std::vector<std::string>& arguments);

// Runs the script file; on an error prints it as lua5.3 does and returns false.
bool RunScript(lua_State* L, const char* program, const std::string& script);

// Closes the module's intake (require("VeskaService.loop").close()) when the
// script loaded the module; nothing otherwise.
void CloseModuleIntake(lua_State* L);

// True when the script loaded the module but its channel is not open (for
// example another host holds the channel); the module has written why on
// the debugger output.
bool ModuleChannelRefused(lua_State* L);
