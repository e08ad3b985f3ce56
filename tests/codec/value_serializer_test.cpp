/*
 * Decoding into a Value that already holds something must leave nothing of the old content behind,
 * whether the format is unknown, the text is malformed or the decoding succeeds.
 */
#include <gtest/gtest.h>

#include "value_documents.h"
#include "value_notation.h"

namespace {

TEST(ValueSerializer, UnknownFormatsGiveNullAndEmptyText) {
    for (const int32_t id : {2, -1, 100}) {
        SCOPED_TRACE(id);
        const auto format = static_cast<DocumentFormat>(id);
        Value value("held");
        FromString(value, "{\"a\": 1}", format);
        EXPECT_TRUE(value.IsNull());
        // Non-null again, so that the null below is the work of FromBuffer and not left from
        // FromString.
        value = Value(int32_t{3});
        FromBuffer(value, "{\"a\": 1}", 8, format);
        EXPECT_TRUE(value.IsNull());
        Value keyed;
        keyed.Member("a") = Value(int32_t{1});
        EXPECT_EQ(ToString(keyed, format), "");
    }
}

TEST(ValueSerializer, DecodingReplacesWhateverTheValueHeld) {
    Value value("old text");
    FromString(value, "{\"a\": 1}", DocumentFormat::Json);
    EXPECT_EQ(Notation(value), "{a: 1}");
    FromString(value, "not json", DocumentFormat::Json);
    EXPECT_TRUE(value.IsNull());
}

}  // namespace
