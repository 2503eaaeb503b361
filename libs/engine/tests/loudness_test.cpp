#include "ov/engine/loudness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace au = ov_engine::audio;

namespace {

// A 1 kHz sine at `peak_dbfs` on every channel, interleaved.
std::vector<float> sine(unsigned channels, unsigned rate, double seconds, double peak_dbfs) {
  const double amp = std::pow(10.0, peak_dbfs / 20.0);
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * 1000.0 * i / rate));
    for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

}  // namespace

// EBU Tech 3341's reference: a 1 kHz stereo sine at -23 dBFS reads -23 LUFS. K-weighting adds
// about +0.7 dB at 1 kHz and a mono signal counts one channel: -3.0 LU from stereo.
TEST(Loudness, ReferenceToneReadsItsKnownLevel) {
  struct Case {
    unsigned channels, rate;
    double dbfs, lufs;
  };
  for (const Case c : {Case{2, 48000, -23.0, -23.0}, Case{2, 44100, -20.0, -20.0}, Case{1, 48000, -23.0, -26.0}}) {
    auto m = au::LoudnessMeter::open(c.channels, c.rate);
    ASSERT_TRUE(m.has_value());
    m->add(sine(c.channels, c.rate, 6.0, c.dbfs));
    const auto f = m->figures();
    EXPECT_NEAR(f.integrated_lufs, c.lufs, 0.2) << c.channels << "ch " << c.rate;
    EXPECT_NEAR(m->momentary_lufs(), c.lufs, 0.2);
    EXPECT_NEAR(m->short_term_lufs(), c.lufs, 0.2);
    EXPECT_NEAR(f.range_lu, 0.0, 0.5);
    EXPECT_NEAR(f.sample_peak_dbfs, c.dbfs, 0.05);
    EXPECT_GE(f.true_peak_dbtp, f.sample_peak_dbfs);
    EXPECT_NEAR(f.true_peak_dbtp, c.dbfs, 0.3);
  }
}

TEST(Loudness, SilenceAndResetMeasureNothing) {
  auto m = au::LoudnessMeter::open(1, 48000);
  ASSERT_TRUE(m.has_value());
  m->add(std::vector<float>(48000 * 2, 0.0f));
  auto f = m->figures();
  EXPECT_TRUE(std::isinf(f.integrated_lufs) && f.integrated_lufs < 0);
  EXPECT_TRUE(std::isinf(f.true_peak_dbtp) && f.true_peak_dbtp < 0);
  EXPECT_EQ(au::gain_to_target(f, -23.0, -1.0).gain_db, 0.0);

  m->add(sine(1, 48000, 3.0, -10.0));
  m->reset();
  f = m->figures();
  EXPECT_TRUE(std::isinf(f.integrated_lufs));
  EXPECT_TRUE(std::isinf(f.sample_peak_dbfs));
}

TEST(Loudness, RefusesChannelCountsItCannotMeasure) {
  EXPECT_FALSE(au::LoudnessMeter::open(0, 48000).has_value());
  EXPECT_FALSE(au::LoudnessMeter::open(9, 48000).has_value());
}

TEST(Loudness, GainToTargetAndTheLimiter) {
  struct Case {
    double integrated, true_peak, target, gain;
    bool limiter;
  };
  for (const Case c : {Case{-30.0, -12.0, -23.0, 7.0, false},  // up, peak lands at -5
                       Case{-16.0, -0.5, -23.0, -7.0, false},  // down always fits
                       Case{-20.0, -2.0, -14.0, 6.0, true},    // peak would land at +4 dBTP
                       Case{-15.0, -2.0, -14.0, 1.0, false}}) { // lands exactly on the ceiling
    const auto g = au::gain_to_target({c.integrated, 3.0, c.true_peak, c.true_peak}, c.target, -1.0);
    EXPECT_DOUBLE_EQ(g.gain_db, c.gain);
    EXPECT_EQ(g.needs_limiter, c.limiter) << c.integrated;
  }
}

// The meter on threads of its own gives one meter's figures to the bit: the same programme (a
// swelling noise, louder on one side, with bursts whose true peak lies between their samples) in blocks of odd sizes, through a queue shorter than the programme, stereo and mono.
TEST(Loudness, TheThreadedMeterGivesOneMetersFiguresExactly) {
  for (const unsigned channels : {2u, 1u}) {
    SCOPED_TRACE(channels);
    const std::size_t frames = 48000 * 20;
    std::vector<float> interleaved(frames * channels);
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < frames; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const float noise = static_cast<float>(static_cast<int32_t>(seed)) / 2147483648.0f;
      const float swell = 0.02f + 0.18f * static_cast<float>(i) / static_cast<float>(frames);
      // A tenth of a second of 12 kHz every second, sampled 45 degrees off its crests: its
      // samples reach 0.57, its true peak 0.8.
      const float burst = i % 48000 < 4800 ? 0.8f * static_cast<float>(std::sin(std::numbers::pi * (i / 2.0 + 0.25)))
                                           : 0.0f;
      for (unsigned c = 0; c < channels; ++c)
        interleaved[i * channels + c] = noise * swell * (c == 0 ? 1.0f : 0.6f) + burst;
    }
    auto one = au::LoudnessMeter::open(channels, 48000);
    ASSERT_TRUE(one.has_value());
    one->add(interleaved);
    const auto expected = one->figures();

    const std::size_t block = 10'007;
    auto threaded = au::ThreadedLoudnessMeter::open(channels, 48000, block, 3);
    ASSERT_TRUE(threaded.has_value()) << threaded.error().display();
    for (std::size_t at = 0, n = 1; at < frames; at += n, n = n * 3 % block + 1) {
      n = std::min(n, frames - at);
      const auto sides = (*threaded)->next();
      ASSERT_EQ(sides.size(), channels);
      for (unsigned c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < n; ++i) sides[c][i] = interleaved[(at + i) * channels + c];
      (*threaded)->queue(n);
    }
    const auto got = (*threaded)->figures();
    EXPECT_EQ(got.integrated_lufs, expected.integrated_lufs);
    EXPECT_EQ(got.range_lu, expected.range_lu);
    EXPECT_EQ(got.true_peak_dbtp, expected.true_peak_dbtp);
    EXPECT_EQ(got.sample_peak_dbfs, expected.sample_peak_dbfs);
    EXPECT_GT(got.true_peak_dbtp, got.sample_peak_dbfs) << "a peak between the samples";
  }
  // Nothing queued: silence; and the channel counts one meter refuses.
  auto none = au::ThreadedLoudnessMeter::open(2, 48000, 1024);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(std::isinf((*none)->figures().integrated_lufs));
  EXPECT_FALSE(au::ThreadedLoudnessMeter::open(0, 48000, 1024).has_value());
  EXPECT_FALSE(au::ThreadedLoudnessMeter::open(9, 48000, 1024).has_value());
}
