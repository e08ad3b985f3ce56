// Stock lua5.3 programs where the module cannot serve, and one that closes
// the descriptor loop.fd() gave it: what the program sees, in its own words.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "recording_host.h"
#include "scoped_ipc_dir.h"

namespace e2e {
namespace {

// A stock lua5.3 running a script of tests/loop/scripts with the module of
// the build tree. preload: a library that must come before everything else
// in the process (a sanitizer runtime then comes right after it).
std::unique_ptr<Process> StartScript(const std::string& script, const std::vector<std::string>& args,
                                     const std::string& preload = "", const std::vector<std::string>& env = {}) {
    std::vector<std::string> command = {"LUA_CPATH_5_3=" + std::string(E2E_MODULE_DIR) + "/?.so;;"};
    command.insert(command.end(), env.begin(), env.end());
    std::string libraries = preload;
    const std::string runtime = E2E_SANITIZER_RUNTIME;
    if (!runtime.empty()) {
        libraries += (libraries.empty() ? "" : ":") + runtime;
        // The runtime is not first when the shim is: it copes, told so.
        if (!preload.empty()) command.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    if (!libraries.empty()) command.push_back("LD_PRELOAD=" + libraries);
    command.push_back(E2E_LUA53);
    command.push_back(script.find('/') == std::string::npos ? std::string(LOOP_SCRIPT_DIR) + "/" + script : script);
    command.insert(command.end(), args.begin(), args.end());
    return std::make_unique<Process>("/usr/bin/env", command, true);
}

std::string Record(const std::string& body) { return R"({"head":"zindle://notify/Record","body":)" + body + "}"; }

struct CannotServeCase {
    const char* name;
    const char* reason;  // what the debugger line and the Lua results say
};

class CannotServe : public ::testing::TestWithParam<CannotServeCase> {
protected:
    ScopedIpcDir ipcDir_;
};

// The program learns why at once, from listening(), run() and pump() and on
// standard error; peers' sends fail instead of filling a queue nobody reads;
// and a later load, the cause gone, serves.
TEST_P(CannotServe, TheProgramIsToldWhyAndALaterLoadServes) {
    const CannotServeCase& c = GetParam();
    std::unique_ptr<Process> holder;
    std::unique_ptr<Process> lua;
    if (std::string(c.name) == "taken") {
        holder = std::make_unique<Process>(E2E_VESKA_HOST, std::vector<std::string>{ScriptPath("recorder.lua")});
        ASSERT_TRUE(holder->WaitForLine("ready", kStartLimit)) << holder->Describe();
        lua = StartScript("cannot_serve.lua", {});
    } else {
        lua = StartScript("cannot_serve.lua", {}, NO_THREADS_SHIM, {"NO_THREADS_FAILURES=1"});
    }
    ASSERT_TRUE(lua->Started()) << lua->StartError();
    const std::string reason = c.reason;
    for (const char* call : {"listening false ", "run nil ", "pump nil "}) {
        const auto line = lua->WaitForLineStartingWith(call, kWaitLimit);
        ASSERT_TRUE(line) << lua->Describe();
        EXPECT_EQ(line->rfind(call + reason, 0), 0u) << *line;
    }
    EXPECT_TRUE(lua->WaitForStderr("VeskaService: " + reason, kWaitLimit)) << lua->Describe();
    if (!holder) {
        // Nothing listens: a peer is told so rather than queueing for nobody.
        EXPECT_FALSE(RunToSuccess(E2E_KESP_SEND, {"--quiet", Record("0")}));
    } else {
        ASSERT_TRUE(holder->Signal(SIGTERM));
        ASSERT_TRUE(holder->WaitExit(kWaitLimit)) << holder->Describe();
    }
    ASSERT_TRUE(lua->Write("again\n"));
    ASSERT_TRUE(lua->WaitForLine("again true", kWaitLimit)) << lua->Describe();
    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {Record("1")}));
    ASSERT_TRUE(lua->WaitForLine("got 1", kWaitLimit)) << lua->Describe();
    const auto status = lua->WaitExit(kWaitLimit);
    ASSERT_TRUE(status && status->exited && status->code == 0) << lua->Describe();
}

INSTANTIATE_TEST_SUITE_P(Causes, CannotServe,
                         ::testing::Values(CannotServeCase{"taken", "cannot open channel 33: "},
                                           CannotServeCase{"nothread",
                                                           "cannot start its listener thread: Resource temporarily "
                                                           "unavailable"}),
                         [](const auto& info) { return std::string(info.param.name); });

class ClosedFd : public ::testing::TestWithParam<const char*> {
protected:
    ScopedIpcDir ipcDir_;
};

// The module's wakes go through its own descriptor, never through the
// number it handed out: the file that takes that number stays untouched,
// and a pipe nobody reads brings no SIGPIPE.
TEST_P(ClosedFd, AClosedLoopFdTakesNoWakeBytesAndNoSignal) {
    const std::string file = ipcDir_.Path() + "-taken-number";
    auto lua = StartScript("closed_fd.lua", {GetParam(), file});
    ASSERT_TRUE(lua->Started()) << lua->StartError();
    ASSERT_TRUE(lua->WaitForLine("ready", kStartLimit)) << lua->Describe();
    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {Record("1")}));
    ASSERT_TRUE(lua->WaitForLine("got 1", kWaitLimit)) << lua->Describe();
    if (std::string(GetParam()) == "file") {
        EXPECT_TRUE(lua->WaitForLine("file bytes 0", kWaitLimit)) << lua->Describe();
    }
    EXPECT_TRUE(lua->WaitForLine("new fd differs", kWaitLimit)) << lua->Describe();
    const auto status = lua->WaitExit(kWaitLimit);
    ASSERT_TRUE(status) << lua->Describe();
    EXPECT_TRUE(status->exited && status->code == 0) << status->Describe() << "\n" << lua->Describe();
    std::remove(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(TakenBy, ClosedFd, ::testing::Values("file", "pipe"),
                         [](const auto& info) { return std::string(info.param); });

// The veska-host example, run by a stock interpreter, serves until Quit
// instead of ending at its last line.
TEST(HandlersExample, RunsUnderStockLuaUntilQuit) {
    ScopedIpcDir dir;
    auto lua = StartScript(std::string(LOOP_EXAMPLE_DIR) + "/../handlers.lua", {});
    ASSERT_TRUE(lua->Started()) << lua->StartError();
    ASSERT_TRUE(lua->WaitForLine("handlers ready: Fail, Greet, OnDisconnect, Quit, Show", kStartLimit))
        << lua->Describe();
    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--handler", "Greet", "--body", R"({"name":"Ada"})"}));
    ASSERT_TRUE(lua->WaitForLine("Greet: hello, Ada", kWaitLimit)) << lua->Describe();
    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--handler", "Quit"}));
    ASSERT_TRUE(lua->WaitForLine("loop ended: stop", kWaitLimit)) << lua->Describe();
    const auto status = lua->WaitExit(kWaitLimit);
    ASSERT_TRUE(status && status->exited && status->code == 0) << lua->Describe();
}

}  // namespace
}  // namespace e2e
