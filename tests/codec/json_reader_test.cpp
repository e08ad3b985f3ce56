#include <gtest/gtest.h>

#include <locale.h>

#include <cstdio>

#include <string>

#include "decode_arena.h"
#include "value_documents.h"
#include "value_notation.h"

namespace {

std::string ReadJson(const std::string& text) {
    Value value;
    FromString(value, text, DocumentFormat::Json);
    return Notation(value);
}

TEST(JsonReader, TextsReadAsValues) {
    struct Case {
        std::string json;
        const char* value;
    };
    const Case cases[] = {
        // Failures and empty containers are Null.
        {"", "null"},
        {"null", "null"},
        {" \n\t ", "null"},
        {"{", "null"},
        {"{\"a\": 1", "null"},
        {"{}", "null"},
        {"[]", "null"},
        {"{\"a\": {}}", "{a: null}"},
        {"[[], 1]", "[null, 1]"},
        {"{\"a\": {\"b\": []}}", "{a: {b: null}}"},
        {"{\"a\": null}", "{a: null}"},
        // Scalars.
        {"1", "1"},
        {"-0", "0"},
        {"1.0", "1.0"},
        {"2.5e3", "2500.0"},
        {"true", "true"},
        {"false", "false"},
        {"\"text\"", "'text'"},
        {"[1, null, \"x\"]", "[1, null, 'x']"},
        // Integers near and beyond 32 bits: wide ones keep their value as Numbers.
        {"2147483647", "2147483647"},
        {"-2147483648", "-2147483648"},
        {"2147483648", "2147483648.0"},
        {"-2147483649", "-2147483649.0"},
        {"1766400000000", "1766400000000.0"},
        {"9223372036854775807", "9.2233720368547758e+18"},
        {"18446744073709551615", "1.8446744073709552e+19"},
        // Members in key order, the last of duplicate names, trailing text ignored.
        {"{\"b\": 1, \"a\": {\"y\": 2, \"x\": [true]}}", "{a: {x: [true], y: 2}, b: 1}"},
        {"{\"a\": 1, \"a\": 2}", "{a: 2}"},
        // Names sharing their first bytes, and more members than the reader
        // sorts in place, in reverse order.
        {"{\"ab\": 1, \"b\": 2, \"a\": 3, \"aa\": 4, \"\u00e9\": 5, \"A\": 6}",
         "{A: 6, a: 3, aa: 4, ab: 1, b: 2, \\xC3\\xA9: 5}"},
        {"{\"s\":19,\"r\":18,\"q\":17,\"p\":16,\"o\":15,\"n\":14,\"m\":13,\"l\":12,\"k\":11,\"j\":10,"
         "\"i\":9,\"h\":8,\"g\":7,\"f\":6,\"e\":5,\"d\":4,\"c\":3,\"b\":2,\"a\":1,\"a\":0}",
         "{a: 0, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8, i: 9, j: 10, k: 11, l: 12, m: 13, n: 14, o: 15, p: 16, "
         "q: 17, r: 18, s: 19}"},
        {"{\"a\": 1} trailing", "{a: 1}"},
        {"{\"a\": 1}{\"b\": 2}", "{a: 1}"},
        {"[1] ]", "[1]"},
        // Escapes are resolved; a NUL escape cuts the string and the name.
        {"\"a\\u0000b\"", "'a'"},
        {"{\"k\\u0000x\": 1}", "{k: 1}"},
        {"\"\\u00e9\\n\"", "'\\xC3\\xA9\\x0A'"},
        // A NUL byte inside the text ends the document.
        {std::string("{\"a\": 1}\0garbage", 16), "{a: 1}"},
        {std::string("[1,\0 2]", 7), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ReadJson(c.json), c.value);
    }
}

// An object wider than the reader sorts in place and than one run of the
// keyed part, its names in reverse order: on the heap and in a decode's
// arena (as the dispatch decodes), every member lands in key order.
TEST(JsonReader, WideObjectsInAnyArena) {
    constexpr int kWidth = 2000;
    std::string text = "{";
    for (int i = kWidth - 1; i >= 0; --i) {
        char member[32];
        std::snprintf(member, sizeof member, "\"k%04d\": %d%s", i, i, i > 0 ? ", " : "}");
        text += member;
    }
    for (const bool inArena : {false, true}) {
        SCOPED_TRACE(inArena ? "arena" : "heap");
        DecodeArena* arena = inArena ? DecodeArena::Create(text.size() * 4) : nullptr;
        Value value;
        {
            ScopedDecodeArena scope(arena);
            FromString(value, text, DocumentFormat::Json);
        }
        if (arena != nullptr) arena->Release();
        ASSERT_EQ(value.KeyCount(), static_cast<uint32_t>(kWidth));
        int expected = 0;
        value.ForEachMember([&](const Value::KeyedPart::Member& member) {
            char key[16];
            std::snprintf(key, sizeof key, "k%04d", expected);
            EXPECT_EQ(std::string_view(member.first), key);
            EXPECT_EQ(member.second.AsInteger(), expected);
            ++expected;
        });
        EXPECT_EQ(expected, kWidth);
        EXPECT_EQ(value.Get("k1234").AsInteger(), 1234);
    }
}

// A decode switches the thread to the "C" locale for the parse only: the
// thread's own locale is in place again afterwards, and numbers read the
// same under it.
#if defined(LC_ALL_MASK)
TEST(JsonReader, ParsesInTheCLocaleAndPutsTheThreadsLocaleBack) {
    const locale_t own = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t{});
    if (own == locale_t{}) GTEST_SKIP() << "no C.UTF-8 locale here";
    const locale_t before = uselocale(own);
    const std::string read = ReadJson("{\"price\": 101.25, \"qty\": -7, \"e\": 2.5e3, \"name\": \"\u00e9\"}");
    const locale_t during = uselocale(before);
    freelocale(own);
    EXPECT_EQ(during, own);
    EXPECT_EQ(read, "{e: 2500.0, name: '\\xC3\\xA9', price: 101.25, qty: -7}");
}
#endif

TEST(JsonReader, NestingLimitOfTheDefaultTokener) {
    auto nested = [](int depth) {
        return std::string(depth, '[') + "1" + std::string(depth, ']');
    };
    EXPECT_EQ(ReadJson(nested(31)).substr(0, 4), "[[[[");
    EXPECT_EQ(ReadJson(nested(33)), "null");
    EXPECT_EQ(ReadJson(nested(100000)), "null");
}

TEST(JsonReader, BufferLengths) {
    const std::string text = "{\"a\": [1, 2]}";
    struct Case {
        int32_t length;
        const char* value;
    };
    const Case cases[] = {
        {static_cast<int32_t>(text.size()), "{a: [1, 2]}"},
        {-1, "{a: [1, 2]}"},
        {static_cast<int32_t>(text.size()) - 1, "null"},
        {5, "null"},
        {0, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Value value("previous");
        FromBuffer(value, text.c_str(), c.length, DocumentFormat::Json);
        EXPECT_EQ(Notation(value), c.value);
    }
    // A buffer need not be NUL-terminated: only length bytes are read.
    const char unterminated[] = {'[', '7', ']', 'x'};
    Value value;
    FromBuffer(value, unterminated, 3, DocumentFormat::Json);
    EXPECT_EQ(Notation(value), "[7]");
    FromBuffer(value, nullptr, 4, DocumentFormat::Json);
    EXPECT_TRUE(value.IsNull());
}

TEST(JsonReader, EachDecodeIsIndependentOfTheOnesBefore) {
    // Earlier texts cut off inside escapes, or otherwise left unfinished,
    // must not change how a later text reads: each later text reads as it
    // does after a clean document.
    const char* earlier[] = {
        "\"\\ud800\\u00", "\"\\ud83d\\u", "\"\\ud83d", "\"\\ud83d\\", "\"\\u12", "[\"\\ud800\\udc", "{\"a\": \"x",
        "\"\\ud83d\\u0041\"", "not json", "[1, [2, [3",
    };
    const char* later[] = {"\"\\u0041BC\"", "\"\\ude00\"", "\"\\udc00x\"", "{\"k\": \"\\u00e9\"}", "[\"\\ude00\", 1]"};
    for (const char* second : later) {
        ReadJson("{}");
        const std::string clean = ReadJson(second);
        for (const char* first : earlier) {
            SCOPED_TRACE(std::string(first) + " then " + second);
            ReadJson(first);
            EXPECT_EQ(ReadJson(second), clean);
        }
    }
    EXPECT_EQ(ReadJson("\"\\u0041BC\""), "'ABC'");
}

}  // namespace
