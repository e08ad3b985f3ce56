// veska-host under load, as a real process: a busy handler while thousands
// of peers come and go, stops in the middle of a flood, a lone notification
// beside a flood, and a second host on a taken channel. The peers are
// connections from this process; the host runs scripts/load.lua.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel_peer.h"
#include "recording_host.h"
#include "scoped_ipc_dir.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string Note(const std::string& handler, const std::string& body) {
    return "{\"head\":\"zindle://notify/" + handler + "\",\"body\":" + body + "}";
}

// One peer sending Count(1), Count(2), ... until a send fails (the host
// closed the channel or went away). A flood still running when the object
// goes away (a test that failed early) ends by killing the host.
class Flooder {
public:
    Flooder() = default;
    ~Flooder() {
        if (thread_.joinable() && host_ != nullptr) host_->Signal(SIGKILL);
        Join();
    }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;

    // With insert, that text goes out once, right after Count(insertAfter).
    void Start(Process& host, uint64_t insertAfter = 0, const std::string& insert = "") {
        host_ = &host;
        thread_ = std::thread([this, insertAfter, insert] {
            ChannelPeer peer;
            if (!peer.Connected()) {
                error_ = ChannelLastError();
                return;
            }
            for (uint64_t n = 1;; ++n) {
                if (!peer.Send(Note("Count", std::to_string(n)))) {
                    error_ = ChannelLastError();
                    return;
                }
                sent_.store(n);
                if (n == insertAfter && !insert.empty() && !peer.Send(insert)) {
                    error_ = ChannelLastError();
                    return;
                }
            }
        });
    }
    // Returns once a send has failed; the host must be closing or gone.
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    uint64_t Sent() const { return sent_.load(); }
    // The failed send's error; read after Join.
    const std::string& Error() const { return error_; }

private:
    Process* host_ = nullptr;
    std::thread thread_;
    std::atomic<uint64_t> sent_{0};
    std::string error_;
};

// veska-host on load.lua in a private channel directory, its standard input
// a pipe (for Block).
class E2eLoad : public ::testing::Test {
protected:
    // Each Count costs the host some work, so that a flood keeps its queue
    // full: the host is the slower side, as under real load.
    void SetUp() override {
        host_ = std::make_unique<Process>(E2E_VESKA_HOST, std::vector<std::string>{ScriptPath("load.lua"), "3000"},
                                          true);
        ASSERT_TRUE(host_->Started()) << host_->StartError();
        ASSERT_TRUE(host_->WaitForLine("ready", kStartLimit)) << host_->Describe();
    }

    Process& Host() { return *host_; }

    static ::testing::AssertionResult SendOne(const std::string& text) {
        ChannelPeer peer;
        if (!peer.Connected() || !peer.Send(text)) return ::testing::AssertionFailure() << ChannelLastError();
        return ::testing::AssertionSuccess();
    }

    size_t CountLines(const std::string& line) const {
        const auto& lines = host_->Lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    ScopedIpcDir ipcDir_;
    std::unique_ptr<Process> host_;
    Flooder flood_;
};

// The number at the end of a line "<prefix>N".
uint64_t NumberAfter(const std::optional<std::string>& line, const std::string& prefix) {
    if (!line || line->size() <= prefix.size()) return 0;
    return std::stoull(line->substr(prefix.size()));
}

TEST_F(E2eLoad, ThousandsOfShortLivedPeersDuringABusyHandlerAreAllReported) {
    ASSERT_TRUE(SendOne(Note("Block", "\"a\"")));
    ASSERT_TRUE(Host().WaitForLine("blocked a", kWaitLimit)) << Host().Describe();

    // 12000 peers come and go while the handler is busy; every tenth sends a
    // notification first. More departures than the host thread's message
    // queue holds (10000) wait meanwhile.
    constexpr int kPeers = 12000;
    std::atomic<int> attempted{0};
    std::atomic<int> connected{0};
    std::vector<int> recorded;
    std::thread peers([&] {
        for (int i = 0; i < kPeers; ++i) {
            ChannelPeer peer;
            if (peer.Connected()) {
                ++connected;
                if (i % 10 == 0 && peer.Send(Note("Record", std::to_string(i)))) recorded.push_back(i);
            }
            ++attempted;
        }
    });
    // The handler stays busy until the peers are done or held back by the
    // host's full queue (no progress for a while); either way the queue has
    // filled while the handler ran.
    for (int last = -1; attempted.load() < kPeers;) {
        const int now = attempted.load();
        if (now == last) break;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(Host().Write("go\n"));
    ASSERT_TRUE(Host().WaitForLine("unblocked a", kWaitLimit)) << Host().Describe();
    peers.join();
    ASSERT_GT(connected.load(), 10000);

    // Exactly one departure per peer (the Block peer's included), and the
    // newest notification is not left behind.
    for (int i = 0; i < connected.load() + 1; ++i)
        ASSERT_TRUE(Host().WaitForLine("disconnect", kWaitLimit)) << "departures seen: " << i;
    ASSERT_TRUE(SendOne(Note("Record", "\"last\"")));
    ASSERT_TRUE(Host().WaitForLine("record last", kWaitLimit));
    ASSERT_TRUE(Host().WaitForLine("disconnect", kWaitLimit));
    ASSERT_TRUE(Host().Signal(SIGTERM));
    const auto status = Host().WaitExit(kWaitLimit);
    ASSERT_TRUE(status && status->exited && status->code == 0) << Host().Describe();

    EXPECT_EQ(CountLines("disconnect"), static_cast<size_t>(connected.load()) + 2);
    std::set<std::string> records;
    for (const std::string& line : Host().Lines()) {
        if (line.rfind("record ", 0) != 0) continue;
        EXPECT_TRUE(records.insert(line).second) << "twice: " << line;
    }
    EXPECT_EQ(records.size(), recorded.size() + 1);
    for (int i : recorded) EXPECT_EQ(records.count("record " + std::to_string(i)), 1u) << i;
}

// A stop in the middle of a flood closes the channel at once (the flood's
// next send fails), dispatches what was received, in order, and ends.
TEST_F(E2eLoad, AStopDuringAFloodEndsTheHostAfterWhatWasReceived) {
    struct Case {
        const char* name;
        int signal;  // 0: the stop is a Quit(4) notification
        int exitCode;
    };
    const Case cases[] = {{"SIGTERM", SIGTERM, 0}, {"SIGINT", SIGINT, 0}, {"host.quit(4)", 0, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != cases) SetUp();
        // The flood itself carries the Quit, so that it is dispatched in
        // the flood's order (whether another peer's notification overtakes
        // a flood is the lone-notification test's concern).
        Flooder flood;
        flood.Start(Host(), c.signal == 0 ? 2000 : 0, Note("Quit", "4"));
        ASSERT_TRUE(Host().WaitForLine("count 1000", kWaitLimit)) << Host().Describe();
        if (c.signal != 0) {
            ASSERT_TRUE(Host().Signal(c.signal));
        }
        const auto status = Host().WaitExit(kWaitLimit);
        ASSERT_TRUE(status) << "the host did not end during the flood\n" << Host().Describe();
        EXPECT_TRUE(status->exited && status->code == c.exitCode) << status->Describe() << "\n" << Host().Describe();
        flood.Join();
        EXPECT_FALSE(flood.Error().empty());
        if (c.signal != 0) {
            EXPECT_NE(Host().Err().find("veska-host: stopping"), std::string::npos) << Host().Err();
        }

        // Every Count was dispatched in order, none that was never sent.
        for (const std::string& line : Host().Lines()) EXPECT_NE(line.rfind("gap", 0), 0u) << line;
        const auto handled = Host().WaitForLineStartingWith("handled ", Duration(0));
        ASSERT_TRUE(handled) << Host().Describe();
        EXPECT_GE(NumberAfter(handled, "handled "), 1000u);
        EXPECT_LE(NumberAfter(handled, "handled "), flood.Sent());
    }
}

TEST_F(E2eLoad, AStopSignalDuringAStopExitsAtOnce) {
    // A handler in the flood that does not return: the first signal's stop
    // cannot finish.
    flood_.Start(Host(), 1000, Note("Block", "\"b\""));
    ASSERT_TRUE(Host().WaitForLine("blocked b", kWaitLimit)) << Host().Describe();
    ASSERT_TRUE(Host().Signal(SIGTERM));
    ASSERT_TRUE(Host().WaitForStderr("veska-host: stopping", kWaitLimit)) << Host().Describe();
    ASSERT_TRUE(Host().Signal(SIGTERM));
    const auto status = Host().WaitExit(kWaitLimit);
    ASSERT_TRUE(status) << Host().Describe();
    EXPECT_TRUE(status->exited && status->code == 128 + SIGTERM) << status->Describe();
    // Nothing more was dispatched and the state was not closed.
    EXPECT_EQ(CountLines("unblocked b"), 0u);
    EXPECT_FALSE(Host().WaitForLineStartingWith("handled ", Duration(0)));
}

TEST_F(E2eLoad, ALoneNotificationIsNotHeldBackByAFlood) {
    flood_.Start(Host());
    ASSERT_TRUE(Host().WaitForLine("count 1000", kWaitLimit)) << Host().Describe();
    for (const char* tag : {"x", "y", "z"}) {
        SCOPED_TRACE(tag);
        const uint64_t sentBefore = flood_.Sent();
        ASSERT_TRUE(SendOne(Note("Lone", std::string("\"") + tag + "\"")));
        const std::string prefix = std::string("lone ") + tag + " after ";
        const auto lone = Host().WaitForLineStartingWith(prefix, kWaitLimit);
        ASSERT_TRUE(lone) << Host().Describe();
        // It waited behind what the host had queued (at most the queue's
        // bound), not behind the flood that came after it.
        EXPECT_LE(NumberAfter(lone, prefix), sentBefore + KESP_QUEUE_MAX_PACKETS);
    }
}

// Sets KESP_IPC_DIR for the object's life and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(E2eLoad, AHostWhoseChannelCannotBeOpenedSaysWhyAndExits) {
    const std::string notADirectory = ipcDir_.Path() + "/a-file";
    std::ofstream(notADirectory) << "x";
    struct Case {
        const char* name;
        std::string directory;  // empty: the running host's (channel 33 taken)
    };
    const Case cases[] = {{"channel taken", ""}, {"directory unusable", notADirectory}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedEnv> env;
        if (!c.directory.empty()) env.emplace("KESP_IPC_DIR", c.directory);
        Process second(E2E_VESKA_HOST, {ScriptPath("load.lua")});
        const auto status = second.WaitExit(kWaitLimit);
        ASSERT_TRUE(status) << "the second host did not end\n" << second.Describe();
        EXPECT_TRUE(status->exited && status->code == 3) << status->Describe() << "\n" << second.Describe();
        EXPECT_NE(second.Err().find("VeskaService: cannot open channel 33: "), std::string::npos) << second.Err();
        EXPECT_NE(second.Err().find("veska-host: not serving: VeskaService has no channel (cannot open channel 33: " +
                                    std::string(c.directory.empty() ? "channel 33 is already served by another server"
                                                                    : "channel directory " + c.directory +
                                                                          " is not a directory")),
                  std::string::npos)
            << second.Err();
    }
    // The first host serves on.
    ASSERT_TRUE(SendOne(Note("Record", "\"still here\"")));
    EXPECT_TRUE(Host().WaitForLine("record still here", kWaitLimit)) << Host().Describe();
}

}  // namespace
}  // namespace e2e
