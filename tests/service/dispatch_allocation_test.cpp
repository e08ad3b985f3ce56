// DispatchPacket when memory runs out anywhere before the handler is called:
// each failure is one out_of_memory drop, acknowledged KESP_ACK_NO_MEMORY,
// logged with the sender's pid, never also a notification or a handler
// error, and nothing throws. This program replaces the global operator new
// so that one chosen allocation fails, and gives Lua an allocator that
// fails after a chosen number of allocations.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <kespIPC.h>

#include <cstdlib>
#include <new>
#include <string>

#include "debug_output_sink.h"
#include "dispatch_stats.h"
#include "lua_chunk.h"
#include "notification_dispatch.h"
#include "stored_lua_state.h"

namespace {

// Counted down by each operator new while positive; the one that brings it
// to zero fails.
long g_failIn = 0;
bool g_failed = false;

}  // namespace

// The replacement pair allocates with malloc and frees with free; the
// compiler cannot see that they belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (g_failIn > 0 && --g_failIn == 0) {
        g_failed = true;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

constexpr int32_t kSenderPid = 4711;

// Lua's allocator: while limited, allows a number of allocations (and
// growths) and fails every one after them.
struct Budget {
    bool limited = false;
    long remaining = 0;
};

void* BudgetAlloc(void* ud, void* ptr, size_t oldSize, size_t size) {
    auto* budget = static_cast<Budget*>(ud);
    if (size == 0) {
        std::free(ptr);
        return nullptr;
    }
    if (budget->limited && (ptr == nullptr || size > oldSize)) {
        if (budget->remaining == 0) return nullptr;
        --budget->remaining;
    }
    return std::realloc(ptr, size);
}

// What one dispatch did: its outcome, the counts that changed, the drops it
// logged and whether the handler ran.
struct Dispatched {
    uint32_t ack = 0;
    bool threw = false;
    DispatchCounts before, after;
    uint64_t drops = 0;
    DropRecord lastDrop{};
};

class DispatchAllocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        VeskaSetDebugOutputSink([](const char*, void*) {}, nullptr);
        L = lua_newstate(BudgetAlloc, &budget_);
        luaL_openlibs(L);
        StoreLuaState(L);
        RunChunk(L, "calls = 0 VeskaService = {} "
                    "function VeskaService.RecordWithALongerName(body) calls = calls + 1 end");
    }
    void TearDown() override {
        lua_close(L);
        VeskaSetDebugOutputSink(nullptr, nullptr);
    }

    // Dispatches text; the failIn-th operator new from the dispatch's start
    // fails (0: none), and Lua gets luaBudget allocations (negative: no
    // limit).
    Dispatched Dispatch(std::string text, long failIn, long luaBudget = -1) {
        SharePacket packet{};
        packet.isText = 1;
        packet.senderPid = kSenderPid;
        packet.text = text.data();
        packet.length = static_cast<uint32_t>(text.size());
        Dispatched d;
        d.before = ReadDispatchCounts();
        const uint64_t dropsBefore = LastDropNumber();
        g_failed = false;
        budget_.limited = luaBudget >= 0;
        budget_.remaining = luaBudget >= 0 ? luaBudget : 0;
        g_failIn = failIn;
        try {
            d.ack = DispatchPacket(&packet);
        } catch (...) {
            d.threw = true;
        }
        g_failIn = 0;
        budget_.limited = false;
        d.after = ReadDispatchCounts();
        d.drops = LastDropNumber() - dropsBefore;
        const auto logged = DropsAfter(dropsBefore);
        if (!logged.empty()) d.lastDrop = logged.back();
        return d;
    }

    long Calls() { return std::stol(EvalChunk(L, "calls")); }

    // The dispatch was one out_of_memory drop and nothing else.
    void ExpectOneOutOfMemoryDrop(const Dispatched& d, long callsBefore) {
        EXPECT_FALSE(d.threw);
        EXPECT_EQ(d.ack, uint32_t{KESP_ACK_NO_MEMORY});
        EXPECT_EQ(d.after.outOfMemory - d.before.outOfMemory, 1u);
        EXPECT_EQ(d.after.Events() - d.before.Events(), 1u);
        EXPECT_EQ(d.after.handlerErrors, d.before.handlerErrors);
        EXPECT_EQ(d.drops, 1u);
        EXPECT_EQ(d.lastDrop.cause, DropCause::OutOfMemory);
        EXPECT_EQ(d.lastDrop.senderPid, kSenderPid);
        EXPECT_EQ(Calls(), callsBefore);
    }

    lua_State* L = nullptr;
    Budget budget_;
};

// The note's name is longer than a short string and its body has objects,
// arrays and long strings, so that the dispatch allocates at many places.
const std::string kNote = R"({"head":"zindle://notify/RecordWithALongerName",)"
                          R"("body":{"list":[1,2,{"text":"a string longer than a short one"}],"more":[[],[3]]}})";

TEST_F(DispatchAllocationTest, EachAllocationThatFailsIsOneOutOfMemoryDrop) {
    // Once, so that the dispatch's caches are warm: each later dispatch makes
    // the same allocations in the same order.
    ASSERT_EQ(Dispatch(kNote, 0).ack, uint32_t{KESP_ACK_HANDLED});
    for (long n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        ASSERT_LT(n, 1000) << "the dispatch never got through";
        const long calls = Calls();
        const Dispatched d = Dispatch(kNote, n);
        if (!g_failed) {
            // Past the last allocation: the note arrives.
            EXPECT_EQ(d.ack, uint32_t{KESP_ACK_HANDLED});
            EXPECT_EQ(d.after.notifications - d.before.notifications, 1u);
            EXPECT_EQ(Calls(), calls + 1);
            EXPECT_GT(n, 1) << "no allocation to try";
            break;
        }
        ExpectOneOutOfMemoryDrop(d, calls);
    }
}

TEST_F(DispatchAllocationTest, LuaMemoryThatRunsOutAtAnyPointIsOneDropOrAHandlerCall) {
    std::string body = "[";
    for (int i = 0; i < 200; ++i) body += "[1,2],";
    body += "[]]";
    const std::string note = R"({"head":"zindle://notify/RecordWithALongerName","body":)" + body + "}";
    lua_gc(L, LUA_GCSTOP, 0);
    // Lua gets 0, 1, 2... allocations in each dispatch and none after: the
    // lookup, the reference, the push, the call or giving the reference
    // back runs out. Until the handler is called that is one drop; after,
    // the handler was called (and raised or returned). The process lives.
    for (long allowed = 0;; ++allowed) {
        SCOPED_TRACE("Lua allocations allowed " + std::to_string(allowed));
        ASSERT_LT(allowed, 100000) << "the dispatch never got through";
        const long calls = Calls();
        const Dispatched d = Dispatch(note, 0, allowed);
        if (Calls() == calls) {
            ExpectOneOutOfMemoryDrop(d, calls);
            continue;
        }
        EXPECT_EQ(d.after.notifications - d.before.notifications, 1u);
        EXPECT_EQ(d.after.Events() - d.before.Events(), 1u);
        if (d.ack == uint32_t{KESP_ACK_HANDLED}) break;
        EXPECT_EQ(d.ack, uint32_t{KESP_ACK_RAISED});
    }
    lua_gc(L, LUA_GCRESTART, 0);
}

}  // namespace
