// veska-host: runs a Lua script that loads VeskaService, then the message loop.
#include <lua.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "allocator.h"
#include "collector_pace.h"
#include "host_options.h"
#ifdef VESKA_HAVE_METRICS
#include "host_metrics.h"
#endif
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

#ifdef VESKA_HAVE_METRICS
    // After the signals are blocked: the endpoint's thread inherits the mask.
    std::unique_ptr<HostMetrics> metrics;
    if (!options.metrics.empty()) {
        MetricsEndpoint::Failure failure;
        metrics = HostMetrics::Start(options.metrics, failure, error);
        if (metrics == nullptr) {
            std::fprintf(stderr, "%s: %s\n", program, error.c_str());
            return failure == MetricsEndpoint::Failure::BadAddress ? 2 : 1;
        }
        if (!options.quiet)
            std::fprintf(stderr, "%s: metrics on http://%s/metrics\n", program, metrics->Address().c_str());
    }
#else
    if (!options.metrics.empty()) {
        std::fprintf(stderr, "%s: --metrics: this build has no metrics support (built without libmicrohttpd)\n",
                     program);
        return 2;
    }
#endif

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
        [[maybe_unused]] const bool reloaded = ReloadScript(L, program, options);
#ifdef VESKA_HAVE_METRICS
        if (metrics) metrics->CountReload(reloaded);
#endif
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
#ifdef VESKA_HAVE_METRICS
    if (metrics) {
        metrics->Update(L);
        hooks.afterPass = [&, pass = hooks.afterPass] {
            pass();
            metrics->Update(L);
        };
        hooks.timeoutMs = [&, timeout = hooks.timeoutMs] {
            const int own = metrics->TimeoutMs();
            const int other = timeout ? timeout() : -1;
            return own < 0 ? other : (other < 0 || own < other ? own : other);
        };
    }
#endif
    // The script ran and the channel is open: a unit of Type=notify is up.
    NotifyReady();
    const int exitCode = RunMessageLoop(hooks);
    // Closing the state unloads the module, whose teardown stops the service.
    lua_close(L);
    return exitCode;
}
