#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value.h"

namespace {

std::vector<std::string> Keys(const Value& value) {
    std::vector<std::string> keys;
    for (auto it = value.MembersBegin(); it != value.MembersEnd(); ++it) keys.emplace_back(it->first);
    return keys;
}

TEST(ValueContainers, ElementConvertsAndGrows) {
    Value null;
    null.Element(3);
    EXPECT_TRUE(null.IsArray());
    EXPECT_EQ(null.Size(), 4);
    EXPECT_EQ(null.KeyCount(), 0u);
    for (auto it = null.ElementsBegin(); it != null.ElementsEnd(); ++it) EXPECT_TRUE(it->IsNull());

    Value text("abc");
    text.Element(0);
    EXPECT_TRUE(text.IsArray());
    EXPECT_EQ(text.Size(), 1);
    EXPECT_TRUE(text.At(0).IsNull());

    // Growing keeps what is already there.
    Value list;
    list.Element(0) = Value(int32_t{1});
    list.Element(5) = Value(int32_t{6});
    EXPECT_EQ(list.Size(), 6);
    EXPECT_EQ(list.At(0).AsInteger(), 1);
    EXPECT_EQ(list.At(5).AsInteger(), 6);
}

TEST(ValueContainers, MemberConvertsAndInsertsOnce) {
    Value seven(int32_t{7});
    Value& x = seven.Member("x");
    EXPECT_TRUE(seven.IsArray());
    EXPECT_EQ(seven.KeyCount(), 1u);
    EXPECT_EQ(seven.Size(), 0);
    EXPECT_EQ(&seven.Member("x"), &x);
    EXPECT_EQ(&seven.Member(std::string("x")), &x);
    EXPECT_EQ(seven.KeyCount(), 1u);
}

// Whatever order the keys come in (in order, the last one first, mixed),
// the keyed part holds them in the same order.
TEST(ValueContainers, KeysInUnsignedByteOrderOverFullLength) {
    const std::vector<std::string> inserted = {
        "b", "ab", "a", "B", "A", "", std::string("a\0", 2), std::string("a\0b", 3), "\x80", "z", "\x80\x01",
    };
    const std::vector<std::string> expected = {
        "", "A", "B", "a", std::string("a\0", 2), std::string("a\0b", 3), "ab", "b", "z", "\x80", "\x80\x01",
    };
    const std::vector<std::string> reversed(expected.rbegin(), expected.rend());
    for (const auto* order : {&inserted, &expected, &reversed}) {
        SCOPED_TRACE(order == &inserted ? "mixed" : order == &expected ? "in order" : "reversed");
        Value value;
        for (const std::string& key : *order) value.Member(key) = Value(key);
        EXPECT_EQ(Keys(value), expected);
        // Keys holding zero bytes are distinct members, not cut at the zero.
        EXPECT_EQ(value.KeyCount(), inserted.size());
        EXPECT_EQ(value.Get(std::string("a\0b", 3)).AsString(), std::string("a\0b", 3));
        // A NUL-terminated key ends at its zero byte.
        EXPECT_EQ(&value.Member("a\0b"), &value.Member("a"));
        // A key present, the last or not, is found, not added again.
        EXPECT_EQ(value.Member("\x80\x01").AsString(), "\x80\x01");
        EXPECT_EQ(value.Member("ab").AsString(), "ab");
        EXPECT_EQ(value.KeyCount(), inserted.size());
    }
}

// Objects wide enough to spread their keys over many runs, built in the
// orders that move them most: every member is found in place, in order, at
// the address it was given, and copies keep it all.
TEST(ValueContainers, WideObjectsBuiltOutOfOrder) {
    constexpr int kWidth = 5000;
    std::vector<std::string> sorted;
    for (int i = 0; i < kWidth; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "k%05d", i);
        sorted.push_back(key);
    }
    std::vector<std::string> reversed(sorted.rbegin(), sorted.rend());
    std::vector<std::string> strided;  // 0, 7, 14, ..., then 1, 8, ...: inserts all over
    for (int start = 0; start < 7; ++start) {
        for (int i = start; i < kWidth; i += 7) strided.push_back(sorted[static_cast<size_t>(i)]);
    }
    std::vector<std::string> halves;  // the upper half first, then the lower one
    halves.insert(halves.end(), sorted.begin() + kWidth / 2, sorted.end());
    halves.insert(halves.end(), sorted.begin(), sorted.begin() + kWidth / 2);
    for (const auto* order : {&sorted, &reversed, &strided, &halves}) {
        Value value;
        std::vector<const Value*> addresses;
        for (const std::string& key : *order) {
            Value& member = value.Member(key);
            member = Value(key);
            addresses.push_back(&member);
        }
        ASSERT_EQ(value.KeyCount(), static_cast<uint32_t>(kWidth));
        EXPECT_EQ(Keys(value), sorted);
        for (size_t i = 0; i < order->size(); ++i) {
            const Value& found = value.Get((*order)[i]);
            ASSERT_EQ(&found, addresses[i]) << (*order)[i];
            ASSERT_EQ(found.AsString(), (*order)[i]);
        }
        EXPECT_EQ(value.KeyCount(), static_cast<uint32_t>(kWidth));
        const Value copy(value);
        EXPECT_EQ(Keys(copy), sorted);
        EXPECT_EQ(Value(copy).Get("k04999").AsString(), "k04999");

        // Appended without a search, every key twice, then put in order:
        // the last of each repeated key stays, where it was made.
        Value appended;
        std::vector<const Value*> last;
        for (int round = 0; round < 2; ++round) {
            for (const std::string& key : *order) {
                Value& member = appended.AppendMember(key);
                member = Value(key + (round == 0 ? " first" : " last"));
                if (round == 1) last.push_back(&member);
            }
        }
        appended.OrderMembers();
        ASSERT_EQ(appended.KeyCount(), static_cast<uint32_t>(kWidth));
        EXPECT_EQ(Keys(appended), sorted);
        for (size_t i = 0; i < order->size(); ++i) {
            ASSERT_EQ(&appended.Get((*order)[i]), last[i]) << (*order)[i];
            ASSERT_EQ(last[i]->AsString(), (*order)[i] + " last");
        }
        appended.Member("a") = Value(true);  // an ordered part takes new keys again
        appended.Member("k99999") = Value(true);
        EXPECT_EQ(appended.KeyCount(), static_cast<uint32_t>(kWidth + 2));
        EXPECT_EQ(Keys(appended).front(), "a");
        EXPECT_EQ(Keys(appended).back(), "k99999");
    }
}

TEST(ValueContainers, KeyedReferencesSurviveGrowth) {
    Value value;
    Value& first = value.Member("m");
    first = Value("stay");
    for (int i = 0; i < 1000; ++i) value.Member("k" + std::to_string(i)) = Value(int32_t{i});
    EXPECT_EQ(&value.Member("m"), &first);
    EXPECT_EQ(first.AsString(), "stay");
}

TEST(ValueContainers, ReadAccessorsOnNonArrays) {
    struct Case {
        const char* name;
        Value value;
    };
    Case cases[] = {{"null", Value()}, {"boolean", Value(true)}, {"integer", Value(int32_t{7})},
                    {"number", Value(1.5)}, {"string", Value("s")}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ValueKind kind = c.value.Kind();
        const std::string text = c.value.AsString();
        EXPECT_EQ(&c.value.At(5), &Value::Missing);
        EXPECT_EQ(&c.value.Get("k"), &Value::Missing);
        EXPECT_EQ(c.value.Kind(), kind);
        EXPECT_EQ(c.value.AsString(), text);
        EXPECT_EQ(c.value.Size(), 0);
        EXPECT_EQ(c.value.KeyCount(), 0u);
    }
    EXPECT_TRUE(Value::Missing.IsNull());
}

TEST(ValueContainers, ReadAccessorsOnArraysCreateMembers) {
    Value array;
    array.MakeArray();
    EXPECT_TRUE(array.At(5).IsNull());
    EXPECT_EQ(array.Size(), 6);
    EXPECT_TRUE(array.Get("absent").IsNull());
    EXPECT_EQ(array.KeyCount(), 1u);
}

// Find looks a member up and changes nothing: not the kind, not the
// members, on no kind of Value, for a key that is there or not.
TEST(ValueContainers, FindAddsNothing) {
    Value object;
    object.Member("b") = Value("bee");
    object.Member("d") = Value(int32_t{4});
    object.Member(std::string_view("d\0", 2)) = Value(true);
    Value elementsOnly;
    elementsOnly.Element(2) = Value(1.5);
    // Wide and built out of order: several runs, split on the way.
    Value wide;
    for (int i = 1999; i >= 0; i -= 2) wide.Member("k" + std::to_string(10000 + i)) = Value(int32_t{i});
    for (int i = 0; i < 2000; i += 2) wide.Member("k" + std::to_string(10000 + i)) = Value(int32_t{i});
    Value scalars[] = {Value(), Value(true), Value(int32_t{7}), Value(2.5), Value("text")};

    const struct {
        const char* name;
        const Value* value;
        std::string key;
        const char* found;  // the member's text, or null when absent
    } cases[] = {
        {"null", &scalars[0], "b", nullptr},
        {"boolean", &scalars[1], "b", nullptr},
        {"integer", &scalars[2], "b", nullptr},
        {"number", &scalars[3], "b", nullptr},
        {"string", &scalars[4], "b", nullptr},
        {"elements, no keys", &elementsOnly, "b", nullptr},
        {"before every key", &object, "a", nullptr},
        {"between keys", &object, "c", nullptr},
        {"after every key", &object, "e", nullptr},
        {"empty key", &object, "", nullptr},
        {"extension of a key", &object, std::string("d\0x", 3), nullptr},
        {"present", &object, "b", "bee"},
        {"present, last", &object, "d", "4"},
        {"present, zero byte", &object, std::string("d\0", 2), "true"},
        {"wide, first run", &wide, "k10000", "0"},
        {"wide, inner run", &wide, "k10999", "999"},
        {"wide, last", &wide, "k11999", "1999"},
        {"wide, between runs' keys", &wide, "k10999x", nullptr},
        {"wide, after every key", &wide, "k2", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ValueKind kind = c.value->Kind();
        const int32_t size = c.value->Size();
        const uint32_t keys = c.value->KeyCount();
        const Value* found = c.value->Find(c.key);
        if (c.found == nullptr) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->AsString(), c.found);
        }
        EXPECT_EQ(c.value->Kind(), kind);
        EXPECT_EQ(c.value->Size(), size);
        EXPECT_EQ(c.value->KeyCount(), keys);
    }
    EXPECT_EQ(Keys(object), (std::vector<std::string>{"b", "d", std::string("d\0", 2)}));
}

// Through the non-const Find a member moves out, with its key left in place.
TEST(ValueContainers, FindLetsAMemberMoveOut) {
    Value object;
    Value& body = object.Member("body");
    body.Element(0) = Value("kept whole");
    Value* found = object.Find("body");
    ASSERT_EQ(found, &body);
    const Value taken = std::move(*found);
    EXPECT_EQ(taken.Size(), 1);
    EXPECT_EQ(Value(taken).At(0).AsString(), "kept whole");
    EXPECT_TRUE(body.IsNull());
    EXPECT_EQ(object.KeyCount(), 1u);
    EXPECT_EQ(object.Find("head"), nullptr);
}

// An Array gets its keyed part with its first key: until then there are no
// members to walk; after, each part keeps what it holds while the other grows.
TEST(ValueContainers, BothPartsAtOnceAndCopied) {
    Value value;
    value.Element(1) = Value(int32_t{2});
    const Value& elementsOnly = value;
    EXPECT_EQ(elementsOnly.MembersBegin(), elementsOnly.MembersEnd());
    EXPECT_EQ(value.MembersBegin(), value.MembersEnd());
    size_t visited = 0;
    value.ForEachMember([&](const Value::KeyedPart::Member&) { ++visited; });
    EXPECT_EQ(visited, 0u);

    Value& a = value.Member("a");
    a = Value("x");
    value.Member("b");
    for (uint32_t i = 2; i < 100; ++i) value.Element(i) = Value(static_cast<int32_t>(i));
    EXPECT_EQ(&value.Member("a"), &a);
    EXPECT_EQ(value.At(1).AsInteger(), 2);
    value.ForEachMember([&](const Value::KeyedPart::Member&) { ++visited; });
    EXPECT_EQ(visited, 2u);
    const Value copy(value);
    EXPECT_EQ(copy.Size(), 100);
    EXPECT_EQ(copy.KeyCount(), 2u);
    EXPECT_EQ(Keys(copy), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Value(copy).Get("a").AsString(), "x");

    // Room for no members makes an Array, still without keys.
    Value reserved;
    reserved.ReserveMembers(0);
    EXPECT_TRUE(reserved.IsArray());
    EXPECT_EQ(reserved.KeyCount(), 0u);
    EXPECT_EQ(reserved.MembersBegin(), reserved.MembersEnd());
}

TEST(ValueContainers, MakeArrayKeepsAnArray) {
    Value value;
    value.Element(0) = Value(int32_t{1});
    value.Member("k");
    value.MakeArray().emplace_back(int32_t{2});
    EXPECT_EQ(value.Size(), 2);
    EXPECT_EQ(value.KeyCount(), 1u);
}

// Elements appended from the part itself, also when the append makes the
// part grow (at the second and the third here).
TEST(ValueContainers, AppendingAnOwnElementWhileGrowing) {
    const std::string text(40, 't');
    Value list;
    Value::IndexedPart& elements = list.MakeArray();
    elements.push_back(Value(text));
    elements.push_back(elements[0]);             // a copy
    elements.push_back(std::move(elements[1]));  // moved out of itself
    elements.emplace_back(elements[0]);
    ASSERT_EQ(list.Size(), 4);
    EXPECT_EQ(list.At(0).Text(), text);
    EXPECT_TRUE(list.At(1).IsNull());
    EXPECT_EQ(list.At(2).Text(), text);
    EXPECT_EQ(list.At(3).Text(), text);
}

TEST(ValueContainers, PositionsBeyondTheLargestCountThrowAndChangeNothing) {
    for (const uint32_t position : {0xFFFFFFFFu, 0xFFFFFFFEu, Value::kMaxElements}) {
        SCOPED_TRACE(position);
        Value text("unchanged");
        EXPECT_THROW(text.Element(position), std::length_error);
        EXPECT_EQ(text.Kind(), ValueKind::String);
        EXPECT_EQ(text.AsString(), "unchanged");

        Value array;
        array.Element(2) = Value(int32_t{3});
        EXPECT_THROW(array.Element(position), std::length_error);
        EXPECT_THROW(array.At(position), std::length_error);
        EXPECT_EQ(array.Size(), 3);
        EXPECT_EQ(array.At(2).AsInteger(), 3);

        // A read of a non-Array stays a plain miss.
        Value integer(int32_t{1});
        EXPECT_EQ(&integer.At(position), &Value::Missing);
    }
}

}  // namespace
