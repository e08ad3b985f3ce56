#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "decode_arena.h"
#include "value.h"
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
    // An Array of the arena without keys gets its keyed part there later.
    Value& late = changed.Member("a").Member(std::string(40, 'l'));
    late = Value(std::string(40, 'v'));
    EXPECT_EQ(changed.Member("a").Size(), 2);
    EXPECT_EQ(changed.Member("a").KeyCount(), 1u);
    EXPECT_EQ(&changed.Member("a").Member(std::string(40, 'l')), &late);
    changed.Member("a") = Value("replaced");
    EXPECT_EQ(changed.Member("c").Size(), 100);
    EXPECT_EQ(changed.Member("a").Text(), "replaced");
    // Heap Strings and Arrays put into the arena's Arrays, and enough keys
    // to split their runs: releasing the tree frees every one of them (the
    // sanitizer build checks for leaks).
    for (int i = 999; i >= 0; --i) changed.Member("c").Member("key " + std::to_string(i)) = Value(std::to_string(i));
    const Value elsewhere = BuildInArena();
    changed.Member("c").Member("copy") = elsewhere;             // a copy: on the heap
    changed.Member("c").Member("moved") = BuildInArena();       // another arena's tree
    EXPECT_EQ(changed.Member("c").KeyCount(), 1003u);  // with d
    EXPECT_EQ(changed.Member("c").Member("key 500").Text(), "500");
    EXPECT_EQ(Notation(changed.Member("c").Member("copy")), expected);
    EXPECT_EQ(Notation(changed.Member("c").Member("moved")), expected);
    changed.Clear();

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

// Above the standard size: such an arena is freed, not kept as the spare,
// when its last share goes, so a record that outlived it would be read from
// freed memory (which the sanitizer build reports).
constexpr size_t kFreedArena = 64 * 1024;

// Strings of every shape, made inside a scope whose creator share is gone at
// once: zero bytes inside, empty, longer than what a Value holds in place
// (Value::kShortText), and long keys.
Value StringsInArena(DecodeArena* arena) {
    Value tree;
    {
        ScopedDecodeArena scope(arena);
        tree.Member("zero") = Value(std::string("a\0b\0", 4));
        tree.Member("empty") = Value("");
        tree.Member("long") = Value(std::string(300, 'x'));
        tree.Member(std::string(40, 'k')) = Value("under a long key");
        tree.Member("list").Element(2) = Value("the third element");
    }
    arena->Release();
    return tree;
}

TEST(DecodeArena, StringsKeepBytesLengthAndATerminatingZero) {
    Value tree = StringsInArena(DecodeArena::Create(kFreedArena));
    struct Case {
        const char* key;
        std::string bytes;
    };
    const Case cases[] = {
        {"zero", std::string("a\0b\0", 4)},
        {"empty", ""},
        {"long", std::string(300, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string_view text = tree.Member(c.key).Text();
        EXPECT_EQ(std::string(text), c.bytes);
        EXPECT_EQ(text.data()[text.size()], '\0');
        EXPECT_EQ(tree.Member(c.key).AsString(), c.bytes);
    }
    // Readers of NUL-terminated text stop at the first zero byte.
    double ignored = 0.0;
    EXPECT_FALSE(tree.Member("zero").ParseNumber(ignored));
    EXPECT_STREQ(tree.Member("zero").Text().data(), "a");
    // Other kinds give an empty view that still points at a zero byte.
    EXPECT_EQ(Value(int32_t{5}).Text().size(), 0u);
    EXPECT_EQ(*Value(int32_t{5}).Text().data(), '\0');
    EXPECT_EQ(tree.Member(std::string(40, 'k')).Text(), "under a long key");
    EXPECT_EQ(tree.Member("list").At(2).Text(), "the third element");
    // Keys in ascending byte order, the long one among them.
    EXPECT_EQ(Notation(tree), "{empty: '', " + std::string(40, 'k') + ": 'under a long key', list: [null, null, 'the third element'], long: '" +
                                  std::string(300, 'x') + "', zero: 'a\\x00b\\x00'}");
}

TEST(DecodeArena, MovedOutStringsAndCopiesOutliveTheirDocument) {
    Value tree = StringsInArena(DecodeArena::Create(kFreedArena));
    Value copiedTree = tree;
    Value copied = tree.Member("zero");
    Value moved = std::move(tree.Member("long"));
    Value element = std::move(tree.Member("list").Element(2));
    tree.Clear();
    // moved and element hold the arena's last shares.
    EXPECT_EQ(moved.Text(), std::string(300, 'x'));
    EXPECT_EQ(element.Text(), "the third element");
    moved.Clear();
    element.Clear();
    // The copies were made on the heap: the arena is gone now.
    EXPECT_EQ(copied.AsString(), std::string("a\0b\0", 4));
    EXPECT_EQ(copiedTree.Member(std::string(40, 'k')).Text(), "under a long key");
    EXPECT_EQ(copiedTree.Member("long").Text(), std::string(300, 'x'));

    // A standard arena is kept as the spare and reused by the next
    // document; a String moved out of the first must not be overwritten.
    Value first = StringsInArena(DecodeArena::Create(64));
    Value kept = std::move(first.Member("long"));
    first.Clear();
    Value second = StringsInArena(DecodeArena::Create(64));
    EXPECT_EQ(kept.Text(), std::string(300, 'x'));
    EXPECT_EQ(second.Member("long").Text(), std::string(300, 'x'));
}

TEST(DecodeArena, RecordsReleasedInsideTheScopeLeaveTheArenaToTheRest) {
    DecodeArena* arena = DecodeArena::Create(kFreedArena);
    Value kept;
    {
        ScopedDecodeArena scope(arena);
        arena->Release();  // the creator's share goes first: the scope holds the arena
        for (int i = 0; i < 10; ++i) {
            Value transient("made and released inside the scope");
            transient.Member("a") = Value("member");
        }
        kept.Member("k") = Value("kept beyond the scope");
    }
    EXPECT_EQ(kept.Member("k").Text(), "kept beyond the scope");
    kept.Clear();  // the last share: the arena is freed exactly once

    // More records than the scope's reserve of shares: the rest take their
    // shares one by one, and the arena lives until the last one goes.
    arena = DecodeArena::Create(kFreedArena);
    Value many;
    constexpr size_t kRecords = (size_t{1} << 20) + 1000;
    {
        ScopedDecodeArena scope(arena);
        Value::IndexedPart& elements = many.MakeArray();
        elements.resize(kRecords);
        for (Value& element : elements) element = Value("s");
    }
    arena->Release();
    Value last = std::move(many.Element(kRecords - 1));
    many.Clear();
    EXPECT_EQ(last.Text(), "s");
}

TEST(DecodeArena, StringsOfOneArenaAreReleasedOnDifferentThreads) {
    for (int round = 0; round < 50; ++round) {
        Value tree = StringsInArena(DecodeArena::Create(round % 2 == 0 ? 64 : kFreedArena));
        std::vector<Value> parts;
        parts.push_back(std::move(tree.Member("long")));
        parts.push_back(std::move(tree.Member("list")));
        parts.push_back(std::move(tree.Member("zero")));
        std::thread other([moved = std::move(parts)]() mutable {
            for (Value& part : moved) part.Clear();
        });
        tree.Clear();
        other.join();
    }
}

}  // namespace
