/*
 * Checks the conversion from double to narrower or differently ranged types, whose result compares
 * equal to the value or tests false when there is none. The integer cases probe both sides of each
 * limit, and the float cases probe magnitude.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "checked_convert.h"

using korvel::checkedConvert;

// The edges of every integer width: the ends themselves convert, one whole
// step beyond does not, fractions truncate toward zero.
TEST(CheckedConvert, IntegerRangesIncludeBothEnds) {
    // Powers of two are exact as doubles, while the largest 64-bit integers are not, so the upper
    // limit is tested as the first value that must fail.
    const double two63 = std::ldexp(1.0, 63), two64 = std::ldexp(1.0, 64), two31 = std::ldexp(1.0, 31);

    EXPECT_EQ(checkedConvert<std::int64_t>(-two63), std::numeric_limits<std::int64_t>::lowest());
    EXPECT_FALSE(checkedConvert<std::int64_t>(two63));
    // The nearest double below 2^63 is 2^63 - 1024, the largest one that fits.
    EXPECT_EQ(checkedConvert<std::int64_t>(std::nextafter(two63, 0.0)), std::int64_t(std::nextafter(two63, 0.0)));
    EXPECT_FALSE(checkedConvert<std::int64_t>(std::nextafter(-two63, -INFINITY)));

    EXPECT_EQ(checkedConvert<std::uint64_t>(std::nextafter(two64, 0.0)), std::uint64_t(std::nextafter(two64, 0.0)));
    EXPECT_FALSE(checkedConvert<std::uint64_t>(two64));
    EXPECT_EQ(checkedConvert<std::uint64_t>(-0.5), 0u);
    EXPECT_FALSE(checkedConvert<std::uint64_t>(-1.0));

    EXPECT_EQ(checkedConvert<int>(-two31), std::numeric_limits<int>::lowest());
    // Truncation comes before the range matters: -2147483648.5 becomes -2147483648, which still
    // fits.
    EXPECT_EQ(checkedConvert<int>(-two31 - 0.5), std::numeric_limits<int>::lowest());
    EXPECT_FALSE(checkedConvert<int>(-two31 - 1.0));
    EXPECT_EQ(checkedConvert<int>(two31 - 0.5), std::numeric_limits<int>::max());
    EXPECT_FALSE(checkedConvert<int>(two31));

    EXPECT_EQ(checkedConvert<std::uint16_t>(65535.9), 65535);
    EXPECT_FALSE(checkedConvert<std::uint16_t>(65536.0));
    EXPECT_EQ(checkedConvert<std::int8_t>(-128.7), -128);
    EXPECT_FALSE(checkedConvert<std::int8_t>(-129.0));

    for (double bad : {NAN, INFINITY, -INFINITY}) {
        EXPECT_FALSE(checkedConvert<std::int64_t>(bad));
        EXPECT_FALSE(checkedConvert<std::uint32_t>(bad));
    }
}

TEST(CheckedConvert, FloatsTakeFiniteMagnitudes) {
    EXPECT_EQ(checkedConvert<float>(1.5), 1.5f);
    // The largest finite float is about 3.4e38, so 1e39 has no finite float value.
    EXPECT_FALSE(checkedConvert<float>(1e39));
    EXPECT_FALSE(checkedConvert<float>(-1e39));
}
