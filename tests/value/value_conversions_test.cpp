/*
 * Checks how Value converts between text, doubles and 32-bit integers, and when the fallback
 * accessors give their fallback. The tables put each case through the related accessors, so these
 * must agree on one input. INT32_MIN recurs as the integer for NaN and for numbers that do not
 * fit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "value.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ValueConversions, TextToNumber) {
    struct Case {
        std::string text;
        double number;
        int32_t integer;
        bool numeric;
    };
    // White space around a number is accepted, but other trailing text makes the whole string
    // non-numeric: "42abc" gives 0, not 42. The integer is the double cut toward zero, so "3.99"
    // gives 3, while "3000000000" exceeds INT32_MAX and gives INT32_MIN. The last text has six
    // bytes, and parsing ends at the zero byte after "12".
    const Case cases[] = {
        {" 42 ", 42.0, 42, true},
        {"3.99", 3.99, 3, true},
        {"-3.99", -3.99, -3, true},
        {"1e3", 1000.0, 1000, true},
        {"+7", 7.0, 7, true},
        {".5", 0.5, 0, true},
        {"0x1A", 26.0, 26, true},
        {"0X1a\t\n", 26.0, 26, true},
        {"3000000000", 3000000000.0, INT32_MIN, true},
        {"1e400", kInf, INT32_MIN, true},
        {"inf", kInf, INT32_MIN, true},
        {"-2147483648", -2147483648.0, INT32_MIN, true},
        {"2147483647.9", 2147483647.9, INT32_MAX, true},
        {"42abc", 0.0, 0, false},
        {"12x", 0.0, 0, false},
        {"0x", 0.0, 0, false},
        {"1,5", 0.0, 0, false},
        {"1 2", 0.0, 0, false},
        {"true", 0.0, 0, false},
        {"", 0.0, 0, false},
        {" \t\n\v\f\r", 0.0, 0, false},
        {std::string("12\0abc", 6), 12.0, 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        const Value value(c.text);
        EXPECT_EQ(value.AsNumber(), c.number);
        EXPECT_EQ(value.AsInteger(), c.integer);
        EXPECT_EQ(value.IsNumeric(), c.numeric);
        double parsed = 0.0;
        EXPECT_EQ(value.ParseNumber(parsed), c.numeric);
    }
    // NaN stays out of the table because it compares unequal to itself, so EXPECT_EQ would fail.
    EXPECT_TRUE(std::isnan(Value("nan").AsNumber()));
    EXPECT_EQ(Value("nan").AsInteger(), INT32_MIN);
}

TEST(ValueConversions, NumberToText) {
    struct Case {
        Value value;
        const char* text;
    };
    // Doubles keep 14 significant digits without trailing zeros: 0.1 + 0.2 becomes 0.3, and
    // 9007199254740992 rounds to 9.0071992547410e+15, whose last zero is dropped. Exponents appear
    // from 1e14 upward and below 0.0001.
    const Case cases[] = {
        {Value(int32_t{0}), "0"},
        {Value(int32_t{2147483647}), "2147483647"},
        {Value(int32_t{INT32_MIN}), "-2147483648"},
        {Value(100.0), "100"},
        {Value(1.5), "1.5"},
        {Value(0.1 + 0.2), "0.3"},
        {Value(1.0 / 3.0), "0.33333333333333"},
        {Value(M_PI), "3.1415926535898"},
        {Value(12345678901234.0), "12345678901234"},
        {Value(1e14), "1e+14"},
        {Value(0.0001), "0.0001"},
        {Value(0.00001), "1e-05"},
        {Value(-0.0), "-0"},
        {Value(9007199254740992.0), "9.007199254741e+15"},
        {Value(2.5e-07), "2.5e-07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value.AsString(), c.text);
        std::string formatted;
        EXPECT_TRUE(c.value.FormatNumber(formatted));
        EXPECT_EQ(formatted, c.text);
    }
}

TEST(ValueConversions, NumberToInteger) {
    struct Case {
        double number;
        int32_t integer;
    };
    // The fraction goes before the range counts: -2147483648.9 becomes INT32_MIN by plain
    // truncation, whereas 2147483648.0 is one too large.
    const Case cases[] = {
        {2147483647.9, 2147483647}, {2147483648.0, INT32_MIN}, {-2147483648.9, INT32_MIN},
        {-2147483649.0, INT32_MIN}, {-2.5, -2}, {2.5, 2}, {-0.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), INT32_MIN}, {kInf, INT32_MIN}, {-kInf, INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(Value(c.number).AsInteger(), c.integer);
    }
}

TEST(ValueConversions, FallbacksAndOtherKinds) {
    Value array;
    array.Member("k") = Value(int32_t{1});
    EXPECT_EQ(Value().StringOr("fb"), "fb");
    EXPECT_EQ(array.StringOr("fb"), "fb");
    EXPECT_EQ(Value(true).StringOr("fb"), "true");
    // A boolean has a text form for StringOr but does not count as a number here, so the fallback
    // wins.
    EXPECT_EQ(Value(true).IntegerOr(9), 9);
    EXPECT_EQ(Value("x").IntegerOr(9), 9);
    EXPECT_EQ(array.NumberOr(1.5), 1.5);
    EXPECT_EQ(Value("x").NumberOr(1.5), 1.5);
    EXPECT_EQ(Value(int32_t{-7}).AsNumber(), -7.0);
    EXPECT_EQ(Value(0.1).AsFloat(), 0.1f);
    // 1e300 is beyond the range of float and becomes infinity, not the largest float.
    EXPECT_TRUE(std::isinf(Value(1e300).AsFloat()));
}

}  // namespace
