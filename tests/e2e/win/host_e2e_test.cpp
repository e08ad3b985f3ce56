// veska-host.exe and the stock lua.exe as real Windows processes: how they
// end (host.quit, a stop request, WM_CLOSE, taskkill and the end of the
// session, script errors, the command line) and that unloading the module
// never hangs.
#include <gtest/gtest.h>

#include <windows.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "recording_host.h"

namespace e2e {
namespace {

ExitStatus RunToEnd(Process& process) {
    EXPECT_TRUE(process.Started()) << process.StartError();
    const auto status = process.WaitExit(kWaitLimit);
    EXPECT_TRUE(status) << "did not end in time\n" << process.Describe();
    return status.value_or(ExitStatus{});
}

// Runs process to its end while reading other's output: a host that
// prints a line per notification would otherwise stop in a full pipe.
ExitStatus RunToEndReading(Process& process, Process& other) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!process.Ended() && std::chrono::steady_clock::now() < deadline) other.ReadOutput(Duration(5));
    return RunToEnd(process);
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class E2eHost : public RecordingHostTest {};

TEST_F(E2eHost, QuitNotificationEndsTheHostWithItsCode) {
    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--handler", "Quit", "--body", "3"}));
    ASSERT_TRUE(Host().WaitForLine("quit", kWaitLimit)) << Host().Describe();
    const auto status = Host().WaitExit(kWaitLimit);
    ASSERT_TRUE(status) << "the host did not end after host.quit(3)\n" << Host().Describe();
    EXPECT_EQ(status->code, 3) << Host().Describe();
}

// Acknowledgements over the named pipe: kesp-send --ack tells what the
// Windows host did with each notification, and a stop by host.quit in the
// middle of an acknowledged stream leaves the sender knowing what was
// handled: every line the host handled, also those after the Quit line
// that it had read before it stopped, and nothing else.
TEST_F(E2eHost, SendAckGetsTheOutcomesOverThePipe) {
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{"--ack", "--handler", "Record", "--body", "1"}, 0},
        {{"--ack", "--handler", "Fail"}, 5},
        {{"--ack", "--handler", "Missing"}, 6},
        {{"--ack", "not json"}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Process send(E2E_KESP_SEND, c.args);
        EXPECT_EQ(RunToEnd(send).code, c.code) << send.Describe();
    }
    std::string lines;
    for (int n = 1; n <= 300; ++n) lines += Notification("Record", "\"s" + std::to_string(n) + "\"") + "\n";
    lines += Notification("Quit", "") + "\n";
    for (int n = 301; n <= 2000; ++n) lines += Notification("Record", "\"s" + std::to_string(n) + "\"") + "\n";
    Process send(E2E_KESP_SEND, {"--ack", "--lines"}, true);
    send.Write(lines);
    send.CloseStdin();
    const ExitStatus sent = RunToEndReading(send, Host());
    const auto status = Host().WaitExit(kWaitLimit);
    ASSERT_TRUE(status) << Host().Describe();
    size_t handled = 0;
    for (const std::string& line : Calls()) handled += line.rfind("call \"Record\" \"s", 0) == 0;
    ASSERT_GE(handled, 300u) << Host().Describe();
    std::printf("host.quit after line 300 of 2000: %zu handled\n", handled);
    if (handled == 2000) {
        EXPECT_EQ(sent.code, 0) << send.Describe();
    } else {
        // Line handled + 2 is the first not handled (the Quit line counts).
        EXPECT_EQ(sent.code, 1) << send.Describe();
        EXPECT_NE(send.Err().find("lines " + std::to_string(handled + 2) + " to "), std::string::npos)
            << "handled " << handled << "\n" << send.Describe();
    }
}

TEST(E2eHostScript, FailingScriptEndsWithCodeOneAndTheLuaMessage) {
    ScopedIpcDir dir;
    struct Case {
        const char* script;
        const char* message;
    };
    const Case cases[] = {
        {"runtime_error.lua", ":2: deliberate startup failure"},
        {"syntax_error.lua", ":2: unexpected symbol near '='"},
        {"no_such_script.lua", "cannot open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Process host(E2E_VESKA_HOST, {ScriptPath(c.script)});
        const ExitStatus status = RunToEnd(host);
        EXPECT_EQ(status.code, 1) << host.Describe();
        EXPECT_TRUE(host.Lines().empty()) << host.Describe();
        const std::string line = FirstLine(host.Err());
        EXPECT_EQ(line.rfind("veska-host: ", 0), 0u) << host.Describe();
        // Lua may shorten a long path from the front; the file name stays.
        EXPECT_NE(line.find(c.script), std::string::npos) << host.Describe();
        EXPECT_NE(line.find(c.message), std::string::npos) << host.Describe();
    }
}

// What a user who made a mistake on Windows is told, on the console: each
// program, the stream, and the words that say what to do.
TEST(E2eMessages, TheConsoleSaysWhatWentWrongAndWhatToDo) {
    ScopedIpcDir dir;
    {
        // Nothing listens yet.
        Process send(E2E_KESP_SEND, {"--handler", "Record"});
        EXPECT_EQ(RunToEnd(send).code, 1) << send.Describe();
        EXPECT_NE(send.Err().find("(the name comes from this user's SID and KESP_IPC_DIR); start the host first, "
                                  "as the same user and with the same KESP_IPC_DIR as this program"),
                  std::string::npos)
            << send.Describe();
    }
    Process first(E2E_VESKA_HOST, {ScriptPath("recorder.lua")});
    ASSERT_TRUE(first.WaitForLine("ready", kStartLimit)) << first.Describe();
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int code;
        const char* stream;  // "out" or "err"
        const char* words;
    };
    const std::string loop = "require 'VeskaService' local loop = require 'VeskaService.loop' ";
    const Case cases[] = {
        // A second host: the channel is taken, and the host's own line says so.
        {E2E_VESKA_HOST, {ScriptPath("recorder.lua")}, 3, "err",
         "veska-host: not serving: VeskaService has no channel (cannot open channel 33: channel 33 is already "
         "served by another server at "},
        {E2E_LUA, {"-e", loop + "print(select(2, pcall(loop.fd)))"}, 0, "out",
         "VeskaService.loop.fd: Windows has no descriptor for a thread's messages: call loop.pump() from the "
         "program's own loop (a timer or an idle callback), or loop.run()"},
        {E2E_LUA, {"-e", loop + "print(select(2, pcall(loop.run, 0/0)))"}, 0, "out",
         "the timeout is NaN, not a number of seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Process program(c.program, c.args);
        EXPECT_EQ(RunToEnd(program).code, c.code) << program.Describe();
        std::string out;
        for (const std::string& line : program.Lines()) out += line + "\n";
        EXPECT_NE((std::string(c.stream) == "out" ? out : program.Err()).find(c.words), std::string::npos)
            << program.Describe();
    }
    ASSERT_TRUE(first.Signal(SIGTERM));
    EXPECT_EQ(RunToEnd(first).code, 0) << first.Describe();
}

TEST(E2eHostCommandLine, HelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* stdoutHas;  // nullptr: nothing on standard output
        const char* stderrHas;
    };
    const Case cases[] = {
        {{"--help"}, 0, "host.quit", nullptr},
        {{}, 2, nullptr, "veska-host: no script given"},
        {{"--bogus", "x.lua"}, 2, nullptr, "Try 'veska-host --help' for more information."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Process host(E2E_VESKA_HOST, c.args);
        const ExitStatus status = RunToEnd(host);
        EXPECT_EQ(status.code, c.code) << host.Describe();
        std::string out;
        for (const std::string& line : host.Lines()) out += line + "\n";
        if (c.stdoutHas != nullptr) {
            EXPECT_NE(out.find(c.stdoutHas), std::string::npos) << host.Describe();
        } else {
            EXPECT_EQ(out, "") << host.Describe();
        }
        if (c.stderrHas != nullptr) {
            EXPECT_NE(host.Err().find(c.stderrHas), std::string::npos) << host.Describe();
        }
    }
}

// The host's hidden top-level window, found by its class and process.
HWND HostStopWindow(DWORD pid) {
    for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, L"VeskaHostStopWindow", nullptr));) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == pid) return window;
    }
    return nullptr;
}

// Windows' own ways to end a program without force reach the host as
// messages to its window: each stops it as Ctrl+C does, with a drain of what
// was received and code 0. Log-off and shut-down cannot be had under Wine;
// their messages are sent to the window as the system would.
TEST(E2eHostWindow, CloseAndEndOfSessionStopTheHostGracefully) {
    ScopedIpcDir dir;
    struct Case {
        const char* name;
        std::function<void(DWORD pid, HWND window)> stop;
    };
    const Case cases[] = {
        {"WM_CLOSE", [](DWORD, HWND window) { EXPECT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0)); }},
        {"WM_QUERYENDSESSION, WM_ENDSESSION",
         [](DWORD, HWND window) {
             DWORD_PTR answer = 0;
             EXPECT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000,
                                             &answer));
             EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE)) << "the host must let the session end";
             EXPECT_TRUE(PostMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF));
         }},
        {"taskkill without /F",
         [](DWORD pid, HWND) {
             Process taskkill("C:\\windows\\system32\\taskkill.exe", {"/PID", std::to_string(pid)});
             EXPECT_TRUE(taskkill.WaitExit(kWaitLimit)) << taskkill.Describe();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process host(E2E_VESKA_HOST, {ScriptPath("recorder.lua")});
        ASSERT_TRUE(host.WaitForLine("ready", kStartLimit)) << host.Describe();
        const DWORD pid = static_cast<DWORD>(host.Pid());
        const HWND window = HostStopWindow(pid);
        ASSERT_NE(window, nullptr) << "veska-host has no stop window\n" << host.Describe();
        ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--handler", "Record", "--body", "1"}));
        ASSERT_TRUE(host.WaitForLine("call \"Record\" i:1", kWaitLimit)) << host.Describe();
        c.stop(pid, window);
        const ExitStatus status = RunToEnd(host);
        EXPECT_EQ(status.code, 0) << host.Describe();
        EXPECT_NE(host.Err().find("veska-host: stopping: dispatching what was received"), std::string::npos)
            << host.Describe();
    }
}

// A handler that runs a loop of its own (loop.run, or loop.pump over and
// over) while the notifications sent with it in one write wait: they are
// dispatched inside that loop, in order, under lua.exe and under
// veska-host.exe, whose message loop is the outer one there.
TEST(E2eNestedLoop, GetsTheRestOfItsBurstInOrderBeforeTheHandlerEnds) {
    const struct {
        const char* program;
        const char* kind;
    } cases[] = {{E2E_LUA, "run"}, {E2E_LUA, "pump"}, {E2E_VESKA_HOST, "run"}, {E2E_VESKA_HOST, "pump"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.kind);
        ScopedIpcDir dir;
        Process host(c.program, {ScriptPath("nested_loop.lua"), c.kind});
        ASSERT_TRUE(host.Started()) << host.StartError();
        ASSERT_TRUE(host.WaitForLine("ready", kStartLimit)) << host.Describe();
        // One read of the input, so one batch in one write.
        std::string lines = Notification("Run", "") + "\n";
        for (int i = 0; i < 3; ++i) lines += Notification("B", "") + "\n";
        ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--lines"}, lines));
        const ExitStatus status = RunToEnd(host);
        EXPECT_EQ(status.code, 0) << host.Describe();
        // The departure may come inside Run's loop or after it.
        std::vector<std::string> seen;
        for (const std::string& line : host.Lines())
            if (line != "ready" && line != "disconnect") seen.push_back(line);
        const std::vector<std::string> expected = {"Run start", "B", "B", "B", "Run end"};
        EXPECT_EQ(seen, expected) << host.Describe();
    }
}

// The stock interpreter has no message loop: loading the module opens the
// channel and starts the listener, and closing the state at exit must stop
// and unload it without hanging, every time. Two seconds bounds a run that
// a hang at unload would block for ever.
TEST(E2eStockLua, RequireAndExitNeverHangsAtUnload) {
    ScopedIpcDir dir;
    for (int run = 1; run <= 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Process lua(E2E_LUA, {"-e", "require 'VeskaService' print(type(VeskaService))"});
        ASSERT_TRUE(lua.Started()) << lua.StartError();
        const auto status = lua.WaitExit(Duration(2000));
        ASSERT_TRUE(status) << "lua.exe did not exit within two seconds\n" << lua.Describe();
        EXPECT_EQ(status->code, 0) << lua.Describe();
        EXPECT_EQ(lua.Lines(), std::vector<std::string>{"table"}) << lua.Describe();
    }
}

}  // namespace
}  // namespace e2e
