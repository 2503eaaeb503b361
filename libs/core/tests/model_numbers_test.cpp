/*
 * Pins down the edge behaviour of the number conversions and of the clip range test. Casts to
 * integers drop the fraction, clamp at the type's limits and turn NaN into 0, while narrowing to
 * float follows normal rounding. A clip covers its start frame but not its end frame, even where
 * the sum would overflow.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "ov/core/model/clip.hpp"
#include "ov/core/model/numbers.hpp"

using namespace ov_core::model;

TEST(Numbers, SaturatingCastTruncatesAndSaturates) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(saturating_cast<int64_t>(2.9), 2);
  EXPECT_EQ(saturating_cast<int64_t>(-2.9), -2);
  EXPECT_EQ(saturating_cast<int64_t>(kNan), 0);
  EXPECT_EQ(saturating_cast<int64_t>(9223372036854775807.0), INT64_MAX);  // 2^63
  // This is 2^63 - 1024, the largest double below 2^63, so it must pass unclamped.
  EXPECT_EQ(saturating_cast<int64_t>(9223372036854774784.0), 9223372036854774784);
  EXPECT_EQ(saturating_cast<int64_t>(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(saturating_cast<int64_t>(-kInf), INT64_MIN);
  EXPECT_EQ(saturating_cast<uint64_t>(-0.5), 0u);
  EXPECT_EQ(saturating_cast<uint64_t>(-kInf), 0u);
  EXPECT_EQ(saturating_cast<uint64_t>(kNan), 0u);
  EXPECT_EQ(saturating_cast<uint64_t>(18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(saturating_cast<uint64_t>(18446744073709549568.0), 18446744073709549568u);
  EXPECT_EQ(saturating_cast<int32_t>(3e9), INT32_MAX);
  EXPECT_EQ(saturating_cast<uint8_t>(300.0), 255);
}

TEST(Numbers, NarrowF32BecomesInfiniteOnlyPastTheRoundingLimit) {
  constexpr float kMax = std::numeric_limits<float>::max();
  EXPECT_EQ(narrow_f32(0.1), 0.1f);
  EXPECT_EQ(narrow_f32(3.4028235e38), kMax);
  EXPECT_EQ(narrow_f32(-3.4028235677973362e38), -kMax);
  // Exactly halfway between the largest float and 2^128; the tie rounds away to infinity.
  EXPECT_TRUE(std::isinf(narrow_f32(0x1.ffffffp127)));
  EXPECT_TRUE(std::isinf(narrow_f32(-1e39)));
  EXPECT_EQ(narrow_f32(1e-50), 0.0f);
  EXPECT_TRUE(std::isnan(narrow_f32(std::nan(""))));
}

TEST(ClipCovers, ExactAtTheEndsOfTheRange) {
  Clip c;
  c.start_frame = 10;
  c.duration_frames = 5;
  EXPECT_FALSE(covers(c, 9));
  EXPECT_TRUE(covers(c, 10));
  EXPECT_TRUE(covers(c, 14));
  EXPECT_FALSE(covers(c, 15));
  c.duration_frames = 0;
  EXPECT_FALSE(covers(c, 10));
  c.duration_frames = -3;
  EXPECT_FALSE(covers(c, 10));
  // start + duration overflows: the clip reaches past every frame.
  c.start_frame = INT64_MAX - 1;
  c.duration_frames = INT64_MAX;
  EXPECT_TRUE(covers(c, INT64_MAX));
  c.start_frame = INT64_MIN;
  // INT64_MIN + INT64_MAX is -1, the excluded end, so -2 is the last covered frame.
  EXPECT_TRUE(covers(c, -2));
  EXPECT_FALSE(covers(c, -1));
}
