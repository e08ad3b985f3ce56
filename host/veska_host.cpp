// veska-host: runs a Lua script that loads VeskaService, then the message loop.
#include <lua.hpp>

#include <cstdio>
#include <string>

#include "host/allocator.h"
#include "host/host_options.h"
#include "host/lua_script.h"
#include "host/host_stop.h"
#include "host/message_loop.h"

// The script loaded VeskaService, which could not open its channel.
constexpr int kExitChannelRefused = 3;

int main(int argc, char** argv) {
    const char* program = "veska-host";
    HostOptions options;
    std::string error;
    if (!ParseHostOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "%s: %s\n\n%s", program, error.c_str(), HostUsage());
        return 2;
    }
    if (options.showHelp || options.showVersion) {
        std::fputs(options.showHelp ? HostUsage() : HostVersion(), stdout);
        return 0;
    }
    TuneAllocatorForLargePackets();
    // Handlers print; show it line by line even through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!BlockStopSignals()) {
        std::fprintf(stderr, "%s: cannot block SIGINT and SIGTERM\n", program);
        return 1;
    }

    lua_State* L = CreateHostState(program, options.script, options.scriptArguments);
    if (L == nullptr) {
        std::fprintf(stderr, "%s: cannot create a Lua state (not enough memory)\n", program);
        return 1;
    }
    if (!RunScript(L, program, options.script)) {
        lua_close(L);
        return 1;
    }
    // A host whose module cannot open its channel would serve nothing: the
    // module has said why on the debugger output (standard error).
    if (ModuleChannelRefused(L)) {
        std::fprintf(stderr, "%s: not serving: VeskaService has no channel, exiting\n", program);
        lua_close(L);
        return kExitChannelRefused;
    }
    const int exitCode = RunMessageLoop([L] { CloseModuleIntake(L); });
    // Closing the state unloads the module, whose teardown stops the service.
    lua_close(L);
    return exitCode;
}
