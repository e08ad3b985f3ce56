// Stock lua5.3 programs on luv, lua-posix, cqueues and the module's own
// run(), receiving from real kesp-send peers: every notification in order,
// one OnDisconnect per peer, and the counts of stats() at the end.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "process.h"
#include "recording_host.h"
#include "scoped_ipc_dir.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

// A stock lua5.3 running script with args, the module found in the build
// tree and the system's Lua modules after it; env holds NAME=VALUE words.
std::unique_ptr<Process> StartLua(const std::string& script, const std::vector<std::string>& args = {},
                                  const std::vector<std::string>& env = {}) {
    std::vector<std::string> command = {"LUA_CPATH_5_3=" + std::string(E2E_MODULE_DIR) + "/?.so;;"};
    command.insert(command.end(), env.begin(), env.end());
    // Sanitizer builds: the runtime must come first in the process.
    const std::string runtime = E2E_SANITIZER_RUNTIME;
    if (!runtime.empty()) command.push_back("LD_PRELOAD=" + runtime);
    command.push_back(E2E_LUA53);
    command.push_back(script);
    command.insert(command.end(), args.begin(), args.end());
    return std::make_unique<Process>("/usr/bin/env", command);
}

std::string LoopScript(const std::string& name) { return std::string(LOOP_SCRIPT_DIR) + "/" + name; }

std::string JoinLines(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::string Record(const std::string& body) { return Notification("Record", body); }

class LoopReceiver : public ::testing::TestWithParam<const char*> {
protected:
    ScopedIpcDir ipcDir_;
};

TEST_P(LoopReceiver, EveryNotificationInOrderOneDisconnectPerPeerAndTheCounts) {
    auto lua = StartLua(LoopScript(GetParam()), {"3"});
    ASSERT_TRUE(lua->Started()) << lua->StartError();
    ASSERT_TRUE(lua->WaitForLine("ready", kStartLimit)) << lua->Describe();

    // Peer 1: a sequence of 500.
    Lines sequence, expected;
    for (int i = 1; i <= 500; ++i) {
        sequence.push_back(Record(std::to_string(i)));
        expected.push_back("n " + std::to_string(i));
    }
    expected.push_back("disconnect 1 nil");
    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--lines"}, JoinLines(sequence)));
    ASSERT_TRUE(lua->WaitForLine("disconnect 1 nil", kWaitLimit)) << lua->Describe();

    // Peer 2: one packet for each cause of a drop, a failing handler, and a
    // good notification after them all. Peer 3: a binary packet.
    const Lines bad = {
        "not json",
        "",
        std::string(40, '[') + std::string(40, ']'),
        R"({"body":"no head"})",
        R"({"head":"zindle:/notify/Record","body":"wrong prefix"})",
        Notification("Missing", "1"),
        Notification("NotAFunction", "1"),
        Notification("Fail", "1"),
        Record(R"("after")"),
    };
    expected.push_back("n after");
    expected.push_back("disconnect 1 nil");
    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--lines"}, JoinLines(bad)));
    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--binary", Record("1")}));
    expected.push_back("disconnect 1 nil");
    expected.push_back(
        "stats notifications=502 handler_errors=1 disconnects=3 "
        "not_text=1 not_json=2 too_deep=1 bad_head=2 no_handler=2");

    const auto status = lua->WaitExit(kWaitLimit);
    ASSERT_TRUE(status) << lua->Describe();
    EXPECT_TRUE(status->exited && status->code == 0) << status->Describe() << "\n" << lua->Describe();
    const Lines& lines = lua->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Lines(lines.begin() + 1, lines.end()), expected) << lua->Describe();
    EXPECT_NE(lua->Err().find("deliberate failure"), std::string::npos) << lua->Describe();
}

INSTANTIATE_TEST_SUITE_P(EventLoops, LoopReceiver,
                         ::testing::Values("luv_receiver.lua", "posix_receiver.lua", "cqueues_receiver.lua",
                                           "run_receiver.lua"),
                         [](const auto& info) {
                             const std::string name = info.param;
                             return name.substr(0, name.find('_'));
                         });

TEST(LoopThreads, AnotherThreadSeesTheWindowThreadsDescriptorCannotPumpAndCanStop) {
    ScopedIpcDir dir;
    // Under ThreadSanitizer, cqueues' own mutex misuse is no finding of ours.
    const char* tsanOptions = std::getenv("TSAN_OPTIONS");
    const std::string suppressions = std::string("TSAN_OPTIONS=") + (tsanOptions ? tsanOptions : "") +
                                     ":suppressions=" + LOOP_TSAN_SUPPRESSIONS;
    auto lua = StartLua(LoopScript("cqueues_thread.lua"), {}, {suppressions});
    ASSERT_TRUE(lua->Started()) << lua->StartError();
    const auto status = lua->WaitExit(kWaitLimit);
    ASSERT_TRUE(status) << lua->Describe();
    EXPECT_TRUE(status->exited && status->code == 0) << status->Describe() << "\n" << lua->Describe();
    const Lines& lines = lua->Lines();
    ASSERT_EQ(lines.size(), 10u) << lua->Describe();
    // Before the load no thread gets a service of its own made.
    EXPECT_EQ(lines[0], "early listening VeskaService.loop.listening: VeskaService is not loaded (require "
                        "\"VeskaService\" first)");
    EXPECT_EQ(lines[1], "early close VeskaService.loop.close: VeskaService is not loaded (require \"VeskaService\" first)");
    EXPECT_EQ(lines[3], "run stop");
    EXPECT_EQ(lines[4], "thread " + lines[2].substr(std::string("window ").size()));
    const char* calls[] = {"pump", "run", "listening", "close"};
    for (int i = 0; i < 4; ++i) {
        const std::string& line = lines[5 + i];
        EXPECT_EQ(line.rfind(std::string("thread ") + calls[i] + " VeskaService.loop." + calls[i] + ": ", 0), 0u)
            << line;
        EXPECT_NE(line.find(": called on thread "), std::string::npos) << line;
        EXPECT_NE(line.find("but VeskaService dispatches on thread "), std::string::npos) << line;
    }
    // The other thread's close() closed nothing.
    EXPECT_EQ(lines[9], "listening true");
}

// The examples run until SIGINT or SIGTERM; one notification must reach them.
class LoopExample : public ::testing::TestWithParam<const char*> {
protected:
    ScopedIpcDir ipcDir_;
};

TEST_P(LoopExample, GreetsAndEndsCleanlyOnSigterm) {
    auto lua = StartLua(std::string(LOOP_EXAMPLE_DIR) + "/" + GetParam());
    ASSERT_TRUE(lua->Started()) << lua->StartError();
    ASSERT_TRUE(lua->WaitForLine("waiting for notifications (Ctrl-C ends)", kStartLimit)) << lua->Describe();
    ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--handler", "Greet", "--body", R"({"name":"Ada"})"}));
    ASSERT_TRUE(lua->WaitForLine("hello, Ada", kWaitLimit)) << lua->Describe();
    ASSERT_TRUE(lua->WaitForLine("a peer went away", kWaitLimit)) << lua->Describe();
    ASSERT_TRUE(lua->Signal(SIGTERM));
    const auto status = lua->WaitExit(kWaitLimit);
    ASSERT_TRUE(status) << lua->Describe();
    EXPECT_TRUE(status->exited && status->code == 0) << status->Describe() << "\n" << lua->Describe();
    EXPECT_EQ(lua->Lines().back(), "1 notifications, 0 handler errors, 0 dropped, 1 disconnects") << lua->Describe();
}

INSTANTIATE_TEST_SUITE_P(Examples, LoopExample,
                         ::testing::Values("luv_greeter.lua", "posix_greeter.lua", "cqueues_greeter.lua"),
                         [](const auto& info) {
                             const std::string name = info.param;
                             return name.substr(0, name.find('_'));
                         });

}  // namespace
}  // namespace e2e
