// veska/loop.h: the descriptor, the bounded pump, quit requests and the wait.
#include "veska/loop.h"

#include "test_window.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

namespace {

bool Readable(int fd) {
    // The zero timeout makes this a look at the descriptor's present state, without waiting.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

class LoopHeaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The queue belongs to the thread and the recorded calls are shared by the class, so
        // leftovers from an earlier test would distort the counts.
        DrainQueue();
        RecordingClass::Clear();
        window_ = cls_.Create();
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        DestroyWindow(window_);
        DrainQueue();
    }
    RecordingClass cls_{L"loop-header-class"};
    HWND window_ = nullptr;
};

TEST_F(LoopHeaderTest, PumpDispatchesWhatWaitsUpToItsBound) {
    const int fd = veska_loop_fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(veska_loop_fd(), fd);
    EXPECT_FALSE(Readable(fd));
    EXPECT_EQ(veska_loop_wait(0), 0);
    EXPECT_EQ(veska_loop_pump(0), 0);

    for (WPARAM i = 1; i <= 3; ++i) ASSERT_TRUE(PostMessageW(window_, WM_USER, i, 0));
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(veska_loop_wait(0), 1);
    // The bound stops the pump after two of the three messages, so the descriptor must stay
    // readable for the third.
    EXPECT_EQ(veska_loop_pump(2), 2);
    EXPECT_EQ(RecordingClass::Calls().size(), 2u);
    EXPECT_TRUE(Readable(fd));
    // A bound of 0 does not mean "dispatch nothing": the message left over is taken here.
    EXPECT_EQ(veska_loop_pump(0), 1);
    const auto calls = RecordingClass::Calls();
    ASSERT_EQ(calls.size(), 3u);
    for (WPARAM i = 0; i < 3; ++i) EXPECT_EQ(calls[i].wParam, i + 1);
    EXPECT_FALSE(Readable(fd));
}

TEST_F(LoopHeaderTest, AQuitRequestEndsThePumpAndLeavesWhatFollows) {
    ASSERT_TRUE(PostMessageW(window_, WM_USER, 1, 0));
    PostQuitMessage(3);
    // The message posted before the quit is still dispatched, but the result is the quit code
    // instead of a count. The quit is used up by this, so the next pump returns 0.
    EXPECT_EQ(veska_loop_pump(0), VESKA_LOOP_QUIT);
    EXPECT_EQ(RecordingClass::Calls().size(), 1u);
    EXPECT_EQ(veska_loop_pump(0), 0);
}

TEST_F(LoopHeaderTest, WaitEndsOnAPostFromAnotherThreadOrOnItsTimeout) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(veska_loop_wait(30), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    std::thread poster([window = window_] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PostMessageW(window, WM_USER, 7, 0);
    });
    // With -1 only the post can end the wait. The wait leaves the message queued, which is why the
    // pump afterwards still finds one.
    EXPECT_EQ(veska_loop_wait(-1), 1);
    poster.join();
    EXPECT_EQ(veska_loop_pump(0), 1);
}

}  // namespace
