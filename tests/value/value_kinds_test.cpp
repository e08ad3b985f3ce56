/*
 * Exercises Value through its public calls: how constructors choose a kind, how the readers answer
 * for kinds they don't fit, and what survives copying, moving and assigning. The trees under test
 * are built by writing through Element and Member, which turn the value they are called on into an
 * array and hand back a reference to the slot. Results are read back with At, Get, Text and the
 * member iterators. The later tests rely on value semantics: a copy shares no visible state with
 * its source, and releasing or copying a very deep tree must not use up the call stack.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "value.h"

namespace {

TEST(ValueKinds, ConstructorsGiveKindAndPayload) {
    struct Case {
        Value value;
        ValueKind kind;
        const char* name;
        std::string text;
    };
    // The float row expects 0.10000000149012 because 0.1f widened to double is about
    // 0.100000001490116, which is then cut to 14 significant digits. The char rows pin that small
    // integer types become Integers, not text. The last row passes a length of 3, since a plain
    // literal would end at the zero byte.
    const Case cases[] = {
        {Value(), ValueKind::Null, "null", ""},
        {Value(true), ValueKind::Boolean, "boolean", "true"},
        {Value(false), ValueKind::Boolean, "boolean", "false"},
        {Value(int32_t{-7}), ValueKind::Integer, "integer", "-7"},
        {Value(static_cast<signed char>(-1)), ValueKind::Integer, "integer", "-1"},
        {Value(static_cast<unsigned char>(255)), ValueKind::Integer, "integer", "255"},
        {Value(0.1f), ValueKind::Number, "number", "0.10000000149012"},
        {Value(2.5), ValueKind::Number, "number", "2.5"},
        {Value("abc"), ValueKind::String, "string", "abc"},
        {Value(std::string("a\0b", 3)), ValueKind::String, "string", std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        // The parentheses make the first addition involve a std::string; c.name + " " alone would
        // add two pointers and not compile.
        SCOPED_TRACE(c.name + (" " + c.text));
        EXPECT_EQ(c.value.Kind(), c.kind);
        EXPECT_STREQ(c.value.KindName(), c.name);
        EXPECT_EQ(c.value.AsString(), c.text);
        EXPECT_EQ(c.value.IsNull(), c.kind == ValueKind::Null);
        EXPECT_EQ(c.value.IsBool(), c.kind == ValueKind::Boolean);
        EXPECT_FALSE(c.value.IsArray());
    }
}

TEST(ValueKinds, ReadersOfNullAndBoolean) {
    const Value null;
    EXPECT_FALSE(null.AsBool());
    EXPECT_EQ(null.AsInteger(), 0);
    EXPECT_EQ(null.AsNumber(), 0.0);
    EXPECT_FALSE(null.IsStringLike());
    EXPECT_FALSE(null.IsNumeric());

    // A Boolean is never a number, and nothing else reads as a Boolean.
    const Value yes(true);
    EXPECT_TRUE(yes.AsBool());
    EXPECT_EQ(yes.AsInteger(), 0);
    EXPECT_EQ(yes.AsNumber(), 0.0);
    EXPECT_FALSE(yes.IsStringLike());
    EXPECT_FALSE(yes.IsNumeric());
    // Truth is not inferred from content: the integer 1 and the text "true" both read as false.
    EXPECT_FALSE(Value(int32_t{1}).AsBool());
    EXPECT_FALSE(Value("true").AsBool());
}

// Numbers count as string-like, while a string counts as numeric only by its content: "12" does,
// "x" does not.
TEST(ValueKinds, StringLikeAndNumeric) {
    EXPECT_TRUE(Value(int32_t{1}).IsStringLike());
    EXPECT_TRUE(Value(1.5).IsStringLike());
    EXPECT_TRUE(Value("x").IsStringLike());
    EXPECT_TRUE(Value("12").IsNumeric());
    EXPECT_FALSE(Value("x").IsNumeric());
    Value array;
    array.MakeArray();
    EXPECT_FALSE(array.IsStringLike());
    EXPECT_FALSE(array.IsNumeric());
}

TEST(ValueKinds, EmptyArrayIsNotNull) {
    Value array;
    array.MakeArray();
    EXPECT_FALSE(array.IsNull());
    EXPECT_TRUE(array.IsArray());
    EXPECT_STREQ(array.KindName(), "array");
    EXPECT_EQ(array.AsString(), "");
}

TEST(ValueCopy, ZeroBytesSurviveCopyAndAssignment) {
    // The explicit length of 6 keeps both zero bytes, including the last one; without it the
    // string would be just "ab".
    const std::string bytes("ab\0cd\0", 6);
    const Value source(bytes);
    Value copied(source);
    Value assigned(int32_t{3});
    assigned = source;
    Value moved(std::move(copied));
    EXPECT_EQ(assigned.AsString(), bytes);
    EXPECT_EQ(moved.AsString(), bytes);
    EXPECT_EQ(source.AsString(), bytes);
}

// Strings of up to Value::kShortText bytes live inside the Value, longer
// ones in a record of their own: on both sides of that bound, and with zero
// bytes, making, copying, moving and assigning keep every byte and a zero
// byte after the last one.
TEST(ValueCopy, StringsOnBothSidesOfTheInPlaceBound) {
    // The third entry is kShortText - 1 letters plus a zero, so exactly kShortText bytes: the
    // longest in-place size, ending in a byte that could be mistaken for the terminator.
    const std::string texts[] = {
        "",
        std::string("\0a\0", 3),
        std::string(Value::kShortText - 1, 's') + '\0',
        std::string(Value::kShortText, 's'),
        std::string(Value::kShortText, '\0'),
        std::string(Value::kShortText + 1, 'l'),
        std::string(100, 'l'),
    };
    auto expectText = [](const Value& value, const std::string& bytes) {
        const std::string_view text = value.Text();
        EXPECT_EQ(value.Kind(), ValueKind::String);
        EXPECT_EQ(std::string(text), bytes);
        // Reads one byte past the view, which a string_view does not allow in general; it holds
        // here only because Value keeps a terminator after its bytes.
        EXPECT_EQ(text.data()[text.size()], '\0');
    };
    for (const std::string& bytes : texts) {
        SCOPED_TRACE(bytes.size());
        Value made(bytes);
        expectText(made, bytes);
        Value copied(made);
        expectText(copied, bytes);
        Value moved(std::move(copied));
        expectText(moved, bytes);
        // A moved-from Value must be Null, not merely valid but unspecified as with standard
        // types.
        EXPECT_TRUE(copied.IsNull());
        Value overArray;
        overArray.Member("k") = Value(std::string(40, 'r'));
        overArray = made;
        expectText(overArray, bytes);
        Value overString(std::string(40, 'r'));
        overString = std::move(moved);
        expectText(overString, bytes);
        // Elements moved by their Array's growth keep their bytes.
        Value list;
        list.Element(0) = made;
        // The 99 further elements force the array to grow, so element 0 gets relocated along the
        // way.
        for (uint32_t i = 1; i < 100; ++i) list.Element(i) = Value(std::to_string(i));
        expectText(list.At(0), bytes);
        EXPECT_EQ(list.At(99).AsString(), "99");
        // A String that becomes an Array leaves nothing behind.
        made.Element(0) = Value(bytes);
        expectText(made.At(0), bytes);
    }
}

TEST(ValueCopy, CopyOfArrayIsIndependent) {
    Value source;
    source.Element(0) = Value("first");
    source.Member("k").Element(1) = Value(int32_t{5});
    source.Member("s") = Value("text");

    Value copy(source);
    copy.Element(0) = Value(int32_t{9});
    copy.Element(4);
    copy.Member("k").Member("new") = Value(true);
    copy.Member("s").Element(0);
    copy.Member("added");

    // Indexed elements and keyed members are counted apart: one element, and the two keys "k" and
    // "s". Writing only Element(1) under "k" gives it Size 2, as index 0 is filled in.
    EXPECT_EQ(source.Size(), 1);
    EXPECT_EQ(source.KeyCount(), 2u);
    EXPECT_EQ(source.At(0).AsString(), "first");
    EXPECT_EQ(source.Member("k").Size(), 2);
    EXPECT_EQ(source.Member("k").KeyCount(), 0u);
    EXPECT_EQ(source.Member("k").At(1).AsInteger(), 5);
    EXPECT_EQ(source.Get("s").AsString(), "text");
}

TEST(ValueCopy, AssigningStringOverArrayReleasesMembers) {
    Value target;
    target.Element(2) = Value("x");
    target.Member("a").Member("b") = Value(int32_t{1});
    target = Value("plain");
    EXPECT_EQ(target.Kind(), ValueKind::String);
    EXPECT_EQ(target.Size(), 0);
    EXPECT_EQ(target.KeyCount(), 0u);
    EXPECT_EQ(target.AsString(), "plain");
}

TEST(ValueCopy, AssigningAMemberToItsOwnParent) {
    // The source lives inside the target: it must be copied or detached
    // before the target releases its tree.
    Value tree;
    tree.Member("inner").Member("leaf") = Value("kept");
    tree = tree.Member("inner");
    EXPECT_EQ(tree.Get("leaf").AsString(), "kept");

    Value list;
    list.Element(0).Element(0) = Value(int32_t{42});
    list = std::move(list.Element(0));
    EXPECT_EQ(list.Size(), 1);
    EXPECT_EQ(list.At(0).AsInteger(), 42);
}

TEST(ValueCopy, ClearMakesNull) {
    Value value;
    value.Member("x") = Value("y");
    value.Clear();
    EXPECT_TRUE(value.IsNull());
    EXPECT_EQ(value.KeyCount(), 0u);
}

TEST(ValueCopy, DeepTreesCopyAndReleaseWithoutRecursionLimits) {
    // A chain far deeper than any call stack could recurse through on release.
    constexpr int kDepth = 200000;
    Value root;
    Value* cursor = &root;
    // Each step turns the current value into an array and moves to its new slot. The pointer stays
    // good because no level is touched again after the cursor leaves it.
    for (int i = 0; i < kDepth; ++i) cursor = &cursor->Element(0);
    *cursor = Value("bottom");
    root.Clear();
    EXPECT_TRUE(root.IsNull());

    // Copy and assignment of a moderately deep tree keep every level.
    Value chain;
    cursor = &chain;
    for (int i = 0; i < 1000; ++i) cursor = &cursor->Member("next");
    *cursor = Value(int32_t{1});
    Value copy = chain;
    const Value* walk = &copy;
    int levels = 0;
    // Stops at the Integer leaf, the first value that is not an array, so levels counts the 1000
    // arrays above it.
    while (walk->IsArray()) {
        walk = &walk->MembersBegin()->second;
        ++levels;
    }
    EXPECT_EQ(levels, 1000);
    EXPECT_EQ(walk->AsInteger(), 1);
}

TEST(ValueCopy, DeepTreesCopyWithoutRecursion) {
    // 100,000 levels, alternating keyed and indexed members, with a sibling
    // on every level: copy construction and assignment keep every level and
    // leave the source as it was.
    constexpr int kDepth = 100000;
    Value root;
    Value* cursor = &root;
    for (int i = 0; i < kDepth; ++i) {
        // The slot to descend into is made last on each level, so adding its sibling cannot move
        // it. Even levels store their own index under "n", which lets the walk detect a lost or
        // swapped level.
        if (i % 2 == 0) {
            cursor->Member("n") = Value(int32_t{i});
            cursor = &cursor->Member("next");
        } else {
            cursor->Element(0) = Value("s");
            cursor = &cursor->Element(1);
        }
    }
    *cursor = Value("bottom");

    // A mismatch breaks out of the walk, leaving levels short of kDepth, so damage shows up as one
    // failed count that tells the depth where it happened.
    auto check = [&](const Value& tree) {
        const Value* walk = &tree;
        int levels = 0;
        while (walk->IsArray()) {
            if (levels % 2 == 0) {
                auto it = walk->MembersBegin();
                if (it->first != "n" || it->second.AsInteger() != levels) break;
                // Depends on "n" being iterated before "next".
                walk = &(++it)->second;
            } else {
                if (walk->Size() != 2 || walk->ElementsBegin()->Text() != "s") break;
                walk = &*(walk->ElementsBegin() + 1);
            }
            ++levels;
        }
        EXPECT_EQ(levels, kDepth);
        EXPECT_EQ(walk->Text(), "bottom");
    };
    Value copy(root);
    check(copy);
    Value assigned("before");
    assigned = root;
    check(assigned);
    // Level 0 of the source holds "n" as 0; if the copy shared that member, the following check
    // would stop at once with 0 levels.
    copy.Member("n") = Value("changed");
    check(root);
}

}  // namespace
