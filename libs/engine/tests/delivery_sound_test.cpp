// The true-peak limiter of a delivery's sound: peaks between samples are seen, the output holds
// the ceiling, and sound under the ceiling (or far from a peak) passes untouched, only delayed.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "ov/engine/delivery_sound.hpp"

namespace {

using ov_engine::audio::TruePeakLimiter;

constexpr uint32_t kRate = 48000;

// A tone at a quarter of the rate whose samples fall halfway between its crests: each sample is
// 0.707 of the crest, the crest itself lies between samples.
std::vector<float> between_samples_tone(float crest, size_t n) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = crest * static_cast<float>(std::sin(std::numbers::pi / 2.0 * static_cast<double>(i) + std::numbers::pi / 4.0));
  return out;
}

std::vector<float> limited(TruePeakLimiter& limiter, const std::vector<float>& in) {
  // Silence after the sound brings its end out of the limiter's delay.
  std::vector<float> padded = in;
  padded.resize(in.size() + limiter.latency(), 0.0f);
  std::vector<float> out(padded.size());
  limiter.process(padded, out);
  return std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(limiter.latency()), out.end());
}

TEST(TruePeakLimiter, ReadsPeaksBetweenSamples) {
  const auto tone = between_samples_tone(0.5f, 4800);
  float sample_peak = 0.0f;
  for (float s : tone) sample_peak = std::max(sample_peak, std::fabs(s));
  EXPECT_NEAR(sample_peak, 0.354f, 0.001f);
  EXPECT_NEAR(TruePeakLimiter::true_peak(tone), 0.5f, 0.02f);
}

TEST(TruePeakLimiter, HoldsTheCeilingAndLeavesTheRestAlone) {
  const double ceiling_db = -1.5;
  const float ceiling = static_cast<float>(std::pow(10.0, ceiling_db / 20.0));
  // Quiet speech-like tone for a second, a burst 6 dB over full scale, then the quiet tone again.
  std::vector<float> in(3 * kRate);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = 0.1f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / kRate));
  const auto burst = between_samples_tone(2.0f, kRate / 10);
  std::copy(burst.begin(), burst.end(), in.begin() + kRate);

  TruePeakLimiter limiter(ceiling_db, kRate);
  const auto out = limited(limiter, in);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_TRUE(limiter.reduced());
  EXPECT_LE(TruePeakLimiter::true_peak(out), ceiling * 1.02f);
  // The burst is brought down to the ceiling, not below it by much.
  EXPECT_GT(TruePeakLimiter::true_peak(std::span<const float>(out).subspan(kRate + 1000, 2000)), ceiling * 0.9f);
  // Well before the burst, and once the gain has come back after it, the sound is as it was.
  for (size_t i : {size_t{1000}, size_t{kRate / 2}, size_t{kRate + kRate / 10 + kRate}, in.size() - 10}) {
    EXPECT_FLOAT_EQ(out[i], in[i]) << "at " << i;
  }
}

TEST(TruePeakLimiter, SoundUnderTheCeilingOnlyComesLater) {
  const auto tone = between_samples_tone(0.5f, 9600);
  TruePeakLimiter limiter(-1.0, kRate);
  const auto out = limited(limiter, tone);
  EXPECT_FALSE(limiter.reduced());
  EXPECT_EQ(out, tone);
}

}  // namespace
