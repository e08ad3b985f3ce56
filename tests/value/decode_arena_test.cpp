#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "value/decode_arena.h"
#include "value/value.h"
#include "value_notation.h"

namespace {

// Builds {a: [1, {b: 'text that is longer than fifteen bytes'}], c: {d: 2}}
// inside an arena scope and gives the creator's share back at once, as the
// notification dispatch does.
Value BuildInArena() {
    DecodeArena* arena = DecodeArena::Create(64);  // small: forces more blocks
    Value tree;
    {
        ScopedDecodeArena scope(arena);
        tree.Member("a").Element(0) = Value(int32_t{1});
        tree.Member("a").Element(1).Member("b") = Value("text that is longer than fifteen bytes");
        tree.Member("c").Member("d") = Value(int32_t{2});
    }
    arena->Release();
    return tree;
}

TEST(DecodeArena, ArraysOutliveTheScopeAndEachOther) {
    const char* expected = "{a: [1, {b: 'text that is longer than fifteen bytes'}], c: {d: 2}}";
    Value tree = BuildInArena();
    EXPECT_EQ(Notation(tree), expected);

    // A member moved out keeps the arena alive after its document is gone.
    Value moved = std::move(tree.Member("a"));
    tree.Clear();
    EXPECT_EQ(Notation(moved), "[1, {b: 'text that is longer than fifteen bytes'}]");

    // Copies live on the heap and stay whole when the arena goes.
    Value other = BuildInArena();
    Value copy = other;
    other.Clear();
    EXPECT_EQ(Notation(copy), expected);

    // A tree from an arena may still be changed after the scope.
    Value changed = BuildInArena();
    for (int i = 0; i < 100; ++i) changed.Member("c").Element(static_cast<uint32_t>(i)) = Value(int32_t{i});
    changed.Member("a") = Value("replaced");
    EXPECT_EQ(changed.Member("c").Size(), 100);
    EXPECT_EQ(changed.Member("a").Text(), "replaced");

    // Outside a scope nothing goes to an arena.
    EXPECT_EQ(ScopedDecodeArena::Current(), nullptr);
}

TEST(DecodeArena, PartsOfOneArenaAreReleasedOnDifferentThreads) {
    for (int round = 0; round < 50; ++round) {
        Value tree = BuildInArena();
        Value part = std::move(tree.Member("c"));
        std::thread other([moved = std::move(part)]() mutable { moved.Clear(); });
        tree.Clear();
        other.join();
    }
}

}  // namespace
