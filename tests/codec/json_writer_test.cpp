/*
 * Pins the exact JSON text, spacing and member order included, that ToString gives for scalars,
 * for positional, keyed and mixed containers, and for a text read and written back. Empty text has
 * two meanings here: a top-level Null, or nesting beyond the limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "value_documents.h"

namespace {

std::string WriteJson(const Value& value) { return ToString(value, DocumentFormat::Json); }

TEST(JsonWriter, Scalars) {
    struct Case {
        Value value;
        const char* json;
    };
    // 3.0000001 truncates to 3 with 1e-07 left over, so it prints as 3; 2.9999999 truncates to 2
    // with almost 1 left over, so it stays a double. 1e10 is whole but too wide for 32 bits and
    // keeps its ".0", while -2147483648.0 just fits.
    const Case cases[] = {
        {Value(), ""},
        {Value(int32_t{5}), "5"},
        {Value(true), "true"},
        {Value("a\"b/c"), "\"a\\\"b\\/c\""},
        {Value(std::string("cut\0here", 8)), "\"cut\""},
        // The integral test: within 1e-06 of the truncation, on the side away from
        // zero. Doubles are printed the way json-c prints them ("%.17g").
        {Value(3.0), "3"},
        {Value(3.0000001), "3"},
        {Value(-3.0000001), "-3"},
        {Value(0.0000001), "0"},
        {Value(-0.0), "0"},
        {Value(2.9999999), "2.9999999000000002"},
        {Value(-2.9999999), "-2.9999999000000002"},
        {Value(0.5), "0.5"},
        {Value(1e10), "10000000000.0"},
        {Value(-2147483648.0), "-2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(WriteJson(c.value), c.json);
    }
    // -2147483648 is what an x86 conversion to a 32-bit integer yields for NaN and infinity, so
    // that text would mean they had passed as integral.
    EXPECT_NE(WriteJson(Value(std::numeric_limits<double>::quiet_NaN())), "-2147483648");
    EXPECT_NE(WriteJson(Value(std::numeric_limits<double>::infinity())), "-2147483648");
}

TEST(JsonWriter, Arrays) {
    Value empty;
    empty.MakeArray();
    EXPECT_EQ(WriteJson(empty), "{ }");

    Value list;
    list.Element(0) = Value(int32_t{1});
    // Asking for element 1 is enough to create it as Null, which inside a container is written as
    // null.
    list.Element(1);
    EXPECT_EQ(WriteJson(list), "[ 1, null ]");

    Value keyed;
    keyed.Member("b") = Value(int32_t{1});
    keyed.Member("a") = Value(int32_t{2});
    EXPECT_EQ(WriteJson(keyed), "{ \"a\": 2, \"b\": 1 }");

    // Keyed members first, then positions under their decimal names.
    Value mixed;
    mixed.Element(1);
    mixed.Element(0) = Value(true);
    mixed.Member("x") = Value(int32_t{1});
    EXPECT_EQ(WriteJson(mixed), "{ \"x\": 1, \"0\": true, \"1\": null }");

    // A position replaces a keyed member of the same name.
    Value clash;
    clash.Member("0") = Value("keyed");
    clash.Element(0) = Value(int32_t{5});
    EXPECT_EQ(WriteJson(clash), "{ \"0\": 5 }");

    Value nested;
    nested.Member("a").Element(0).Member("b") = Value(1.5);
    nested.Member("z").MakeArray();
    EXPECT_EQ(WriteJson(nested), "{ \"a\": [ { \"b\": 1.5 } ], \"z\": { } }");
}

// levels nested Arrays, through element 0 or member "k", the innermost
// holding 1. Built without recursion.
Value Nested(int levels, bool keyed) {
    Value top;
    Value* at = &top;
    // Each step creates the child and moves the pointer into it, so depth costs no stack here.
    for (int i = 0; i < levels; ++i) at = keyed ? &at->Member("k") : &at->Element(0);
    *at = Value(int32_t{1});
    return top;
}

TEST(JsonWriter, NestingDeeperThan256LevelsGivesEmptyText) {
    std::string expected = "1";
    for (int i = 0; i < 256; ++i) expected = "[ " + expected + " ]";
    EXPECT_EQ(WriteJson(Nested(256, false)), expected);
    EXPECT_EQ(WriteJson(Nested(257, false)), "");
    EXPECT_EQ(WriteJson(Nested(257, true)), "");
    EXPECT_EQ(WriteJson(Nested(100000, false)), "");
    EXPECT_EQ(WriteJson(Nested(100000, true)), "");
    // One deep branch beside shallow ones is enough.
    Value wide;
    wide.Member("a") = Value(int32_t{1});
    // The outer object is a level too: 1 + 256 is one too many, 1 + 255 just fits.
    wide.Member("b") = Nested(256, false);
    EXPECT_EQ(WriteJson(wide), "");
    wide.Member("b") = Nested(255, true);
    EXPECT_NE(WriteJson(wide), "");
}

TEST(JsonWriter, ReadBackDiffersWhereTheMappingsDiffer) {
    Value value;
    // The empty object reads as Null, hence null on the way back. The name "0" stays a keyed
    // member and sorts before "e"; a position would come last.
    FromString(value, "{\"n\": 1.0, \"e\": {}, \"0\": \"x\"}", DocumentFormat::Json);
    EXPECT_EQ(WriteJson(value), "{ \"0\": \"x\", \"e\": null, \"n\": 1 }");
}

}  // namespace
