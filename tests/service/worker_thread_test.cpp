/*
 * Checks the start, suspend, resume, stop and join rules of a worker thread through a subclass
 * whose body counts its runs.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "worker_thread.h"

namespace {

class CountingThread : public WorkerThread {
public:
    // Atomic because the worker increments it while the test thread may read it.
    std::atomic<int> runs{0};

protected:
    unsigned Run() override {
        ++runs;
        return 7;
    }
};

TEST(WorkerThread, StartsOnceAndJoins) {
    CountingThread thread;
    EXPECT_TRUE(thread.Start(false));
    EXPECT_TRUE(thread.IsStarted());
    EXPECT_FALSE(thread.IsSuspended());
    EXPECT_FALSE(thread.Start(false));  // no second thread, not even after it ended
    EXPECT_EQ(thread.Join(), WAIT_OBJECT_0);
    EXPECT_FALSE(thread.Start(false));
    EXPECT_EQ(thread.runs.load(), 1);
}

TEST(WorkerThread, JoinWithoutStartReturnsAtOnce) {
    CountingThread thread;
    // With no thread Join returns 0, the same value as WAIT_OBJECT_0, so the result alone does not
    // tell whether a thread ever ran.
    EXPECT_EQ(thread.Join(), 0u);
    EXPECT_FALSE(thread.Resume());
    EXPECT_EQ(thread.runs.load(), 0);
}

TEST(WorkerThread, ASuspendedStartRunsOnlyWhenResumed) {
    CountingThread thread;
    ASSERT_TRUE(thread.Start(true));
    EXPECT_TRUE(thread.IsSuspended());
    EXPECT_EQ(thread.runs.load(), 0);
    EXPECT_EQ(thread.Join(), WAIT_OBJECT_0);  // Join resumes it first
    EXPECT_FALSE(thread.IsSuspended());
    EXPECT_EQ(thread.runs.load(), 1);
}

TEST(WorkerThread, AStopRequestedBeforeTheBodyKeepsItFromRunning) {
    CountingThread thread;
    ASSERT_TRUE(thread.Start(true));
    thread.RequestStop();
    // Resume still succeeds after the stop request: the thread has to run to its end for Join to
    // return, and only the body is skipped.
    EXPECT_TRUE(thread.Resume());
    EXPECT_FALSE(thread.IsSuspended());
    EXPECT_EQ(thread.Join(), WAIT_OBJECT_0);
    EXPECT_EQ(thread.runs.load(), 0);
}

}  // namespace
