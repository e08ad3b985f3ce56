// veska-host's own loop for a script's descriptors and timers: host.watch,
// host.after and host.cancel beside notifications.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process.h"
#include "recording_host.h"
#include "scoped_ipc_dir.h"

namespace e2e {
namespace {

// Drives the script step by step: each input is sent only after the output of the one before has
// appeared, so a failed wait points at the step that broke. Standard error is awaited separately,
// as its order relative to standard output is not fixed.
TEST(HostEvents, WatchesAndTimersRunInTheHostsLoopBesideNotifications) {
    ScopedIpcDir dir;
    Process host(E2E_VESKA_HOST, {std::string(LOOP_SCRIPT_DIR) + "/host_events.lua"}, true);
    ASSERT_TRUE(host.Started()) << host.StartError();
    ASSERT_TRUE(host.WaitForLine("ready", kStartLimit)) << host.Describe();
    const auto& lines = host.Lines();
    // Copies what was printed before "ready"; the wait above guarantees that the line is there to
    // be found. The size is asserted next because the checks index all five entries.
    const std::vector<std::string> start(lines.begin(), std::find(lines.begin(), lines.end(), "ready"));
    ASSERT_EQ(start.size(), 5u) << host.Describe();
    EXPECT_NE(start[0].find("bad argument #1 to 'watch' (not a file descriptor)"), std::string::npos);
    EXPECT_NE(start[1].find("bad argument #2 to 'watch' (function expected"), std::string::npos);
    EXPECT_NE(start[2].find("bad argument #1 to 'after' (milliseconds must be"), std::string::npos);
    EXPECT_NE(start[3].find("bad argument #1 to 'after' (number expected"), std::string::npos);
    EXPECT_EQ(start[4], "cancel true false");

    // The first timer raises after its line; the error is reported and the
    // loop goes on with the chained one.
    ASSERT_TRUE(host.WaitForLine("after first", kWaitLimit)) << host.Describe();
    ASSERT_TRUE(host.WaitForLine("after chained", kWaitLimit)) << host.Describe();
    ASSERT_TRUE(host.WaitForStderr("timer failure\nstack traceback:", kWaitLimit)) << host.Describe();
    ASSERT_TRUE(host.WaitForStderr("veska-host: descriptor 1000 is not open; its watch 2 ends\n", kWaitLimit))
        << host.Describe();

    // Waiting for "read hello" before writing "world" keeps the two from arriving in a single
    // read. The notification in between shows that the watch still works after a dispatch.
    ASSERT_TRUE(host.Write("hello\n"));
    ASSERT_TRUE(host.WaitForLine("read hello", kWaitLimit)) << host.Describe();
    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--handler", "Record", "--body", "7"}));
    ASSERT_TRUE(host.WaitForLine("n 7", kWaitLimit)) << host.Describe();
    ASSERT_TRUE(host.Write("world\n"));
    ASSERT_TRUE(host.WaitForLine("read world", kWaitLimit)) << host.Describe();
    // End of file also wakes the watch, and the script answers it with "eof".
    host.CloseStdin();
    ASSERT_TRUE(host.WaitForLine("eof", kWaitLimit)) << host.Describe();
    ASSERT_TRUE(host.WaitForLine("cancel watch true", kWaitLimit)) << host.Describe();
    // Quit is sent only after this line, so the exit cannot overtake the last timer.
    ASSERT_TRUE(host.WaitForLine("after last", kWaitLimit)) << host.Describe();

    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--handler", "Quit"}));
    const auto status = host.WaitExit(kWaitLimit);
    ASSERT_TRUE(status) << host.Describe();
    EXPECT_TRUE(status->exited && status->code == 0) << status->Describe() << "\n" << host.Describe();
    // Absence can be checked only now: while the host was running, either line could still have
    // come.
    for (const std::string& line : host.Lines()) {
        EXPECT_NE(line, "after never");
        EXPECT_NE(line, "closed descriptor called");
    }
    EXPECT_EQ(host.Lines().back(), "after last") << host.Describe();
}

}  // namespace
}  // namespace e2e
