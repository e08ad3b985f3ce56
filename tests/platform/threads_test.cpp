// Threads and their handles: start, suspend, resume, wait, close, ids, and a
// join from a destructor that dlclose runs.
#include "veska/win32.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace {

// Exercises the thread calls of veska/win32.h on real threads. Two thread bodies do the work: one
// records its id in a Probe and returns at once, the other blocks in GetMessageW until a test
// posts to it. Tests observe them through waits on the handle, the Probe or a promise. Those
// objects belong to the test, so it has to see the thread finish or the promise fulfilled before
// it returns. The last test instead loads a module whose thread must end inside dlclose.
struct Probe {
    std::atomic<bool> ran{false};
    std::atomic<DWORD> id{0};
};

unsigned __stdcall RecordAndReturn(void* arg) {
    auto* p = static_cast<Probe*>(arg);
    p->id = GetCurrentThreadId();
    // Stored after the id: with sequentially consistent atomics, a reader that sees ran as true
    // also sees the id.
    p->ran = true;
    return 0;
}

// Runs until it receives a thread message; then reports it through the promise.
unsigned __stdcall WaitForOneMessage(void* arg) {
    MSG m;
    GetMessageW(&m, nullptr, 0, 0);
    if (arg != nullptr) static_cast<std::promise<UINT>*>(arg)->set_value(m.message);
    return 0;
}

TEST(ThreadTest, StartWaitAndClose) {
    Probe p;
    unsigned tid = 0;
    const uintptr_t raw = _beginthreadex(nullptr, 0, &RecordAndReturn, &p, 0, &tid);
    // _beginthreadex reports failure as 0, not as -1, so 0 is the value to test before treating
    // the result as a handle.
    ASSERT_NE(raw, 0u);
    HANDLE h = reinterpret_cast<HANDLE>(raw);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(p.ran.load());
    EXPECT_EQ(p.id.load(), tid);
    EXPECT_NE(tid, GetCurrentThreadId());
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
    // ResumeThread returns the suspend count from before the call. A thread that was never
    // suspended gives 0, and having ended does not turn that into the failure value.
    EXPECT_EQ(ResumeThread(h), 0u);
    EXPECT_TRUE(CloseHandle(h));

    // The closed handle is stale now, as are other values that never were handles.
    const HANDLE bogus[] = {h, nullptr, INVALID_HANDLE_VALUE, &p};
    for (HANDLE b : bogus) {
        // Cleared in each round, so a code left by the previous value cannot satisfy the check
        // below.
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_FAILED) << b;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(ResumeThread(b), static_cast<DWORD>(-1)) << b;
        EXPECT_FALSE(CloseHandle(b)) << b;
    }

    errno = 0;
    // A null start routine is reported through errno and a result of 0, not through the last
    // error.
    EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, &tid), 0u);
    EXPECT_EQ(errno, EINVAL);
}

TEST(ThreadTest, SuspendedThreadRunsOnlyAfterResume) {
    Probe p;
    unsigned tid = 0;
    HANDLE h = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 64 * 1024, &RecordAndReturn, &p, CREATE_SUSPENDED, &tid));
    ASSERT_NE(h, nullptr);
    // The 300 ms give a thread that started too early time to set ran, which the next check would
    // then catch.
    EXPECT_EQ(WaitForSingleObject(h, 300), WAIT_TIMEOUT);
    EXPECT_FALSE(p.ran.load());
    // The suspended thread can already receive thread messages.
    EXPECT_TRUE(PostThreadMessageW(tid, WM_USER, 0, 0));
    // The result is the count before the call: CREATE_SUSPENDED made it 1, this call brings it to
    // 0 and the thread starts.
    EXPECT_EQ(ResumeThread(h), 1u);
    ASSERT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
    EXPECT_TRUE(p.ran.load());
    EXPECT_EQ(p.id.load(), tid);
    EXPECT_TRUE(CloseHandle(h));
}

TEST(ThreadTest, RunningThreadTimesOutThenEnds) {
    std::promise<UINT> got;
    auto future = got.get_future();
    unsigned tid = 0;
    HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &WaitForOneMessage, &got, 0, &tid));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(h, 100), WAIT_TIMEOUT);
    EXPECT_EQ(ResumeThread(h), 0u) << "a running thread has no suspend count";

    // Several threads waiting on one handle all see it end.
    std::vector<std::future<DWORD>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::async(std::launch::async, [h] { return WaitForSingleObject(h, INFINITE); }));
    // This post is what ends the thread, so it has to follow the timeout checks above. A waiter
    // that starts late still succeeds, because an ended thread stays signalled.
    ASSERT_TRUE(PostThreadMessageW(tid, WM_USER + 3, 0, 0));
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(w.get(), WAIT_OBJECT_0);
    }
    EXPECT_EQ(future.get(), WM_USER + 3);
    EXPECT_TRUE(CloseHandle(h));
}

TEST(ThreadTest, ClosingTheHandleLeavesTheThreadRunning) {
    std::promise<UINT> got;
    auto future = got.get_future();
    unsigned tid = 0;
    HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &WaitForOneMessage, &got, 0, &tid));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    ASSERT_TRUE(PostThreadMessageW(tid, WM_APP + 1, 0, 0)) << "the thread and its queue live on";
    // With the handle closed there is nothing left to wait on, so the promise is the evidence that
    // the thread ran on and got the message.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(future.get(), WM_APP + 1);
}

TEST(ThreadTest, ThreadIdsAreUnique) {
    constexpr int kThreads = 8;
    // Sized once and never grown: the threads hold pointers to the elements, and a Probe cannot be
    // moved because of its atomics.
    std::vector<Probe> probes(kThreads);
    std::vector<HANDLE> handles;
    std::vector<unsigned> reported(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        handles.push_back(reinterpret_cast<HANDLE>(
            _beginthreadex(nullptr, 0, &RecordAndReturn, &probes[i], 0, &reported[i])));
        ASSERT_NE(handles.back(), nullptr);
    }
    // Threads made elsewhere get ids too, from the same space.
    std::vector<DWORD> foreign(kThreads);
    std::vector<std::thread> others;
    // i is captured by value because the loop moves on. Each thread writes its own element, so the
    // writes need no lock.
    for (int i = 0; i < kThreads; ++i) others.emplace_back([&foreign, i] { foreign[i] = GetCurrentThreadId(); });
    for (auto& t : others) t.join();

    // insert().second is false for a repeat, so 17 distinct ids are required: this thread's, 8
    // from _beginthreadex and 8 from std::thread. Some of these threads may end before others
    // begin, so a reused id would fail as well.
    std::set<DWORD> ids{GetCurrentThreadId()};
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(WaitForSingleObject(handles[i], 20000), WAIT_OBJECT_0);
        EXPECT_EQ(probes[i].id.load(), reported[i]);
        EXPECT_TRUE(ids.insert(reported[i]).second) << reported[i];
        CloseHandle(handles[i]);
    }
    for (DWORD id : foreign) EXPECT_TRUE(ids.insert(id).second) << id;
    EXPECT_EQ(ids.count(0), 0u);
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
}

TEST(ThreadTest, LastErrorIsPerThread) {
    SetLastError(1234);
    DWORD seen = 0;
    std::thread([&seen] {
        seen = GetLastError();
        SetLastError(99);
    }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

// A module starts a thread through the layer; a static destructor, run by
// dlclose, stops and joins that thread. This must neither hang nor crash.
TEST(ThreadTest, JoinFromADestructorRunByDlclose) {
    void* module = dlopen(VESKA_DLCLOSE_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using StartFn = unsigned (*)(unsigned*);
    auto start = reinterpret_cast<StartFn>(dlsym(module, "veska_probe_start"));
    ASSERT_NE(start, nullptr) << dlerror();
    // Starts at a value other than WAIT_OBJECT_0, so the later check passes only if something has
    // been written here. It must stay alive until dlclose has returned.
    unsigned joinResult = 12345;
    const unsigned tid = start(&joinResult);
    ASSERT_NE(tid, 0u);
    ASSERT_TRUE(PostThreadMessageW(tid, WM_USER, 0, 0)) << "the module's thread runs";

    std::promise<int> closed;
    auto done = closed.get_future();
    // dlclose runs on a helper thread so that this one can give up after 60 seconds.
    std::thread closer([&] { closed.set_value(dlclose(module)); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "dlclose did not return: the join deadlocked\n");
        // _Exit skips static destructors and exit handlers. Returning instead would destroy the
        // joinable closer, which calls std::terminate.
        std::_Exit(1);
    }
    closer.join();
    EXPECT_EQ(done.get(), 0);
    EXPECT_EQ(joinResult, WAIT_OBJECT_0);
    // RTLD_NOLOAD gives a handle only for a module that is still loaded, so null shows that
    // dlclose did more than lower a reference count.
    EXPECT_EQ(dlopen(VESKA_DLCLOSE_PROBE, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the module was unloaded";
    EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0)) << "the module's thread has ended";
}

}  // namespace
