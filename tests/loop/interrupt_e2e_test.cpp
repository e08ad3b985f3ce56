// SIGINT (Ctrl+C) to a stock lua5.3 in loop.run(60) while a peer streams
// notifications into it: whether the signal comes during a handler, between
// two or in the wait, run returns "interrupted", no handler is charged with
// it, and the script goes on and ends with its state closed. An interrupt
// in a run that a handler runs ends that run and then the outer one.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <ostream>
#include <thread>
#include <vector>

#include "channel_peer.h"
#include "process.h"
#include "recording_host.h"
#include "scoped_ipc_dir.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

// Sends Count notifications from a thread of the test, a pause between
// two, until stopped or the receiver is gone.
class StreamingPeer {
public:
    explicit StreamingPeer(std::chrono::microseconds pause)
        : thread_([this, pause] {
              ChannelPeer peer;
              const std::string note = Notification("Count", "1");
              while (!stop_.load() && peer.Send(note)) {
                  ++sent_;
                  if (pause.count() > 0) std::this_thread::sleep_for(pause);
              }
          }) {}
    ~StreamingPeer() {
        stop_.store(true);
        thread_.join();
    }
    uint64_t Sent() const { return sent_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

struct Pace {
    const char* name;
    std::chrono::microseconds pause;
    const char* scriptArgument;  // "nested": handlers run loops of their own
};

void PrintTo(const Pace& pace, std::ostream* out) { *out << pace.name; }

class InterruptedRun : public ::testing::TestWithParam<Pace> {
protected:
    ScopedIpcDir ipcDir_;
};

TEST_P(InterruptedRun, EndsTheRunWithoutAHandlerErrorAndTheScriptGoesOn) {
    std::vector<std::string> command = {"LUA_CPATH_5_3=" + std::string(E2E_MODULE_DIR) + "/?.so;;"};
    const std::string runtime = E2E_SANITIZER_RUNTIME;
    if (!runtime.empty()) command.push_back("LD_PRELOAD=" + runtime);
    command.push_back(E2E_LUA53);
    command.push_back(std::string(LOOP_SCRIPT_DIR) + "/interrupted_run.lua");
    command.push_back(GetParam().scriptArgument);
    Process lua("/usr/bin/env", command);
    ASSERT_TRUE(lua.Started()) << lua.StartError();
    ASSERT_TRUE(lua.WaitForLine("ready", kStartLimit)) << lua.Describe();

    StreamingPeer peer(GetParam().pause);
    ASSERT_TRUE(lua.WaitForLine("streaming", kWaitLimit)) << lua.Describe();
    // Well into the stream: handlers run back to back (or at the slow pace
    // the thread mostly waits).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(lua.Signal(SIGINT));
    const auto status = lua.WaitExit(kWaitLimit);
    ASSERT_TRUE(status) << lua.Describe();
    EXPECT_TRUE(status->exited && status->code == 0) << status->Describe() << "\n" << lua.Describe();
    const Lines expected = {"ready", "streaming", "run interrupted", "handler_errors 0", "closed"};
    EXPECT_EQ(lua.Lines(), expected) << lua.Describe();
    EXPECT_EQ(lua.Err().find("interrupted!"), std::string::npos) << lua.Describe();
    std::printf("%s: %llu notes sent\n", GetParam().name, static_cast<unsigned long long>(peer.Sent()));
}

INSTANTIATE_TEST_SUITE_P(Paces, InterruptedRun,
                         ::testing::Values(Pace{"FullSpeed", std::chrono::microseconds(0), ""},
                                           Pace{"OneEvery2ms", std::chrono::microseconds(2000), ""},
                                           Pace{"FullSpeedNestedRuns", std::chrono::microseconds(0), "nested"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
