// The channel's event ring: first in, first out across wrap-arounds and
// growth from any position of its head.
#include <gtest/gtest.h>

#include <deque>

#include "event_ring.h"

namespace {

TEST(EventRing, KeepsOrderThroughWrapsAndGrowth) {
    kesp::Ring<int> ring;
    std::deque<int> expected;
    int next = 0;
    // Rounds of pushes and pops of changing sizes: the head wraps, and the
    // ring grows while it is wrapped and while it is not.
    for (int round = 0; round < 40; ++round) {
        const int pushes = (round * 37) % 300 + 1;
        const int pops = (round * 53) % 250;
        for (int i = 0; i < pushes; ++i) {
            ring.push_back(next);
            expected.push_back(next++);
        }
        for (int i = 0; i < pops && !expected.empty(); ++i) {
            ASSERT_EQ(ring.front(), expected.front());
            ring.pop_front();
            expected.pop_front();
        }
        ASSERT_EQ(ring.size(), expected.size());
    }
    std::deque<int> visited;
    ring.ForEach([&](int item) { visited.push_back(item); });
    EXPECT_EQ(visited, expected);
    while (!ring.empty()) {
        ASSERT_EQ(ring.front(), expected.front());
        ring.pop_front();
        expected.pop_front();
    }
    EXPECT_TRUE(expected.empty());
}

}  // namespace
