/*
 * Tests the converters that turn parameter text into values. Integers are read as decimal text
 * with leading space and sign, stop at the first non-digit, and are clamped to each target type's
 * range. Floats give 0 for unreadable or non-finite text. Comma pairs leave their outputs
 * untouched when they fail. Hour and minute are two-character fields, and a key's value is the
 * text after its first equals sign.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "config/ParamValue.h"

namespace {

TEST(ParamValue, IntegersFollowTheLibraryButClamp) {
    struct Case {
        const char* text;
        int64_t i64;
        uint32_t u32;
        int32_t i32;
    };
    constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
    constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
    constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
    // Worked clamps: "4000000000" fits uint32 but is above 2147483647, so the int32 form gives
    // kI32Max; "-5" gives 0 as uint32; "12.9" stops at the dot and gives 12; "- 5" has a space
    // after the sign and reads as 0.
    const Case cases[] = {
        {"42", 42, 42, 42},
        {"  \t+7\n", 7, 7, 7},
        {"128 profiles", 128, 128, 128},
        {"12.9", 12, 12, 12},
        {"abc", 0, 0, 0},
        {"", 0, 0, 0},
        {"- 5", 0, 0, 0},
        {"-5", -5, 0, -5},
        {"4000000000", 4000000000, 4000000000u, kI32Max},
        {"99999999999", 99999999999, kU32Max, kI32Max},
        {"-99999999999", -99999999999, 0, kI32Min},
        {"123456789012345678901234567890", std::numeric_limits<int64_t>::max(), kU32Max, kI32Max},
        {"-123456789012345678901234567890", std::numeric_limits<int64_t>::min(), 0, kI32Min},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParamToInt64(c.text), c.i64);
        EXPECT_EQ(ParamToU32(c.text), c.u32);
        EXPECT_EQ(ParamToI32(c.text), c.i32);
    }
}

TEST(ParamValue, FloatsAreDecimalAndFinite) {
    struct Case {
        const char* text;
        float value;
    };
    // " -1.5e2km" reads the exponent and ignores the trailing "km", giving -150. "1e999" overflows
    // float just as "inf" and "nan" are non-finite, and all three give 0.
    const Case cases[] = {
        {"0.15", 0.15f}, {" -1.5e2km", -150.0f}, {".5", 0.5f},    {"8", 8.0f},      {"x1", 0.0f},
        {"inf", 0.0f},   {"nan", 0.0f},          {"1e999", 0.0f}, {"-1e999", 0.0f}, {"", 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FLOAT_EQ(ParamToFloat(c.text), c.value);
    }
}

TEST(ParamValue, PairsNeedTwoNumbersAroundAComma) {
    uint32_t a = 99;
    uint32_t b = 99;
    EXPECT_TRUE(ParamToUIntPair("0,1", a, b));
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    EXPECT_TRUE(ParamToUIntPair(" 3, 4 trailing", a, b));
    EXPECT_EQ(a, 3u);
    EXPECT_EQ(b, 4u);
    // Unlike ParamToU32, which gives 0 for "-5", a pair member "-1" comes out as 4294967295, the
    // same value an oversized member clamps to.
    EXPECT_TRUE(ParamToUIntPair("-1,99999999999", a, b));
    EXPECT_EQ(a, 4294967295u);
    EXPECT_EQ(b, 4294967295u);

    a = b = 7;
    // Every one of these fails and leaves both outputs at 7: a space before the comma ("1 ,2"), a
    // missing number on either side, a non-digit first member, or a separator other than a comma.
    for (const char* bad : {"", "1", "1,", "1 ,2", "x,2", "1;2", ",2"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParamToUIntPair(bad, a, b));
        EXPECT_EQ(a, 7u);
        EXPECT_EQ(b, 7u);
    }
}

TEST(ParamValue, HourMinuteReadsTwoCharactersEach) {
    struct Case {
        const char* text;
        int read;
        int hour;
        int minute;
    };
    // The return value counts the fields read. In "123:45" the hour is "12" and the third
    // character is not a colon, so the minute stays -1 and the count is 1. In "06:3x" the minute
    // field "3x" reads as 3. Signs are allowed, so "-1:-2" gives -1 and -2.
    const Case cases[] = {
        {"08:30", 2, 8, 30}, {" 7: 5", 2, 7, 5},   {"123:45", 1, 12, -1}, {"23", 1, 23, -1},
        {"ab", 0, -1, -1},   {"-1:-2", 2, -1, -2}, {"06:3x", 2, 6, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int hour = -1;
        int minute = -1;
        EXPECT_EQ(ParamToHourMinute(c.text, hour, minute), c.read);
        EXPECT_EQ(hour, c.hour);
        EXPECT_EQ(minute, c.minute);
    }
}

TEST(ParamValue, ValueIsTheTextAfterTheFirstEquals) {
    // Only the first '=' splits the key from the value; text with no '=' yields an empty value,
    // not null.
    EXPECT_STREQ(ParamValueOf("KEY=a=b"), "a=b");
    EXPECT_STREQ(ParamValueOf("KEY="), "");
    EXPECT_STREQ(ParamValueOf("NOEQUALS"), "");
}

}  // namespace
