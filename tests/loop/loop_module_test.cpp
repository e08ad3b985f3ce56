// VeskaService.loop inside one process: the test thread loads the module and
// is the window thread; a second OS thread with a Lua state of its own plays
// the program that calls from the wrong thread.
#include <gtest/gtest.h>
#include <lua.hpp>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel_peer.h"
#include "lua_fixture.h"
#include "scoped_ipc_dir.h"
#include "service_process_test.h"
#include "loop_module.h"
#include "module_entry.h"
#include "notify_service.h"

namespace {

// A Lua state in which require reaches both entry points; `loop` is the
// companion module's table.
class LoopState {
public:
    LoopState() : L(luaL_newstate()) {
        luaL_openlibs(L);
        lua_getglobal(L, "package");
        lua_getfield(L, -1, "preload");
        lua_pushcfunction(L, luaopen_VeskaService);
        lua_setfield(L, -2, "VeskaService");
        lua_pushcfunction(L, luaopen_VeskaService_loop);
        lua_setfield(L, -2, "VeskaService.loop");
        lua_pop(L, 2);
        Run("loop = require 'VeskaService.loop'");
    }
    ~LoopState() { lua_close(L); }
    LoopState(const LoopState&) = delete;
    LoopState& operator=(const LoopState&) = delete;

    void Run(const std::string& code) { RunChunk(L, code); }
    std::string Eval(const std::string& expression) { return EvalChunk(L, expression); }
    // The error message of calling expression's function, or "no error".
    std::string ErrorOf(const std::string& call) {
        return Eval("select(2, pcall(function() " + call + " end)) or 'no error'");
    }

    lua_State* L;
};

std::string Note(int v) { return R"({"head":"zindle://notify/Record","body":)" + std::to_string(v) + "}"; }

bool WaitReadable(int fd, std::chrono::milliseconds limit) {
    pollfd readable{fd, POLLIN, 0};
    return poll(&readable, 1, static_cast<int>(limit.count())) > 0;
}

// Waits until the service's channel holds count events not yet taken.
bool UntilQueued(uint32_t count) {
    ChannelQueueStats stats{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ChannelGetQueueStats(NotifyService::Instance().Channel(), &stats) &&
           stats.queuedPackets + stats.queuedDisconnects < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return stats.queuedPackets + stats.queuedDisconnects == count;
}

// Pumps from host until events were dispatched (at most 20 s).
int PumpEvents(LoopState& host, int fd, int events) {
    int pumped = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pumped < events && std::chrono::steady_clock::now() < deadline && WaitReadable(fd, std::chrono::seconds(20)))
        pumped += std::stoi(host.Eval("loop.pump()"));
    return pumped;
}

class LoopModuleTest : public ServiceProcessTest {};

TEST_F(LoopModuleTest, ArgumentsAndLoadOrderAreChecked) {
    LoopState host;
    // The loop functions never start the service themselves.
    for (const char* call : {"loop.fd()", "loop.pump()", "loop.run(0)", "loop.stop()"}) {
        SCOPED_TRACE(call);
        EXPECT_NE(host.ErrorOf(call).find("VeskaService is not loaded (require \"VeskaService\" first)"),
                  std::string::npos);
    }
    EXPECT_EQ(host.Eval("loop.stats().notifications + loop.stats().dropped.not_json"), "0");
    host.Run("require 'VeskaService'");
    EXPECT_NE(host.ErrorOf("loop.pump(-1)"), "no error");
    EXPECT_NE(host.ErrorOf("loop.pump('many')"), "no error");
    EXPECT_NE(host.ErrorOf("loop.run(-0.5)").find("the timeout must be a number of seconds, not negative"),
              std::string::npos);
    EXPECT_NE(host.ErrorOf("loop.run(0/0)").find("the timeout is NaN, not a number of seconds"), std::string::npos)
        << host.ErrorOf("loop.run(0/0)");
    EXPECT_EQ(host.Eval("math.type(loop.fd()) == 'integer' and loop.fd() >= 0 and loop.fd() == loop.fd()"), "true");
    EXPECT_EQ(host.Eval("loop.pump()"), "0");
    EXPECT_EQ(host.Eval("loop.run(0)"), "timeout");
    EXPECT_EQ(host.Eval("loop.run(0.05)"), "timeout");
    // A stop with no run in progress ends the next one at once.
    host.Run("loop.stop()");
    EXPECT_EQ(host.Eval("loop.run(20)"), "stop");
    EXPECT_EQ(host.Eval("loop.run(0)"), "timeout");
    // A waiting quit request ends run and stays for the host's loop.
    PostQuitMessage(7);
    EXPECT_EQ(host.Eval("loop.run(20)"), "quit");
    EXPECT_EQ(host.Eval("loop.pump()"), "0");
    MSG message;
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.wParam, 7u);
}

TEST_F(LoopModuleTest, PumpHandlesAtMostMaxEventsInOrderAndCountsThem) {
    LoopState host;
    host.Run("require 'VeskaService' calls = {} "
             "function VeskaService.Record(v) calls[#calls + 1] = v end "
             "function VeskaService.OnDisconnect() calls[#calls + 1] = 'gone' end");
    const int fd = std::stoi(host.Eval("loop.fd()"));
    ChannelPeer peer;
    ASSERT_TRUE(peer.Connected()) << ChannelLastError();
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(peer.Send(Note(i)));
    peer.Leave();

    int events = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (events < 11 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(WaitReadable(fd, std::chrono::seconds(20)));
        const int pumped = std::stoi(host.Eval("loop.pump(3)"));
        EXPECT_LE(pumped, 3);
        events += pumped;
    }
    EXPECT_EQ(events, 11);
    EXPECT_EQ(host.Eval("table.concat(calls, ' ')"), "1 2 3 4 5 6 7 8 9 10 gone");
    EXPECT_EQ(host.Eval("loop.stats().notifications .. ' ' .. loop.stats().disconnects"), "10 1");
}

TEST_F(LoopModuleTest, WaitingShowsQueuedEventsTheirBytesAndPeersAndStatsCountAcknowledgements) {
    LoopState host;
    EXPECT_NE(host.ErrorOf("loop.waiting()").find("VeskaService is not loaded"), std::string::npos);
    host.Run("require 'VeskaService' function VeskaService.Record() end");
    const int fd = std::stoi(host.Eval("loop.fd()"));
    const std::string waiting = "loop.waiting().events .. ' ' .. loop.waiting().bytes .. ' ' .. loop.waiting().peers";
    EXPECT_EQ(host.Eval(waiting), "0 0 0");

    ChannelPeer plain;
    ChannelHandle acked = ChannelConnectAcked(KESP_NOTIFY_CHANNEL, 20000);
    ASSERT_TRUE(plain.Connected() && acked != 0) << ChannelLastError();
    ASSERT_TRUE(plain.Send(Note(1)));
    ASSERT_TRUE(plain.Send(Note(2)));
    ASSERT_EQ(ChannelSendText(acked, Note(3).c_str()), 0) << ChannelLastError();
    ASSERT_TRUE(UntilQueued(3));
    EXPECT_EQ(host.Eval(waiting), "3 " + std::to_string(3 * Note(1).size()) + " 2");

    EXPECT_EQ(PumpEvents(host, fd, 3), 3);
    EXPECT_EQ(host.Eval(waiting), "0 0 2");
    // Only the packet whose sender asked is acknowledged.
    EXPECT_EQ(host.Eval("loop.stats().acknowledgements"), "1");
    ChannelAck ack{};
    EXPECT_EQ(ChannelReadAcks(acked, &ack, 1, 20000), 1);
    EXPECT_EQ(ack.outcome, static_cast<uint32_t>(KESP_ACK_HANDLED));
    ChannelDestroy(acked);
    // Called on another thread, it names both threads.
    std::string fromOther;
    std::thread other([&] {
        LoopState program;
        fromOther = program.ErrorOf("loop.waiting()");
    });
    other.join();
    EXPECT_NE(fromOther.find("VeskaService.loop.waiting: called on thread"), std::string::npos) << fromOther;
}

TEST_F(LoopModuleTest, AnotherThreadGetsTheWindowThreadsDescriptorButCannotPumpAndCanStop) {
    LoopState host;
    host.Run("require 'VeskaService'");
    const std::string windowFd = host.Eval("loop.fd()");

    std::atomic<bool> handlerRan{false};
    std::string pumpError, runError, otherFd, stopError;
    std::thread other([&] {
        LoopState program;  // loads only the companion module
        pumpError = program.ErrorOf("loop.pump()");
        runError = program.ErrorOf("loop.run(0)");
        otherFd = program.Eval("loop.fd()");
        while (!handlerRan.load()) std::this_thread::yield();
        stopError = program.ErrorOf("loop.stop()");
    });
    // Record runs inside run(), so the stop comes while run is in progress.
    lua_pushlightuserdata(host.L, &handlerRan);
    lua_pushcclosure(host.L, [](lua_State* L) {
        static_cast<std::atomic<bool>*>(lua_touserdata(L, lua_upvalueindex(1)))->store(true);
        return 0;
    }, 1);
    lua_setglobal(host.L, "signal_started");
    host.Run("VeskaService.Record = signal_started");
    ChannelPeer peer;
    ASSERT_TRUE(peer.Send(Note(1)));
    EXPECT_EQ(host.Eval("loop.run(20)"), "stop");
    other.join();

    for (const std::string* error : {&pumpError, &runError}) {
        EXPECT_NE(error->find("VeskaService.loop."), std::string::npos) << *error;
        EXPECT_NE(error->find(": called on thread "), std::string::npos) << *error;
        EXPECT_NE(error->find("but VeskaService dispatches on thread "), std::string::npos) << *error;
        EXPECT_NE(error->find("the thread that loaded it"), std::string::npos) << *error;
    }
    EXPECT_EQ(otherFd, windowFd);
    EXPECT_EQ(stopError, "no error");
}

TEST_F(LoopModuleTest, TakeOverMakesTheCallingStateTheHandlersAgain) {
    const std::string handlers = "require 'VeskaService' calls = {} "
                                 "function VeskaService.Record(v) calls[#calls + 1] = v end";
    LoopState first;
    first.Run(handlers);
    auto second = std::make_unique<LoopState>();
    second->Run(handlers);
    const int fd = std::stoi(first.Eval("loop.fd()"));
    ChannelPeer peer;
    ASSERT_TRUE(peer.Connected()) << ChannelLastError();
    // Sends one notification and pumps (from first) until it was handled.
    const auto deliver = [&](int v) {
        ASSERT_TRUE(peer.Send(Note(v)));
        int events = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (events < 1 && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(WaitReadable(fd, std::chrono::seconds(20)));
            events += std::stoi(first.Eval("loop.pump()"));
        }
        ASSERT_EQ(events, 1);
    };
    // The last load wins.
    deliver(1);
    EXPECT_EQ(second->Eval("table.concat(calls, ' ')"), "1");
    first.Run("loop.take_over()");
    deliver(2);
    // Closing the state that no longer runs the handlers changes nothing.
    second.reset();
    deliver(3);
    EXPECT_EQ(first.Eval("table.concat(calls, ' ')"), "2 3");

    LoopState stranger;  // has only the companion module
    EXPECT_NE(stranger.ErrorOf("loop.take_over()").find("this Lua state has not loaded VeskaService"),
              std::string::npos);
    std::string otherThreadError;
    std::thread([&] {
        LoopState program;
        program.Run("package.loaded.VeskaService = true");
        otherThreadError = program.ErrorOf("loop.take_over()");
    }).join();
    EXPECT_NE(otherThreadError.find("VeskaService.loop.take_over: called on thread "), std::string::npos)
        << otherThreadError;
    deliver(4);
    EXPECT_EQ(first.Eval("table.concat(calls, ' ')"), "2 3 4");
}

// The window thread takes events in batches. A handler that pumps the loop
// while the rest of its batch is still held runs a nested drain, which must
// dispatch that rest before anything taken later: with a notification sent
// from inside the handler, every one is dispatched once, in order, whatever
// the bound of the nested pump.
TEST_F(LoopModuleTest, AHandlerThatPumpsDispatchesTheRestOfItsBatchFirst) {
    LoopState host;
    const int fd = std::stoi((host.Run("require 'VeskaService'"), host.Eval("loop.fd()")));
    ChannelPeer peer;
    ASSERT_TRUE(peer.Connected()) << ChannelLastError();
    // send_later(v): sends notification v and returns once the channel
    // holds it and a wake waits.
    struct Sender {
        ChannelPeer* peer;
        int fd;
    } sender{&peer, fd};
    lua_pushlightuserdata(host.L, &sender);
    lua_pushcclosure(host.L, [](lua_State* L) {
        auto* s = static_cast<Sender*>(lua_touserdata(L, lua_upvalueindex(1)));
        const bool sent = s->peer->Send(Note(static_cast<int>(luaL_checkinteger(L, 1))));
        lua_pushboolean(L, sent && UntilQueued(1) && WaitReadable(s->fd, std::chrono::seconds(20)));
        return 1;
    }, 1);
    lua_setglobal(host.L, "send_later");

    for (const char* nestedPump : {"loop.pump()", "loop.pump(3)", "loop.pump(1)"}) {
        SCOPED_TRACE(nestedPump);
        host.Run(std::string("calls = {} nested = nil "
                             "function VeskaService.Record(v) calls[#calls + 1] = v "
                             "  if v == 1 then assert(send_later(11)) nested = ") +
                 nestedPump + " end end");
        for (int i = 1; i <= 10; ++i) ASSERT_TRUE(peer.Send(Note(i)));
        ASSERT_TRUE(UntilQueued(10));  // so that one batch takes them all
        EXPECT_EQ(PumpEvents(host, fd, 11), 11);
        EXPECT_EQ(host.Eval("table.concat(calls, ' ')"), "1 2 3 4 5 6 7 8 9 10 11");
        EXPECT_NE(host.Eval("nested"), "0") << "the nested pump dispatched nothing";
    }
    EXPECT_EQ(host.Eval("loop.stats().notifications"), "33");
}

// A slice that ends on its time limit in the middle of a batch keeps the
// rest and posts a wake: the next wake dispatches the rest before what
// arrived meanwhile. Teardown frees what is still held (LeakSanitizer sees
// any packet left behind).
TEST_F(LoopModuleTest, ASliceEndedByItsTimeLimitLeavesTheRestOfItsBatchToTheNextWake) {
    auto host = std::make_unique<LoopState>();
    host->Run("require 'VeskaService' calls = {} "
              "function VeskaService.Record(v) calls[#calls + 1] = v "
              "  if v % 100 == 1 then local t = os.clock() repeat until os.clock() - t > 0.02 end end");
    const int fd = std::stoi(host->Eval("loop.fd()"));
    ChannelPeer peer;
    ASSERT_TRUE(peer.Connected()) << ChannelLastError();
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(peer.Send(Note(i)));
    ASSERT_TRUE(UntilQueued(10));
    // The wake is handled here, in place of the window procedure.
    MSG message;
    ASSERT_TRUE(WaitReadable(fd, std::chrono::seconds(20)));
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    NotifyService::Instance().DrainSlice();
    EXPECT_EQ(host->Eval("table.concat(calls, ' ')"), "1") << "the slow handler ends the slice";
    EXPECT_TRUE(UntilQueued(0)) << "the batch took all ten";
    EXPECT_TRUE(WaitReadable(fd, std::chrono::milliseconds(0))) << "no wake for the held events";
    ASSERT_TRUE(peer.Send(Note(11)));
    EXPECT_EQ(PumpEvents(*host, fd, 10), 10);
    EXPECT_EQ(host->Eval("table.concat(calls, ' ')"), "1 2 3 4 5 6 7 8 9 10 11");

    // Held at teardown: 102 and 103.
    for (int i = 101; i <= 103; ++i) ASSERT_TRUE(peer.Send(Note(i)));
    ASSERT_TRUE(UntilQueued(3));
    NotifyService::Instance().DrainSlice();
    EXPECT_EQ(host->Eval("calls[#calls]"), "101");
    host.reset();  // the last state: the service is torn down
}

// The functions other threads may call (fd, stop, stats), and the errors of
// those they may not, while the test thread loads and unloads the module
// over and over: no data race, and no call brings a service up on its
// thread, so each load of the test thread finds the service its own.
TEST_F(LoopModuleTest, OtherThreadsCallWhileTheWindowThreadLoadsAndUnloads) {
    constexpr int kLoads = 150;
    constexpr int kCallers = 3;
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&done] {
            LoopState program;  // loads only the companion module
            while (!done.load())
                program.Run("for _, f in ipairs{loop.fd, loop.stop, loop.stats, loop.pump, loop.listening, "
                            "loop.close, loop.draining, loop.drops} do pcall(f) end");
        });
    int owned = 0;
    for (int i = 0; i < kLoads; ++i) {
        LoopState host;
        host.Run("require 'VeskaService'");
        if (host.Eval("loop.listening()") == "true" && NotifyService::OwnerThread() == GetCurrentThreadId()) ++owned;
        host.Eval("loop.pump()");
    }
    done.store(true);
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(owned, kLoads);
    EXPECT_EQ(NotifyService::OwnerThread(), 0u);
    EXPECT_EQ(NotifyService::WindowThread(), 0u);
}

}  // namespace
