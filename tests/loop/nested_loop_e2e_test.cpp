// A handler that runs a loop of its own (loop.run, loop.pump) while the
// notifications sent with it in one write wait: they are dispatched inside
// that loop, in order, under stock lua5.3 and under veska-host.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "process.h"
#include "recording_host.h"
#include "scoped_ipc_dir.h"

namespace e2e {
namespace {

struct NestedLoopCase {
    const char* name;
    bool veskaHost;  // else stock lua5.3
    const char* kind;  // nested_loop.lua's loop kind
};

void PrintTo(const NestedLoopCase& c, std::ostream* out) { *out << c.name; }

std::unique_ptr<Process> StartHost(const NestedLoopCase& c) {
    const std::string script = ScriptPath("nested_loop.lua");
    if (c.veskaHost) return std::make_unique<Process>(E2E_VESKA_HOST, std::vector<std::string>{script, c.kind});
    std::vector<std::string> command = {"LUA_CPATH_5_3=" + std::string(E2E_MODULE_DIR) + "/?.so;;"};
    // Sanitizer builds: the runtime must come first in the process.
    const std::string runtime = E2E_SANITIZER_RUNTIME;
    if (!runtime.empty()) command.push_back("LD_PRELOAD=" + runtime);
    command.insert(command.end(), {E2E_LUA53, script, c.kind});
    return std::make_unique<Process>("/usr/bin/env", command);
}

class NestedLoop : public ::testing::TestWithParam<NestedLoopCase> {
protected:
    ScopedIpcDir ipcDir_;
};

TEST_P(NestedLoop, GetsTheRestOfItsBurstInOrderBeforeTheHandlerEnds) {
    auto host = StartHost(GetParam());
    ASSERT_TRUE(host->Started()) << host->StartError();
    ASSERT_TRUE(host->WaitForLine("ready", kStartLimit)) << host->Describe();
    // One read of the input, so one batch in one write: Run and the three B
    // arrive together and are taken together.
    std::string lines = Notification("Run", "") + "\n";
    for (int i = 0; i < 3; ++i) lines += Notification("B", "") + "\n";
    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--lines"}, lines));

    const auto status = host->WaitExit(kWaitLimit);
    ASSERT_TRUE(status) << host->Describe();
    EXPECT_TRUE(status->exited && status->code == 0) << status->Describe() << "\n" << host->Describe();
    // The departure may come inside Run's loop or after it.
    std::vector<std::string> seen;
    for (const std::string& line : host->Lines())
        if (line != "ready" && line != "disconnect") seen.push_back(line);
    const std::vector<std::string> expected = {"Run start", "B", "B", "B", "Run end"};
    EXPECT_EQ(seen, expected) << host->Describe();
    EXPECT_EQ(std::count(host->Lines().begin(), host->Lines().end(), "disconnect"), 1) << host->Describe();
}

INSTANTIATE_TEST_SUITE_P(LoopKinds, NestedLoop,
                         ::testing::Values(NestedLoopCase{"lua_run", false, "run"},
                                           NestedLoopCase{"lua_pump", false, "pump"},
                                           NestedLoopCase{"host_run", true, "run"},
                                           NestedLoopCase{"host_pump", true, "pump"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
