// A frame rate's arithmetic: frames and instants, one rate's frames as another's, samples,
// whole frames a second, and the rates a number stands for.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ov/core/model/frame_rate.hpp"

using ov_core::model::FrameRate;

namespace {

// Checks exact results of frame-rate arithmetic, mostly from tables whose failure messages name
// the row. A frame is converted between rates directly and again by way of its instant in seconds,
// and both routes must agree. The other tests turn frames into audio samples, reduce a fraction to
// whole frames a second, and match a plain number to a rate.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(FrameRate, FramesOfOneRateAsAnothers) {
  const FrameRate ntsc{30000, 1001};
  struct Case {
    FrameRate from;
    FrameRate to;
    int64_t frame;
    int64_t want;
  };
  const Case cases[] = {
      {{24, 1}, {30, 1}, 36, 45},  {{24, 1}, {30, 1}, 38, 48},  // 47.5: halfway takes the later
      {{24, 1}, {60, 1}, 1, 3},    {{30, 1}, {24, 1}, 5, 4},    {ntsc, ntsc, 9036, 9036},
      {{24, 1}, ntsc, 47, 59},     {{24, 1}, {30, 1}, -5, 0},   {{24, 1}, {60, 1}, kMax, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.from.rescale(c.frame, c.to), c.want) << c.from.num << "/" << c.from.den << " frame " << c.frame;
    // A reader seeking by the frame's instant lands on the same frame, hair-short halves too.
    if (c.frame >= 0 && c.frame < kMax) {
      // Instants are doubles, so frame 38 at 24 goes through 38/24 = 1.58333 s, and times 30 that
      // must still count as 47.5 and give 48.
      EXPECT_EQ(c.to.frame_at(c.from.instant(c.frame)), c.want) << c.frame;
    }
  }
  EXPECT_EQ(FrameRate(25).instant(12), 12.0 / 25.0);
  EXPECT_EQ(FrameRate(30).frame_at(-1.0), 0);
}

TEST(FrameRate, SamplesAndWholeFrames) {
  EXPECT_EQ(FrameRate(24).samples(1, 48000), 2000u);
  // One frame lasts 48000 * 1001 / 30000 = 1601.6 samples: cut to 1601 by default, 1602 with the
  // flag set.
  EXPECT_EQ(FrameRate(30000, 1001).samples(1, 48000), 1601u);
  EXPECT_EQ(FrameRate(30000, 1001).samples(1, 48000, true), 1602u);
  EXPECT_EQ(FrameRate(24).samples(-3, 48000, true), 0u);
  // The product passes 64 bits, so the count must saturate rather than wrap.
  EXPECT_EQ(FrameRate(1, 1001).samples(kMax, 48000), std::numeric_limits<uint64_t>::max());

  struct Case {
    FrameRate rate;
    uint32_t rounded, timecode_base, truncated;
    bool ntsc;
  };
  // The three numbers can all part ways: 25/1001 is about 0.025, which rounds and truncates to 0,
  // yet its timecode base stays at 1.
  const Case cases[] = {
      {{24000, 1001}, 24, 24, 23, true}, {{30000, 1001}, 30, 30, 29, true}, {{25, 1}, 25, 25, 25, false},
      {{2997, 100}, 30, 30, 29, false},  {{25, 1001}, 0, 1, 0, false},       {{1, 3}, 0, 1, 0, false},
      {{0, 0}, 1, 1, 1, false},  // a zero part counts as 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rate.rounded(), c.rounded) << c.rate.num << "/" << c.rate.den;
    EXPECT_EQ(c.rate.timecode_base(), c.timecode_base) << c.rate.num << "/" << c.rate.den;
    EXPECT_EQ(c.rate.truncated(), c.truncated) << c.rate.num << "/" << c.rate.den;
    EXPECT_EQ(c.rate.is_ntsc(), c.ntsc) << c.rate.num << "/" << c.rate.den;
  }
}

TEST(FrameRate, RatesANumberStandsFor) {
  struct Case {
    double number;
    std::optional<FrameRate> want;
  };
  // 23.976 is not exactly 24000/1001 (23.97602...), so matching needs a tolerance, but one narrow
  // enough to refuse 23.5.
  const Case cases[] = {
      {24.0, FrameRate(24)},           {23.976, FrameRate(24000, 1001)}, {29.97, FrameRate(30000, 1001)},
      {30000.0 / 1001.0, FrameRate(30000, 1001)}, {59.94, FrameRate(60000, 1001)}, {1000.0, FrameRate(1000)},
      {23.5, std::nullopt},            {0.0, std::nullopt},              {-24.0, std::nullopt},
      {1000.5, std::nullopt},          {std::nan(""), std::nullopt},     {HUGE_VAL, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FrameRate::from_number(c.number), c.want) << c.number;
}

}  // namespace
