// Running the host's script in a fresh Lua state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct lua_State;

// A state with the standard libraries, package.cpath reaching the module
// next to the executable, the global arg table and the host table.
lua_State* CreateHostState(const char* program, const std::string& script, const std::vector<std::string>& arguments);

// The script name that stands for standard input, as for lua5.3.
inline constexpr const char* kScriptFromStdin = "-";

// Runs the script file; on an error returns false with the error as lua5.3
// reports it (the message, then a traceback) in error.
bool RunScript(lua_State* L, const std::string& script, std::string& error);

// True when the script in L loaded VeskaService (package.loaded has it).
bool ModuleLoaded(lua_State* L);

// require("VeskaService.loop").take_over() in L, under protection: makes L
// the state the handlers run in again. On an error returns false with it in
// error.
bool TakeOverHandlers(lua_State* L, std::string& error);

// Closes the module's intake (require("VeskaService.loop").close()) when the
// script loaded the module; nothing otherwise.
void CloseModuleIntake(lua_State* L);

// How long a peer may stall inside a packet while unfinished packets fill
// the channel (require("VeskaService.loop").set_stall_timeout); nothing when
// the script did not load the module.
void SetModuleStallTimeout(lua_State* L, double seconds);

// After CloseModuleIntake: true while the module has not dispatched all it
// took, with the events received and not dispatched and the bytes still to
// read; false when the script did not load the module.
bool ModuleDraining(lua_State* L, uint64_t* events, uint64_t* bytes);

// True when the script loaded the module but its channel is not open (for
// example another host holds the channel), with the module's reason (that
// of loop.listening()) in *reason when given: the module wrote it on the
// debugger output only, which on Windows no console shows.
bool ModuleChannelRefused(lua_State* L, std::string* reason = nullptr);

// Whether the module's channel takes notifications (loop.listening()); when
// not, why: "closed", the channel's start error, or that the script did not
// load VeskaService.
bool ModuleListening(lua_State* L, std::string& reason);

// require("VeskaService.loop").waiting(): the events waiting to be
// dispatched, the bytes of those queued in the channel and the peers
// connected. False, with nothing written, when the module has no channel.
struct ModuleWaiting {
    uint64_t events = 0;
    uint64_t bytes = 0;
    uint64_t peers = 0;
};
bool ReadModuleWaiting(lua_State* L, ModuleWaiting& waiting);
