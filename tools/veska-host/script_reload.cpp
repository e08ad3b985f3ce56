#include "script_reload.h"

#include <lua.hpp>

#include <cstdio>
#include <string>

#include "lua_script.h"

namespace {

// Why the script just run in fresh cannot replace current, or empty when it
// can.
std::string RefusalOf(lua_State* current, lua_State* fresh, const HostOptions& options) {
    std::string error;
    if (!RunScript(fresh, options.script, error)) return error;
    if (ModuleLoaded(current) && !ModuleLoaded(fresh)) return "the script does not load VeskaService any more";
    if (ModuleChannelRefused(fresh)) return "VeskaService has no channel";
    return std::string();
}

}  // namespace

bool ReloadScript(lua_State*& current, const char* program, const HostOptions& options) {
    if (options.script == kScriptFromStdin) {
        std::fprintf(stderr, "%s: reload failed, the running script goes on: it came from standard input, "
                             "which cannot be read again\n", program);
        std::fflush(stderr);
        return false;
    }
    lua_State* fresh = CreateHostState(program, options.script, options.scriptArguments);
    if (fresh == nullptr) {
        std::fprintf(stderr, "%s: reload failed, the running script goes on: cannot create a Lua state\n", program);
        std::fflush(stderr);
        return false;
    }
    const std::string refusal = RefusalOf(current, fresh, options);
    if (!refusal.empty()) {
        // The new state's require made it the handlers' state: the old one
        // takes them back before the new one closes.
        std::string error;
        if (ModuleLoaded(current) && !TakeOverHandlers(current, error))
            std::fprintf(stderr, "%s: the running script cannot take its handlers back: %s\n", program,
                         error.c_str());
        lua_close(fresh);
        std::fprintf(stderr, "%s: reload failed, the running script goes on: %s\n", program, refusal.c_str());
        std::fflush(stderr);
        return false;
    }
    // The new state runs the handlers already; closing the old one leaves the
    // module loaded (the new state holds it) and the service running.
    lua_close(current);
    current = fresh;
    if (!options.quiet) {
        std::fprintf(stderr, "%s: reloaded %s\n", program, options.script.c_str());
        std::fflush(stderr);
    }
    return true;
}
