// The module's whole road inside one process: require, channel 33, the
// listener, the window and the handlers, with the test thread as the host.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel_peer.h"
#include "lua_fixture.h"
#include "stored_lua_state.h"
#include "message_pump.h"
#include "scoped_ipc_dir.h"
#include "service_process_test.h"
#include "loop_module.h"
#include "module_entry.h"
#include "notify_service.h"

namespace {

// A Lua state whose require "VeskaService" reaches the entry point.
class HostState {
public:
    // Both entry points go into package.preload, so require calls them directly in this process
    // and never searches package.cpath for a library file.
    HostState() : L(luaL_newstate()) {
        luaL_openlibs(L);
        lua_getglobal(L, "package");
        lua_getfield(L, -1, "preload");
        lua_pushcfunction(L, luaopen_VeskaService);
        lua_setfield(L, -2, "VeskaService");
        lua_pushcfunction(L, luaopen_VeskaService_loop);
        lua_setfield(L, -2, "VeskaService.loop");
        // Pops the preload and package tables, which leaves the stack as it was before the setup.
        lua_pop(L, 2);
        // record(name) builds a handler that appends one string per call to calls. A table body
        // with v = 1 given to record('A') adds "A:1"; a nil body is no table, so record('gone')
        // adds "gone:nil".
        Run("calls = {} function record(name) return function(body) "
            "calls[#calls + 1] = name .. ':' .. tostring(type(body) == 'table' and body.v or body) end end");
    }
    ~HostState() { Close(); }

    // Clearing L lets a test close the state early, as the destructor then finds nothing to close.
    // Run, Eval and CallCount need an open state and must not follow this call.
    void Close() {
        if (L != nullptr) lua_close(L);
        L = nullptr;
    }

    void Run(const std::string& code) { RunChunk(L, code); }
    std::string Eval(const std::string& expression) { return EvalChunk(L, expression); }

    // Each recorded handler call adds one entry, so the length of calls tells how many
    // notifications have been handled. Eval runs Lua in this state, so this belongs on the thread
    // that currently uses it.
    int CallCount() { return std::stoi(Eval("#calls")); }

    lua_State* L;
};

std::string Note(const std::string& handler, int v) {
    return R"({"head": "zindle://notify/)" + handler + R"(", "body": {"v": )" + std::to_string(v) + "}}";
}

// The fixture owns the private channel directory, and the states are locals of the test bodies.
// They therefore close, and let go of the service, before the directory is removed.
class ModuleEntryTest : public ServiceProcessTest {};

TEST_F(ModuleEntryTest, RequireCreatesAnEmptyTableAndStartsTheService) {
    HostState host;
    // require's result is the global table, for `local VeskaService = require "VeskaService"`.
    EXPECT_EQ(host.Eval("rawequal(require 'VeskaService', VeskaService)"), "true");
    EXPECT_EQ(host.Eval("type(VeskaService) == 'table' and next(VeskaService) == nil"), "true");
    EXPECT_EQ(StoredLuaState(), host.L);
    EXPECT_TRUE(NotifyService::Instance().IsStarted());
    EXPECT_NE(NotifyService::Instance().Window(), nullptr);
}

TEST_F(ModuleEntryTest, NotificationsReachTheHandlersInOrder) {
    HostState host;
    // OnDisconnect sits in the same table as the notification handlers, so its calls are recorded
    // in one sequence with theirs.
    host.Run("require 'VeskaService' VeskaService.A = record('A') VeskaService.B = record('B') "
             "VeskaService.OnDisconnect = record('gone')");
    ChannelPeer first;
    ChannelPeer second;
    ASSERT_TRUE(first.Connected()) << ChannelLastError();
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(first.Send(Note("A", i)));
    ASSERT_TRUE(first.Send("not json"));
    ASSERT_TRUE(first.Send(Note("Missing", 0)));
    ASSERT_TRUE(first.Send(Note("A", 99), false));  // binary: never dispatched
    ASSERT_TRUE(first.Send(Note("B", 4)));
    first.Leave();
    // Five calls are expected: A three times, B once and OnDisconnect once. The text that is not
    // JSON, the unknown handler and the binary packet add none, and because the departure comes
    // last, a call made for one of them would show up before it in the list.
    ASSERT_TRUE(PumpUntil([&] { return host.CallCount() == 5; }));
    EXPECT_EQ(host.Eval("table.concat(calls, ' ')"), "A:1 A:2 A:3 B:4 gone:nil");

    // The second peer was connected all along, so the first one's departure must not have ended
    // its connection. Its own departure is reported separately, as call 7.
    ASSERT_TRUE(second.Send(Note("B", 5)));
    second.Leave();
    ASSERT_TRUE(PumpUntil([&] { return host.CallCount() == 7; }));
    EXPECT_EQ(host.Eval("calls[6] .. ' ' .. calls[7]"), "B:5 gone:nil");
}

TEST_F(ModuleEntryTest, ASecondStateTakesOverWithoutASecondService) {
    HostState first;
    first.Run("require 'VeskaService' VeskaService.H = record('first')");
    // The window and channel are noted before the second load, so that the comparison below can
    // show they are the same ones and not replacements.
    const HWND window = NotifyService::Instance().Window();
    const ChannelHandle channel = NotifyService::Instance().Channel();

    HostState second;
    EXPECT_EQ(second.Eval("rawequal(require 'VeskaService', VeskaService)"), "true");
    second.Run("VeskaService.H = record('second')");
    EXPECT_EQ(first.Eval("type(VeskaService.H)"), "function");  // untouched
    // The latest load decides which state is stored, and only that state's handlers are called
    // from here on.
    EXPECT_EQ(StoredLuaState(), second.L);
    EXPECT_EQ(NotifyService::Instance().Window(), window);
    EXPECT_EQ(NotifyService::Instance().Channel(), channel);

    ChannelPeer peer;
    ASSERT_TRUE(peer.Send(Note("H", 1)));
    ASSERT_TRUE(PumpUntil([&] { return second.CallCount() == 1; }));
    EXPECT_EQ(first.CallCount(), 0);

    // Loading again in the same state replaces the table and its handlers.
    second.Run("old = VeskaService package.loaded.VeskaService = nil require 'VeskaService' "
               "VeskaService.Other = record('replaced')");
    // The old table is kept in a global so that its identity can be compared with the new one.
    EXPECT_EQ(second.Eval("old ~= VeskaService and VeskaService.H == nil"), "true");
    ASSERT_TRUE(peer.Send(Note("H", 2)));
    ASSERT_TRUE(peer.Send(Note("Other", 3)));
    // H went with the old table, so the notification for it calls nothing, and the one for Other
    // becomes the second call.
    ASSERT_TRUE(PumpUntil([&] { return second.CallCount() == 2; }));
    EXPECT_EQ(second.Eval("calls[2]"), "replaced:3");

    // Closing the stored state leaves notifications with nothing to call.
    second.Close();
    EXPECT_EQ(StoredLuaState(), nullptr);
    ASSERT_TRUE(peer.Send(Note("H", 4)));
    // The condition never holds, so this pumps for the whole 300 ms and gives the last
    // notification time to be dispatched. The first state is still open, which keeps the service
    // running, but it must not become the stored state again.
    PumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(first.CallCount(), 0);
}

TEST_F(ModuleEntryTest, ALaterLoadOpensTheChannelWhenTheFirstCouldNot) {
    // Taking the number first makes the module's own attempt to open the channel fail. The load
    // itself still succeeds; only the service stays unstarted.
    const ChannelHandle squatter = ChannelCreate(kNotifyChannelNumber);
    ASSERT_NE(squatter, 0u);
    HostState host;
    host.Run("require 'VeskaService'");
    EXPECT_FALSE(NotifyService::Instance().IsStarted());
    EXPECT_EQ(NotifyService::Instance().Channel(), 0u);
    ChannelDestroy(squatter);

    // require returns the cached table while package.loaded has an entry, so the entry must be
    // cleared for the entry point to run and try the channel again.
    host.Run("package.loaded.VeskaService = nil require 'VeskaService' VeskaService.H = record('H')");
    EXPECT_TRUE(NotifyService::Instance().IsStarted());
    ChannelPeer peer;
    ASSERT_TRUE(peer.Send(Note("H", 1)));
    ASSERT_TRUE(PumpUntil([&] { return host.CallCount() == 1; }));
}

TEST_F(ModuleEntryTest, TheLoopModuleTellsWhyThereIsNoChannelAndClosesTheIntake) {
    std::string debugOutput;
    VeskaSetDebugOutputSink([](const char* text, void* sink) { *static_cast<std::string*>(sink) += text; },
                            &debugOutput);
    const ChannelHandle squatter = ChannelCreate(kNotifyChannelNumber);
    ASSERT_NE(squatter, 0u);
    HostState host;
    host.Run("require 'VeskaService' loop = require 'VeskaService.loop'");
    // The sink is removed here so that debugOutput holds only what the two requires wrote.
    VeskaSetDebugOutputSink(nullptr, nullptr);
    EXPECT_EQ(host.Eval("VeskaService.close == nil and VeskaService.listening == nil"), "true");
    // One line with the number and the channel library's reason.
    EXPECT_EQ(debugOutput.rfind("VeskaService: cannot open channel 33: ", 0), 0u) << debugOutput;
    // A longer line than the prefix shows that a reason follows the number.
    EXPECT_GT(debugOutput.size(), std::string("VeskaService: cannot open channel 33: ").size());
    // select(2, ...) picks the second result of listening, the reason. It must equal the debug
    // line without its 14 leading characters, "VeskaService: ".
    EXPECT_EQ(host.Eval("select(2, loop.listening())"), debugOutput.substr(std::string("VeskaService: ").size()));
    // There is no open channel yet, so close has nothing to end and says false.
    EXPECT_EQ(host.Eval("loop.close()"), "false");
    ChannelDestroy(squatter);

    host.Run("package.loaded.VeskaService = nil require 'VeskaService' VeskaService.H = record('H')");
    EXPECT_EQ(host.Eval("loop.listening()"), "true");
    ChannelPeer peer;
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(peer.Send(Note("H", i)));
    // Received, not yet dispatched: the close keeps them for the loop.
    ChannelQueueStats stats{};
    // No messages are pumped while waiting, so the three packets stay in the queue until close is
    // called.
    while (ChannelGetQueueStats(NotifyService::Instance().Channel(), &stats) && stats.queuedPackets < 3)
        std::this_thread::yield();
    EXPECT_EQ(host.Eval("loop.close()"), "true");
    EXPECT_EQ(host.Eval("loop.close()"), "false");
    EXPECT_EQ(host.Eval("select(2, loop.listening())"), "closed");
    bool sendFailed = false;
    // The peer may learn of the close only after some sends, so it keeps sending until one fails;
    // the bound keeps the loop finite. These packets carry 4 and up, so the final list of 1 to 3
    // also shows that none of them got through.
    for (int i = 4; i < 100000 && !sendFailed; ++i) sendFailed = !peer.Send(Note("H", i));
    EXPECT_TRUE(sendFailed);
    ASSERT_TRUE(PumpUntil([&] { return host.CallCount() == 3; }));
    EXPECT_EQ(host.Eval("table.concat(calls, ' ')"), "H:1 H:2 H:3");
}

// The sink can be called on another thread than the test's, so the lines are guarded by a mutex.
struct DebugLines {
    std::mutex mu;
    std::vector<std::string> lines;
};
void CollectLine(const char* text, void* context) {
    auto* collected = static_cast<DebugLines*>(context);
    std::lock_guard<std::mutex> lock(collected->mu);
    collected->lines.emplace_back(text);
}

TEST_F(ModuleEntryTest, ALoadOnAnotherThreadIsNotStoredAndSaysSo) {
    HostState windowThreadHost;
    windowThreadHost.Run("require 'VeskaService' VeskaService.H = record('window thread')");
    DebugLines output;
    VeskaSetDebugOutputSink(&CollectLine, &output);
    // The state is made on the other thread but owned here, so that it outlives that thread and
    // can be closed at a chosen point.
    std::unique_ptr<HostState> other;
    std::thread([&] {
        other = std::make_unique<HostState>();
        other->Run("require 'VeskaService' VeskaService.H = record('other thread')");
    }).join();
    // The join has already ordered the other thread's writes before this point, so the lines are
    // read below without the lock.
    VeskaSetDebugOutputSink(nullptr, nullptr);
    ASSERT_EQ(output.lines.size(), 1u);
    EXPECT_NE(output.lines[0].find("loaded on a thread other than the one that runs its window"), std::string::npos)
        << output.lines[0];
    EXPECT_EQ(StoredLuaState(), windowThreadHost.L);

    ChannelPeer peer;
    ASSERT_TRUE(peer.Send(Note("H", 1)));
    ASSERT_TRUE(PumpUntil([&] { return windowThreadHost.CallCount() == 1; }));
    // The refused state has a handler of the same name, so a count of 0 shows that the
    // notification went to the stored state alone.
    EXPECT_EQ(other->CallCount(), 0);
    // The refused state holds nothing: closing it leaves the service running.
    other.reset();
    ASSERT_TRUE(peer.Send(Note("H", 2)));
    ASSERT_TRUE(PumpUntil([&] { return windowThreadHost.CallCount() == 2; }));
}

TEST_F(ModuleEntryTest, TheLastLoadingStateToCloseTearsTheServiceDown) {
    auto first = std::make_unique<HostState>();
    auto second = std::make_unique<HostState>();
    first->Run("require 'VeskaService'");
    // The second state loads twice. If loads were counted instead of states, the count would be 1
    // + 2 = 3, and the two closes would leave 1 and keep the window alive.
    second->Run("require 'VeskaService' package.loaded.VeskaService = nil require 'VeskaService'");
    const HWND window = NotifyService::Instance().Window();
    first.reset();
    // The second state still has the module loaded, so closing the first must not touch the
    // service.
    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(NotifyService::Instance().IsStarted());
    second.reset();  // loaded twice, counted once
    EXPECT_FALSE(IsWindow(window));
    // Channel 33 is free again, and a new load brings a new service up.
    const ChannelHandle squatter = ChannelCreate(kNotifyChannelNumber);
    EXPECT_NE(squatter, 0u);
    ChannelDestroy(squatter);
    HostState third;
    third.Run("require 'VeskaService' VeskaService.H = record('H')");
    EXPECT_TRUE(NotifyService::Instance().IsStarted());
    ChannelPeer peer;
    ASSERT_TRUE(peer.Send(Note("H", 1)));
    ASSERT_TRUE(PumpUntil([&] { return third.CallCount() == 1; }));
}

}  // namespace
