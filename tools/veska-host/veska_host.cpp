// veska-host: runs a Lua script that loads VeskaService, then the message loop.
#include <lua.hpp>

#include <cstdio>
#include <optional>
#include <string>

#include "allocator.h"
#include "collector_pace.h"
#include "host_options.h"
#include "host_stop.h"
#include "lua_script.h"
#include "message_loop.h"
#include "module_counts.h"
#include "script_reload.h"
#include "service_manager.h"
#include "verbose_report.h"

// The script loaded VeskaService, which could not open its channel.
constexpr int kExitChannelRefused = 3;

namespace {

// SIGUSR1: the counts of stats() on one line.
void PrintCounts(lua_State* L) {
    ModuleCounts counts;
    if (ReadModuleCounts(L, counts))
        std::fprintf(stderr, "veska-host: counts: %s\n", DescribeCounts(counts).c_str());
    else
        std::fprintf(stderr, "veska-host: counts: none, the script did not load VeskaService\n");
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = "veska-host";
    HostOptions options;
    std::string error;
    if (!ParseHostOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, error.c_str(), program);
        return 2;
    }
    if (options.showHelp || options.showVersion) {
        std::fputs(options.showHelp ? HostUsage() : HostVersion(), stdout);
        return 0;
    }
    if (options.quiet) QuietHostNotices();
    TuneAllocatorForLargePackets();
    // Handlers print; show it line by line even through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!BlockHostSignals()) {
        std::fprintf(stderr, "%s: cannot block SIGINT, SIGTERM, SIGUSR1 and SIGHUP\n", program);
        return 1;
    }

    // The state the script runs in; a reload (SIGHUP) replaces it.
    lua_State* L = CreateHostState(program, options.script, options.scriptArguments);
    if (L == nullptr) {
        std::fprintf(stderr, "%s: cannot create a Lua state (not enough memory)\n", program);
        return 1;
    }
    if (!RunScript(L, options.script, error)) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        lua_close(L);
        return 1;
    }
    // A host whose module cannot open its channel would serve nothing. The
    // module said why on the debugger output, which is standard error on
    // Linux but no console on Windows: the reason goes on this line too.
    std::string refusal;
    if (ModuleChannelRefused(L, &refusal)) {
        std::fprintf(stderr, "%s: not serving: VeskaService has no channel (%s), exiting\n", program,
                     refusal.c_str());
        lua_close(L);
        return kExitChannelRefused;
    }

    // A script that never loads the module leaves the host waiting for
    // nothing: say so at once, also under --quiet, as it is a mistake.
    if (!ModuleLoaded(L)) {
        std::fprintf(stderr,
                     "%s: warning: %s did not load VeskaService: no channel is open and no handler will be "
                     "called; add require \"VeskaService\" to the script (the host runs on until stopped)\n",
                     program, options.script == kScriptFromStdin ? "the script" : options.script.c_str());
        std::fflush(stderr);
    }

    MessageLoopHooks hooks;
    hooks.closeIntake = [&L] {
        NotifyStopping();
        CloseModuleIntake(L);
    };
    hooks.printCounts = [&L] { PrintCounts(L); };
    hooks.reload = [&] {
        NotifyReloading();
        ReloadScript(L, program, options);
        NotifyReady();
    };
    hooks.afterPass = [&L] { PaceCollector(L); };
    hooks.stopWaitMs = static_cast<int>(options.stopWait * 1000);
    hooks.stopDraining = [&L] {
        uint64_t events = 0, bytes = 0;
        return ModuleDraining(L, &events, &bytes);
    };
    hooks.stopGivenUp = [&] {
        uint64_t events = 0, bytes = 0;
        ModuleDraining(L, &events, &bytes);
        std::fprintf(stderr,
                     "%s: --stop-wait of %g s is over: leaving %llu received notifications undispatched and "
                     "%llu bytes unread\n",
                     program, options.stopWait, static_cast<unsigned long long>(events),
                     static_cast<unsigned long long>(bytes));
    };
    SetModuleStallTimeout(L, options.stallTimeout);
    std::optional<VerboseReport> verbose;
    if (options.verbose) {
        PrintVerboseStart(L);
        verbose.emplace();
        hooks.afterPass = [&] {
            PaceCollector(L);
            verbose->AfterPass(L);
        };
        hooks.timeoutMs = [&] { return verbose->TimeoutMs(); };
    }
    // The script ran and the channel is open: a unit of Type=notify is up.
    NotifyReady();
    const int exitCode = RunMessageLoop(hooks);
    // Closing the state unloads the module, whose teardown stops the service.
    lua_close(L);
    return exitCode;
}
