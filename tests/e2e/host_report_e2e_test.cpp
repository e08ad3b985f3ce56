// veska-host telling what goes on: --verbose (the channel at start, one line
// per dropped notification with its cause, rate-limited) and SIGUSR1 (the
// dispatch counts), both from the counts of VeskaService.loop.stats().
#include <gtest/gtest.h>
#include <kespIPC.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "recording_host.h"
#include "scoped_ipc_dir.h"

namespace e2e {
namespace {

// The start of every drop line; the sender's pid follows (" from pid N: ").
const std::string kDropLine = "veska-host: dropped a notification";

// The dropped packets that the host's standard error accounts for: a line
// each, plus the number of every "... N more dropped" line.
struct DropLines {
    int lines = 0;
    int summaries = 0;
    long total = 0;
};

DropLines CountDropLines(const std::string& err) {
    DropLines counted;
    const std::string more = "veska-host: ... ";
    for (size_t start = 0; start < err.size();) {
        size_t end = err.find('\n', start);
        if (end == std::string::npos) break;
        const std::string line = err.substr(start, end - start);
        if (line.rfind(kDropLine, 0) == 0) {
            ++counted.lines;
            ++counted.total;
        } else if (line.rfind(more, 0) == 0) {
            ++counted.summaries;
            counted.total += std::stol(line.substr(more.size()));
        }
        start = end + 1;
    }
    return counted;
}

TEST(E2eHostReport, VerboseShowsTheChannelAndEachDropWithItsCauseAndSigusr1TheCounts) {
    ScopedIpcDir dir;
    Process host(E2E_VESKA_HOST, {"--verbose", ScriptPath("recorder.lua")});
    ASSERT_TRUE(host.WaitForLine("ready", kStartLimit)) << host.Describe();
    const std::string socket = dir.Path() + "/channel-33.sock";
    ASSERT_TRUE(host.WaitForStderr("veska-host: listening on channel 33 at " + socket + "\n", kWaitLimit))
        << host.Describe();
    struct stat info {};
    ASSERT_EQ(lstat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));

    const auto settle = [&](const std::vector<std::string>& args, const std::string& input = "") {
        ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, args, input));
        ASSERT_TRUE(host.WaitForLine(kDisconnectLine, kWaitLimit)) << host.Describe();
    };
    settle({"--handler", "Record", "--body", "1"});
    settle({"--handler", "Fail"});
    struct Drop {
        std::vector<std::string> args;
        const char* line;
    };
    const Drop drops[] = {
        {{"--binary", "x"}, "not text (a binary packet) (not_text)"},
        {{"not json"}, "not JSON (not_json)"},
        {{std::string(40, '[') + std::string(40, ']')}, "JSON nested deeper than 32 levels (too_deep)"},
        {{"[1]"}, "no handler name in its head (bad_head)"},
        {{Notification("Absent", "")}, "no handler function VeskaService.Absent in the script (no_handler)"},
    };
    for (const Drop& drop : drops) {
        SCOPED_TRACE(drop.line);
        // Each line names the process that sent the dropped packet.
        Process sender(E2E_KESP_SEND, drop.args);
        const auto sent = sender.WaitExit(kWaitLimit);
        ASSERT_TRUE(sent && sent->exited && sent->code == 0) << sender.Describe();
        ASSERT_TRUE(host.WaitForLine(kDisconnectLine, kWaitLimit)) << host.Describe();
        EXPECT_TRUE(host.WaitForStderr(
            kDropLine + " from pid " + std::to_string(sender.Pid()) + ": " + drop.line + "\n", kWaitLimit))
            << host.Describe();
    }

    // A flood of drops: at most ten lines a second, the rest summed up, and
    // every drop accounted for.
    std::string junk;
    for (int i = 0; i < 30; ++i) junk += "junk\n";
    settle({"--lines"}, junk);
    const int dropped = 5 + 30;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (CountDropLines(host.Err()).total < dropped && std::chrono::steady_clock::now() < deadline)
        host.WaitForStderr("\n(more output)", Duration(100));
    const DropLines counted = CountDropLines(host.Err());
    EXPECT_EQ(counted.total, dropped) << host.Describe();
    EXPECT_GE(counted.summaries, 1) << host.Describe();
    EXPECT_LE(counted.lines, 10 * (counted.summaries + 1)) << host.Describe();

    // SIGUSR1: the counts on one line, and the host goes on.
    ASSERT_TRUE(host.Signal(SIGUSR1));
    EXPECT_TRUE(host.WaitForStderr("veska-host: counts: notifications 2, handler_errors 1, disconnects 8, stalled_peers 0, dropped: "
                                   "not_text 1, not_json 31, too_deep 1, out_of_memory 0, bad_head 1, no_handler 1\n",
                                   kWaitLimit))
        << host.Describe();
    settle({"--handler", "Record", "--body", "2"});
    ASSERT_TRUE(host.Signal(SIGUSR1));
    EXPECT_TRUE(host.WaitForStderr("veska-host: counts: notifications 3, ", kWaitLimit)) << host.Describe();
    ASSERT_TRUE(host.Signal(SIGTERM));
    const auto status = host.WaitExit(kWaitLimit);
    ASSERT_TRUE(status) << host.Describe();
    EXPECT_TRUE(status->exited && status->code == 0) << status->Describe() << "\n" << host.Describe();
}

// A peer that asks for acknowledgements and never reads them is cut once
// more than 65536 records wait for it, and --verbose says why.
TEST(E2eHostReport, VerboseNamesAPeerCutForLeavingItsAcknowledgementsUnread) {
    ScopedIpcDir dir;
    Process host(E2E_VESKA_HOST, {"--verbose", ScriptPath("recorder.lua")});
    ASSERT_TRUE(host.WaitForLine("ready", kStartLimit)) << host.Describe();
    ChannelHandle peer = ChannelConnectAcked(KESP_NOTIFY_CHANNEL, 20000);
    ASSERT_NE(peer, 0u) << ChannelLastError();
    // Text that is not JSON and binary packets by turns: each outcome differs
    // from the one before, so each takes a record of its own.
    int sent = 0;
    while (sent < 400000 && ChannelSend(peer, "x", 1, sent % 2) == 0) ++sent;
    ChannelDestroy(peer);
    EXPECT_LT(sent, 400000) << "the host never cut the peer";
    EXPECT_TRUE(host.WaitForStderr("veska-host: disconnected a peer that asked for acknowledgements and left more "
                                   "than 65536 of them unread (its program must read them, e.g. kesp-send --ack or "
                                   "ChannelReadAcks)\n",
                                   kWaitLimit))
        << host.Describe();
    ASSERT_TRUE(host.Signal(SIGTERM));
    const auto status = host.WaitExit(kWaitLimit);
    ASSERT_TRUE(status) << host.Describe();
    EXPECT_TRUE(status->exited && status->code == 0) << status->Describe() << "\n" << host.Describe();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A host whose address space is bounded (prlimit sets the bound, then runs
// the host) gets a notification near the packet limit whose document takes
// far more memory than is left: it is dropped as out of memory, counted so,
// and the host goes on with the next one.
TEST(E2eHostReport, ANotificationMemoryCannotHoldIsDroppedAsOutOfMemoryAndTheHostGoesOn) {
    ScopedIpcDir dir;
    Process host("/usr/bin/prlimit", {"--as=" + std::to_string(size_t{192} << 20), "--", E2E_VESKA_HOST, "--verbose",
                                      ScriptPath("recorder.lua")});
    ASSERT_TRUE(host.WaitForLine("ready", kStartLimit)) << host.Describe();
    std::string body = "[";
    while (body.size() < (size_t{16} << 20) - 4096) body += "[],";  // the packet limit: 16 MiB
    body += "[]]";
    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--lines"}, Notification("Record", body) + "\n"));
    EXPECT_TRUE(host.WaitForStderr("out of memory (out_of_memory)\n", kWaitLimit)) << host.Describe();
    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--handler", "Record", "--body", "7"}));
    EXPECT_TRUE(host.WaitForLine(R"(call "Record" i:7)", kWaitLimit)) << host.Describe();
    ASSERT_TRUE(host.Signal(SIGUSR1));
    EXPECT_TRUE(host.WaitForStderr("too_deep 0, out_of_memory 1, bad_head 0", kWaitLimit)) << host.Describe();
    ASSERT_TRUE(host.Signal(SIGTERM));
    const auto status = host.WaitExit(kWaitLimit);
    ASSERT_TRUE(status) << host.Describe();
    EXPECT_TRUE(status->exited && status->code == 0) << status->Describe() << "\n" << host.Describe();
}

// Memory that runs out anywhere in a dispatch: for a 16 MiB note of small
// arrays, while it is read (the lower bound) or once it is read, while its
// body becomes Lua tables (the higher one). Either way the sender learns
// "out of memory", the drop is counted once, as out_of_memory and as
// nothing else, and the host names the sender in its drop line.
TEST(E2eHostReport, MemoryThatRunsOutAnywhereInADispatchIsOneDropWithItsSender) {
    std::string body = "[";
    while (body.size() < (size_t{16} << 20) - 4096) body += "[1,2],";
    body += "[]]";
    const std::string note = Notification("Record", body) + "\n";
    const struct {
        const char* where;
        size_t megabytes;  // the host's address-space bound
    } cases[] = {{"while read", 400}, {"while pushed", 780}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        ScopedIpcDir dir;
        Process host("/usr/bin/prlimit", {"--as=" + std::to_string(c.megabytes * 1000 * 1000), "--", E2E_VESKA_HOST,
                                          "--verbose", ScriptPath("recorder.lua")});
        ASSERT_TRUE(host.WaitForLine("ready", kStartLimit)) << host.Describe();
        Process peer(E2E_KESP_SEND, {"--ack", "--lines"}, true);
        ASSERT_TRUE(peer.Started()) << peer.StartError();
        ASSERT_TRUE(peer.Write(note));
        peer.CloseStdin();
        const auto sent = peer.WaitExit(kWaitLimit);
        ASSERT_TRUE(sent) << peer.Describe();
        EXPECT_TRUE(sent->exited && sent->code == 6) << sent->Describe() << "\n" << peer.Describe();
        EXPECT_NE(peer.Err().find("dropped by the host: out of memory"), std::string::npos) << peer.Describe();
        EXPECT_TRUE(host.WaitForStderr(kDropLine + " from pid " + std::to_string(peer.Pid()) +
                                           ": out of memory (out_of_memory)\n",
                                       kWaitLimit))
            << host.Describe();
        ASSERT_TRUE(host.WaitForLine(kDisconnectLine, kWaitLimit)) << host.Describe();
        ASSERT_TRUE(host.Signal(SIGUSR1));
        EXPECT_TRUE(host.WaitForStderr("veska-host: counts: notifications 0, handler_errors 0, disconnects 1, stalled_peers 0, "
                                       "dropped: "
                                       "not_text 0, not_json 0, too_deep 0, out_of_memory 1, bad_head 0, no_handler 0\n",
                                       kWaitLimit))
            << host.Describe();
        EXPECT_EQ(CountDropLines(host.Err()).total, 1) << host.Describe();
        ASSERT_TRUE(host.Signal(SIGTERM));
        const auto status = host.WaitExit(kWaitLimit);
        ASSERT_TRUE(status) << host.Describe();
        EXPECT_TRUE(status->exited && status->code == 0) << status->Describe() << "\n" << host.Describe();
    }
}
#endif

}  // namespace
}  // namespace e2e
