// Per-thread message queues: ordering, quit, filters, blocking, the eventfd.
#include "test_window.h"
#include "veska/platform_ext.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

bool Readable(int fd, int timeoutMs = 0) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

// GetMessageW for a message that must be queued already: -2 instead of
// blocking when there is none.
BOOL GetQueued(MSG* m, HWND filter = nullptr, UINT lo = 0, UINT hi = 0) {
    MSG peeked;
    if (!PeekMessageW(&peeked, filter, lo, hi, PM_NOREMOVE)) return -2;
    return GetMessageW(m, filter, lo, hi);
}

class MessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        DrainQueue();
        RecordingClass::Clear();
    }
    void TearDown() override { DrainQueue(); }
    RecordingClass cls_{L"messages-test-class"};
};

TEST_F(MessagesTest, FifoOrderWithQuitAfterEverythingPosted) {
    HWND w = cls_.Create();
    ASSERT_NE(w, nullptr);
    const DWORD self = GetCurrentThreadId();
    ASSERT_TRUE(PostMessageW(w, WM_USER + 1, 1, 10));
    ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 2, 2, 20));
    ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 3, 3, 30));  // a thread message to the caller
    PostQuitMessage(42);
    ASSERT_TRUE(PostMessageW(w, WM_USER + 4, 4, 40));

    struct Expected {
        HWND hwnd;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    const Expected expected[] = {
        {w, WM_USER + 1, 1, 10},
        {nullptr, WM_USER + 2, 2, 20},
        {nullptr, WM_USER + 3, 3, 30},
        {w, WM_USER + 4, 4, 40},
    };
    MSG m{};
    for (const auto& e : expected) {
        ASSERT_EQ(GetQueued(&m), TRUE);
        EXPECT_EQ(m.hwnd, e.hwnd);
        EXPECT_EQ(m.message, e.message);
        EXPECT_EQ(m.wParam, e.wParam);
        EXPECT_EQ(m.lParam, e.lParam);
    }
    ASSERT_EQ(GetQueued(&m), FALSE);
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 42u);
    EXPECT_EQ(m.hwnd, nullptr);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) << "the quit is delivered once";

    // A WM_QUIT posted as an ordinary message ends GetMessageW too, in its place.
    ASSERT_TRUE(PostMessageW(w, WM_USER + 5, 0, 0));
    ASSERT_TRUE(PostMessageW(nullptr, WM_QUIT, 7, 0));
    ASSERT_EQ(GetQueued(&m), TRUE);
    EXPECT_EQ(m.message, WM_USER + 5);
    ASSERT_EQ(GetQueued(&m), FALSE);
    EXPECT_EQ(m.wParam, 7u);
    DestroyWindow(w);
}

TEST_F(MessagesTest, ConcurrentProducersKeepTheirOrderAndLoseNothing) {
    HWND w = cls_.Create();
    ASSERT_NE(w, nullptr);
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;  // all of them fit in one queue at once
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([w, p] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(PostMessageW(w, WM_USER, static_cast<WPARAM>(p), i));
        });
    }
    // Consumed while they post, sleeping on the queue's descriptor between
    // messages, with a bound so that a lost message fails rather than hangs.
    const int fd = VeskaThreadMessageFd();
    ASSERT_GE(fd, 0);
    std::vector<LPARAM> next(kProducers, 0);
    MSG m;
    for (int received = 0; received < kProducers * kEach; ++received) {
        while (!PeekMessageW(&m, w, 0, 0, PM_REMOVE)) ASSERT_TRUE(Readable(fd, 20000)) << "message lost";
        ASSERT_LT(m.wParam, static_cast<WPARAM>(kProducers));
        ASSERT_EQ(m.lParam, next[m.wParam]) << "producer " << m.wParam;
        ++next[m.wParam];
    }
    for (auto& t : producers) t.join();
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
    DestroyWindow(w);
}

TEST_F(MessagesTest, FiltersSelectByWindowAndRange) {
    HWND a = cls_.Create();
    HWND b = cls_.Create();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(PostMessageW(a, WM_USER + 1, 1, 0));
    ASSERT_TRUE(PostMessageW(b, WM_USER + 2, 2, 0));
    ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 3, 3, 0));
    ASSERT_TRUE(PostMessageW(a, WM_APP + 1, 4, 0));

    struct Case {
        HWND filter;
        UINT lo, hi;
        WPARAM expected;  // 0: nothing matches
    };
    const HWND threadOnly = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
    const Case cases[] = {
        {b, 0, 0, 2},                        // window filter skips earlier messages
        {b, 0, 0, 0},                        // and nothing else is for b
        {threadOnly, 0, 0, 3},               // thread messages only
        {nullptr, WM_APP, WM_APP + 10, 4},   // range filter
        {nullptr, WM_USER + 5, WM_APP, 0},   // a range nothing falls in
        {a, WM_USER + 1, WM_USER + 1, 1},    // both filters, bounds inclusive
        {nullptr, 0, 0, 0},                  // queue now empty
    };
    for (const auto& c : cases) {
        MSG m{};
        BOOL got = PeekMessageW(&m, c.filter, c.lo, c.hi, PM_REMOVE);
        if (c.expected == 0) {
            EXPECT_FALSE(got) << "filter " << c.lo << ".." << c.hi;
        } else {
            ASSERT_TRUE(got) << "filter " << c.lo << ".." << c.hi;
            EXPECT_EQ(m.wParam, c.expected);
        }
    }

    // PM_NOREMOVE leaves the message; a pending quit passes any filter but
    // only once no posted message passes it.
    ASSERT_TRUE(PostMessageW(a, WM_USER + 1, 5, 0));
    PostQuitMessage(3);
    MSG m{};
    ASSERT_TRUE(PeekMessageW(&m, a, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.wParam, 5u);
    ASSERT_TRUE(PeekMessageW(&m, b, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_QUIT);
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 5u);
    ASSERT_EQ(GetQueued(&m, nullptr, WM_APP, WM_APP), FALSE);
    EXPECT_EQ(m.wParam, 3u);

    // A filter naming a window that does not exist is an error.
    ASSERT_TRUE(DestroyWindow(b));
    EXPECT_EQ(GetMessageW(&m, b, 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PeekMessageW(&m, b, 0, 0, PM_REMOVE));
    DestroyWindow(a);
}

struct Received {
    std::atomic<UINT> message{0};
    std::atomic<WPARAM> wParam{0};
    std::atomic<UINT> leftover{0};
};

unsigned __stdcall WaitForUserRange(void* arg) {
    auto* r = static_cast<Received*>(arg);
    MSG m;
    if (GetMessageW(&m, nullptr, WM_USER, WM_USER + 10) == TRUE) {
        r->wParam = m.wParam;
        r->message = m.message;
    }
    if (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) r->leftover = m.message;
    return 0;
}

TEST_F(MessagesTest, GetMessageBlocksUntilAMatchingPostFromAnotherThread) {
    Received r;
    unsigned tid = 0;
    HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &WaitForUserRange, &r, 0, &tid));
    ASSERT_NE(h, nullptr);
    // Still blocked: nothing posted yet, then only a message outside its range.
    EXPECT_EQ(WaitForSingleObject(h, 300), WAIT_TIMEOUT);
    ASSERT_TRUE(PostThreadMessageW(tid, WM_APP + 1, 0, 0));
    EXPECT_EQ(WaitForSingleObject(h, 300), WAIT_TIMEOUT);
    EXPECT_EQ(r.message.load(), 0u);
    ASSERT_TRUE(PostThreadMessageW(tid, WM_USER + 4, 77, 0));
    ASSERT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(r.message.load(), WM_USER + 4);
    EXPECT_EQ(r.wParam.load(), 77u);
    EXPECT_EQ(r.leftover.load(), WM_APP + 1) << "the filtered-out message stayed queued";
    CloseHandle(h);
    // The thread has ended, and with it its queue.
    EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

// A poster wakes the queue's thread after it let go of the queue's lock, so
// a take can empty the queue before the poster's write lands. Rounds
// alternate: one message is awaited on the descriptor (its wake must not be
// lost) or taken by a thread that keeps looking (racing the write). Once
// the post has returned, a look that finds the queue empty must leave the
// descriptor quiet (no spin on a stale count).
TEST_F(MessagesTest, PostsRacingTakesNeitherLoseAWakeNorLeaveTheFdReadable) {
    const int fd = VeskaThreadMessageFd();
    ASSERT_GE(fd, 0);
    const DWORD self = GetCurrentThreadId();
    std::atomic<int> round{0}, posted{0};
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        for (int r = 1;; ++r) {
            while (round.load() < r)
                if (stop.load()) return;
            PostThreadMessageW(self, WM_USER, static_cast<WPARAM>(r), 0);
            posted.store(r);
        }
    });
    MSG m;
    for (int r = 1; r <= 3000; ++r) {
        round.store(r);
        if (r % 2 == 0) {
            while (!PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) std::this_thread::yield();
        } else {
            ASSERT_TRUE(Readable(fd, 20000)) << "round " << r << ": the post's wake was lost";
            while (!PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) ASSERT_TRUE(Readable(fd, 20000));
        }
        ASSERT_EQ(m.wParam, static_cast<WPARAM>(r));
        while (posted.load() < r) std::this_thread::yield();
        EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
        ASSERT_FALSE(Readable(fd)) << "round " << r << ": readable with nothing queued";
    }
    stop.store(true);
    poster.join();
}

// The wait on the queue itself, on a thread that never asks for its
// descriptor: it returns at once for a waiting message or quit, ends on its
// time-out, and no post from another thread loses its wake, whether it
// comes before the wait begins or while it sleeps.
TEST_F(MessagesTest, WaitThreadMessagesSleepsOnTheQueueUntilAPostOrItsTimeOut) {
    using Clock = std::chrono::steady_clock;
    std::atomic<DWORD> waiter{0};
    std::atomic<int> round{0};
    std::atomic<bool> failed{false};
    std::thread t([&] {
        auto check = [&](bool ok) {
            if (!ok) failed.store(true);
            return ok;
        };
        waiter.store(GetCurrentThreadId());
        check(VeskaWaitThreadMessages(0) == 0);
        const auto start = Clock::now();
        check(VeskaWaitThreadMessages(60) == 0);
        check(Clock::now() - start >= std::chrono::milliseconds(55));
        MSG m;
        PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
        check(VeskaWaitThreadMessages(-1) == 1);
        check(VeskaWaitThreadMessages(0) == 1);  // still queued: the wait takes nothing
        PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
        PostQuitMessage(3);
        check(VeskaWaitThreadMessages(-1) == 1);
        check(GetMessageW(&m, nullptr, 0, 0) == FALSE);
        for (int r = 1; r <= 2000 && !failed.load(); ++r) {
            round.store(r);
            if (!check(VeskaWaitThreadMessages(20000) == 1)) break;
            check(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE) && m.wParam == static_cast<WPARAM>(r));
        }
        round.store(-1);
    });
    while (waiter.load() == 0) std::this_thread::yield();
    for (int r = 1; r <= 2000; ++r) {
        while (round.load() != r && round.load() != -1) std::this_thread::yield();
        if (round.load() == -1) break;
        // Every other round the post comes while the wait may be asleep.
        if (r % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        ASSERT_TRUE(PostThreadMessageW(waiter.load(), WM_USER, static_cast<WPARAM>(r), 0));
    }
    t.join();
    EXPECT_FALSE(failed.load());
}

TEST_F(MessagesTest, FdIsReadableExactlyWhileMessagesAreQueued) {
    const int fd = VeskaThreadMessageFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(VeskaThreadMessageFd(), fd);
    EXPECT_FALSE(Readable(fd));

    HWND w = cls_.Create();
    ASSERT_NE(w, nullptr);
    MSG m;
    ASSERT_TRUE(PostMessageW(w, WM_USER, 0, 0));
    ASSERT_TRUE(PostMessageW(w, WM_USER, 1, 0));
    EXPECT_TRUE(Readable(fd));
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_TRUE(Readable(fd)) << "peeking without removal keeps it readable";
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_TRUE(Readable(fd)) << "one message is left";
    EXPECT_EQ(DispatchMessageW(&m), RecordingClass::ResultFor(WM_USER));
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(Readable(fd));

    // A pending quit counts, and so does a destroyed window's purge.
    PostQuitMessage(0);
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(GetQueued(&m), FALSE);
    EXPECT_FALSE(Readable(fd));
    ASSERT_TRUE(PostMessageW(w, WM_USER, 2, 0));
    EXPECT_TRUE(Readable(fd));
    ASSERT_TRUE(DestroyWindow(w));
    EXPECT_FALSE(Readable(fd));

    // A post from another thread wakes a poll on it.
    const DWORD self = GetCurrentThreadId();
    std::thread poster([self] { PostThreadMessageW(self, WM_USER + 7, 0, 0); });
    EXPECT_TRUE(Readable(fd, 20000));
    poster.join();
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER + 7);
    EXPECT_FALSE(Readable(fd));

    // Each thread has its own descriptor.
    int other = -1;
    std::thread([&other] { other = VeskaThreadMessageFd(); }).join();
    EXPECT_NE(other, fd);
}

}  // namespace
