// veska-host as a program: how it ends, how it reports a failing script and
// its command line; and the module loaded by the stock lua5.3 interpreter.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "recording_host.h"
#include "scoped_ipc_dir.h"

namespace e2e {
namespace {

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Runs a program that ends by itself and returns how it ended.
ExitStatus RunToEnd(Process& program) {
    EXPECT_TRUE(program.Started()) << program.StartError();
    const auto status = program.WaitExit(kWaitLimit);
    EXPECT_TRUE(status) << "the program did not end in time\n" << program.Describe();
    return status.value_or(ExitStatus{});
}

TEST(E2eHostStop, StopSignalsEndTheHostWithCodeZero) {
    ScopedIpcDir dir;
    for (int stopSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(stopSignal));
        Process host(E2E_VESKA_HOST, {ScriptPath("recorder.lua")});
        ASSERT_TRUE(host.WaitForLine("ready", kStartLimit)) << host.Describe();
        ASSERT_TRUE(host.Signal(stopSignal));
        const ExitStatus status = RunToEnd(host);
        EXPECT_TRUE(status.exited && status.code == 0) << status.Describe() << "\n" << host.Describe();
    }
}

// A script that never loads the module would serve nothing for ever: the
// host says so at start, in every mode, once, and runs on until stopped.
TEST(E2eHostScript, AScriptWithoutTheModuleIsWarnedOfAtOnce) {
    ScopedIpcDir dir;
    const std::string script = ScriptPath("no_module.lua");
    const std::string warning = "veska-host: warning: " + script +
                                " did not load VeskaService: no channel is open and no handler will be called; add "
                                "require \"VeskaService\" to the script (the host runs on until stopped)\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{script},
                                                 std::vector<std::string>{"--quiet", script},
                                                 std::vector<std::string>{"--verbose", script}}) {
        SCOPED_TRACE(args.front());
        Process host(E2E_VESKA_HOST, args);
        ASSERT_TRUE(host.WaitForLine("ready", kStartLimit)) << host.Describe();
        EXPECT_TRUE(host.WaitForStderr(warning, kWaitLimit)) << host.Describe();
        ASSERT_TRUE(host.Signal(SIGTERM));
        const ExitStatus status = RunToEnd(host);
        EXPECT_TRUE(status.exited && status.code == 0) << status.Describe() << "\n" << host.Describe();
        EXPECT_EQ(CountOf(host.Err(), "VeskaService"), 2u) << host.Describe();
    }
}

class E2eHost : public RecordingHostTest {};

TEST_F(E2eHost, QuitNotificationEndsTheHostWithItsCode) {
    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--handler", "Quit", "--body", "3"}));
    const ExitStatus status = RunToEnd(Host());
    EXPECT_TRUE(status.exited && status.code == 3) << status.Describe() << "\n" << Host().Describe();
    // Messages already queued may still be dispatched before the loop ends.
    const std::vector<std::string> calls = Calls();
    ASSERT_FALSE(calls.empty()) << Host().Describe();
    EXPECT_EQ(calls.front(), "quit");
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i], kDisconnectLine);
}

TEST_F(E2eHost, QuitWithoutCodeEndsTheHostWithCodeZero) {
    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--handler", "Quit"}));
    const ExitStatus status = RunToEnd(Host());
    EXPECT_TRUE(status.exited && status.code == 0) << status.Describe() << "\n" << Host().Describe();
}


// Standard error on a pipe that nobody reads: handler errors fill it, yet
// the host goes on handling notifications; once the pipe is read again one
// line tells how many error lines did not fit, and none is cut.
TEST_F(E2eHost, AStalledErrorOutputNeverStopsTheHost) {
    constexpr int kFailures = 3000;  // far more error text than a pipe holds
    Host().PauseStderr(true);
    std::string lines;
    for (int i = 0; i < kFailures; ++i) lines += Notification("Fail", "") + "\n";
    lines += Notification("Record", "1") + "\n";
    ASSERT_TRUE(SendAndSettle({"--lines"}, lines));
    const std::vector<std::string> calls = Calls();
    ASSERT_GE(calls.size(), 2u) << Host().Describe();
    EXPECT_EQ(calls[calls.size() - 2], "call \"Record\" i:1");

    // Every failure was handled before the departure was recorded: empty the
    // pipe, and the next error line finds room.
    Host().PauseStderr(false);
    Host().DrainStderr();
    ASSERT_TRUE(SendAndSettle({"--handler", "Fail"}));
    ASSERT_TRUE(Host().Signal(SIGTERM));
    const ExitStatus status = RunToEnd(Host());  // reads standard error to its end
    EXPECT_TRUE(status.exited && status.code == 0) << status.Describe();
    // The host's own line about its stop is not debugger output.
    std::string err = Host().Err();
    const std::string stopping = "veska-host: stopping: dispatching what was received (a second signal exits at once)\n";
    ASSERT_EQ(CountOf(err, stopping), 1u) << err;
    err.erase(err.find(stopping), stopping.size());
    const size_t countAt = err.find("OutputDebugStringA: ");
    ASSERT_NE(countAt, std::string::npos)
        << CountOf(err, ": deliberate failure [handler Fail] ") << " error lines, no count";
    // The count comes just before the first error line that found room
    // again, the last one.
    EXPECT_EQ(CountOf(err.substr(countAt), "\n"), 2u) << err.substr(countAt);
    const unsigned long dropped = std::stoul(err.substr(countAt + std::strlen("OutputDebugStringA: ")));
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(CountOf(err, " dropped, the output was full\n"), 1u);
    EXPECT_EQ(CountOf(err, ": deliberate failure [handler Fail] ") + dropped, static_cast<size_t>(kFailures + 1));
    EXPECT_EQ(CountOf(err, "\n"), CountOf(err, ": deliberate failure [handler Fail] ") + 1) << "a line was cut";
}

// The collector's pause follows the heap: Lua's default while it is small,
// a cycle after each while it holds big bodies, the default again once they
// are gone; a pause that the script set stays as it is.
TEST(E2eHostCollector, PauseFollowsTheHeapUnlessTheScriptSetsItsOwn) {
    ScopedIpcDir dir;
    Process host(E2E_VESKA_HOST, {ScriptPath("collector.lua")});
    ASSERT_TRUE(host.WaitForLine("ready", kStartLimit)) << host.Describe();
    const auto send = [&](const std::string& handler, const std::string& body, const std::string& line) {
        std::vector<std::string> args = {"--handler", handler};
        if (!body.empty()) args.insert(args.end(), {"--body", body});
        return RunToSuccess(E2E_KESP_SEND, args) && host.WaitForLine(line, kWaitLimit);
    };
    EXPECT_TRUE(send("Pause", "", "pause 200")) << host.Describe();
    EXPECT_TRUE(send("Grow", "48", "grown")) << host.Describe();
    EXPECT_TRUE(send("Pause", "", "pause 100")) << host.Describe();
    EXPECT_TRUE(send("Shrink", "", "shrunk")) << host.Describe();
    EXPECT_TRUE(send("Pause", "", "pause 200")) << host.Describe();

    EXPECT_TRUE(send("SetPause", "150", "set 150")) << host.Describe();
    EXPECT_TRUE(send("Grow", "48", "grown")) << host.Describe();
    EXPECT_TRUE(send("Pause", "", "pause 150")) << host.Describe();
    EXPECT_TRUE(send("Shrink", "", "shrunk")) << host.Describe();
    EXPECT_TRUE(send("Pause", "", "pause 150")) << host.Describe();

    ASSERT_TRUE(host.Signal(SIGTERM));
    const ExitStatus status = RunToEnd(host);
    EXPECT_TRUE(status.exited && status.code == 0) << status.Describe() << "\n" << host.Describe();
}

TEST(E2eHostScript, FailingScriptIsReportedAsLua53ReportsIt) {
    ScopedIpcDir dir;
    for (const std::string& script : {ScriptPath("syntax_error.lua"), ScriptPath("runtime_error.lua"),
                                     ScriptPath("no_such_script.lua")}) {
        SCOPED_TRACE(script);
        Process stock(E2E_LUA53, {script});
        const ExitStatus stockStatus = RunToEnd(stock);
        Process host(E2E_VESKA_HOST, {script});
        const ExitStatus hostStatus = RunToEnd(host);

        EXPECT_TRUE(stockStatus.exited && stockStatus.code == 1) << stock.Describe();
        EXPECT_TRUE(hostStatus.exited && hostStatus.code == 1) << hostStatus.Describe();
        EXPECT_TRUE(host.Lines().empty()) << host.Describe();
        // The same first line, with the program's name in front.
        const std::string stockPrefix = std::string(E2E_LUA53) + ": ";
        const std::string stockLine = FirstLine(stock.Err());
        ASSERT_EQ(stockLine.rfind(stockPrefix, 0), 0u) << stock.Describe();
        EXPECT_EQ(FirstLine(host.Err()), "veska-host: " + stockLine.substr(stockPrefix.size())) << host.Describe();
        // Lua may shorten a long path from the front; the file name stays.
        EXPECT_NE(FirstLine(host.Err()).find(script.substr(script.rfind('/') + 1)), std::string::npos)
            << host.Describe();
    }
}

TEST(E2eHostScript, RuntimeErrorCarriesATraceback) {
    ScopedIpcDir dir;
    Process host(E2E_VESKA_HOST, {ScriptPath("runtime_error.lua")});
    const ExitStatus status = RunToEnd(host);
    EXPECT_TRUE(status.exited && status.code == 1) << status.Describe();
    EXPECT_EQ(FirstLine(host.Err()), "veska-host: " + ScriptChunkName("runtime_error.lua") + ":2: deliberate startup failure");
    EXPECT_NE(host.Err().find("\nstack traceback:\n"), std::string::npos) << host.Err();
}

#define kTryHelp "Try 'veska-host --help' for more information.\n"

TEST(E2eHostCommandLine, HelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* stdoutHas;  // nullptr: nothing on standard output
        const char* stderrIs;  // nullptr: not checked
    };
    const Case cases[] = {
        {{"--help"}, 0, "host.quit", nullptr},
        {{"-h"}, 0, "host.quit", nullptr},
        {{}, 2, nullptr, "veska-host: no script given\n" kTryHelp},
        {{"--"}, 2, nullptr, "veska-host: no script given\n" kTryHelp},
        {{"--bogus", "x.lua"}, 2, nullptr, "veska-host: unknown option --bogus\n" kTryHelp},
        {{"--verbose"}, 2, nullptr, "veska-host: no script given\n" kTryHelp},
        {{"-q", "-v", "x.lua"}, 2, nullptr, "veska-host: give only one of --verbose and --quiet\n" kTryHelp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Process host(E2E_VESKA_HOST, c.args);
        const ExitStatus status = RunToEnd(host);
        EXPECT_TRUE(status.exited && status.code == c.code) << status.Describe() << "\n" << host.Describe();
        std::string out;
        for (const std::string& line : host.Lines()) out += line + "\n";
        if (c.stdoutHas != nullptr)
            EXPECT_NE(out.find(c.stdoutHas), std::string::npos) << host.Describe();
        else
            EXPECT_EQ(out, "") << host.Describe();
        // A usage error is one line with a hint, not the whole help.
        if (c.stderrIs != nullptr) {
            EXPECT_EQ(host.Err(), c.stderrIs) << host.Describe();
        }
    }
}

// "veska-host -" reads the script from standard input, as "lua5.3 -" does:
// its chunk is "stdin", arg[0] is "-", and the handlers serve.
TEST(E2eHostScript, AScriptOfDashComesFromStandardInput) {
    ScopedIpcDir dir;
    Process host(E2E_VESKA_HOST, {"-q", "-", "one"}, true);
    ASSERT_TRUE(host.Write("local VeskaService = require 'VeskaService'\n"
                           "function VeskaService.Record(body) print('got ' .. body) host.quit(7) end\n"
                           "print('ready ' .. arg[0] .. ' ' .. arg[1])\n"));
    host.CloseStdin();
    ASSERT_TRUE(host.WaitForLine("ready - one", kStartLimit)) << host.Describe();
    // SIGHUP cannot read standard input again: the running script goes on.
    ASSERT_TRUE(host.Signal(SIGHUP));
    ASSERT_TRUE(host.WaitForStderr("veska-host: reload failed, the running script goes on: it came from standard "
                                   "input, which cannot be read again", kWaitLimit))
        << host.Describe();
    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--handler", "Record", "--body", "5"}));
    ASSERT_TRUE(host.WaitForLine("got 5", kWaitLimit)) << host.Describe();
    const ExitStatus status = RunToEnd(host);
    EXPECT_TRUE(status.exited && status.code == 7) << status.Describe() << "\n" << host.Describe();

    Process failing(E2E_VESKA_HOST, {"-"}, true);
    ASSERT_TRUE(failing.Write("error('from standard input')\n"));
    failing.CloseStdin();
    const ExitStatus failed = RunToEnd(failing);
    EXPECT_TRUE(failed.exited && failed.code == 1) << failed.Describe();
    EXPECT_EQ(FirstLine(failing.Err()), "veska-host: stdin:1: from standard input") << failing.Describe();
}

TEST(E2eStockLua, LoadsTheModuleAndExitsCleanly) {
    ScopedIpcDir dir;
    const std::string chunk = "package.cpath='" + std::string(E2E_MODULE_DIR) +
                              "/?.so;'..package.cpath; require 'VeskaService'; print(type(VeskaService))";
    std::vector<std::string> args = {E2E_LUA53, "-e", chunk};
    // Sanitizer builds: the module needs the sanitizer runtime first in the process.
    const std::string runtime = E2E_SANITIZER_RUNTIME;
    if (!runtime.empty()) args.insert(args.begin(), "LD_PRELOAD=" + runtime);
    Process lua("/usr/bin/env", args);
    const ExitStatus status = RunToEnd(lua);
    EXPECT_TRUE(status.exited && status.code == 0) << status.Describe() << "\n" << lua.Describe();
    EXPECT_EQ(lua.Lines(), std::vector<std::string>{"table"}) << lua.Describe();
}

}  // namespace
}  // namespace e2e
