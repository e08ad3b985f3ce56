// The module's only export, called by require "VeskaService".
#pragma once

struct lua_State;

#if defined(_WIN32)
#define VESKA_MODULE_EXPORT __declspec(dllexport)
#else
#define VESKA_MODULE_EXPORT __attribute__((visibility("default")))
#endif

// Publishes a new empty global table VeskaService, stores L for all later
// calls into Lua and starts the service; returns no results.
extern "C" VESKA_MODULE_EXPORT int luaopen_VeskaService(lua_State* L);
