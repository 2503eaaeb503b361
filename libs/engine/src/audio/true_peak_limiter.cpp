#include <algorithm>
#include <cmath>
#include <numbers>

#include "ov/engine/delivery_sound.hpp"

namespace ov_engine::audio {

namespace {

// The interpolation filter of the true-peak reading: a Hann-windowed sinc over kTaps samples,
// for the points a quarter, a half and three quarters of the way from the centre sample to the
// next one.
template <std::size_t Taps>
std::array<std::array<float, Taps>, 3> interpolation_phases() {
  std::array<std::array<float, Taps>, 3> phases{};
  constexpr double centre = Taps / 2 - 1;  // the sample the points follow
  for (std::size_t p = 0; p < 3; ++p) {
    const double frac = 0.25 * static_cast<double>(p + 1);
    for (std::size_t k = 0; k < Taps; ++k) {
      const double t = static_cast<double>(k) - centre - frac;  // distance from the point
      const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
      const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * t / (Taps / 2.0));
      phases[p][k] = static_cast<float>(sinc * window);
    }
  }
  return phases;
}

template <std::size_t Taps>
const std::array<std::array<float, Taps>, 3>& phases() {
  static const auto p = interpolation_phases<Taps>();
  return p;
}

}  // namespace

TruePeakLimiter::TruePeakLimiter(double ceiling_dbtp, std::uint32_t sample_rate, unsigned channels)
    : channels_(std::clamp(channels, 1u, 2u)),
      ceiling_(static_cast<float>(std::pow(10.0, ceiling_dbtp / 20.0))),
      // A look-ahead of 2 ms; the gain comes back with a time constant of 60 ms.
      window_(std::max<std::size_t>(1, sample_rate / 500)),
      release_(1.0 - std::exp(-1.0 / (0.06 * std::max<std::uint32_t>(sample_rate, 1)))),
      delay_{std::vector<float>(window_ + kTaps / 2 - 1, 0.0f), std::vector<float>(window_ + kTaps / 2 - 1, 0.0f)},
      smoothing_(window_, 1.0f),
      smoothing_sum_(static_cast<double>(window_)) {}

float TruePeakLimiter::true_peak(std::span<const float> samples) {
  float peak = 0.0f;
  const auto& ph = phases<kTaps>();
  constexpr std::size_t centre = kTaps / 2 - 1;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    peak = std::max(peak, std::fabs(samples[i]));
    if (i + 1 >= samples.size()) break;
    for (const auto& taps : ph) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < kTaps; ++k) {
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i + k) - static_cast<std::ptrdiff_t>(centre);
        if (j >= 0 && static_cast<std::size_t>(j) < samples.size()) sum += taps[k] * samples[static_cast<std::size_t>(j)];
      }
      peak = std::max(peak, std::fabs(sum));
    }
  }
  return peak;
}

float TruePeakLimiter::peak_of(const std::array<float, kTaps>& history) const {
  // The peak read is that of the sample kTaps / 2 behind the newest (the centre) and the points
  // after it.
  constexpr std::size_t centre = kTaps / 2 - 1;
  float peak = std::fabs(history[(history_pos_ + centre) % kTaps]);
  for (const auto& taps : phases<kTaps>()) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < kTaps; ++k) sum += taps[k] * history[(history_pos_ + k) % kTaps];
    peak = std::max(peak, std::fabs(sum));
  }
  return peak;
}

void TruePeakLimiter::step(const float* in, float* out) {
  for (unsigned c = 0; c < channels_; ++c) history_[c][history_pos_] = in[c];
  history_pos_ = (history_pos_ + 1) % kTaps;
  float peak = 0.0f;
  for (unsigned c = 0; c < channels_; ++c) peak = std::max(peak, peak_of(history_[c]));
  const float needed = peak > ceiling_ ? ceiling_ / peak : 1.0f;

  // The smallest gain needed over the look-ahead window...
  const std::uint64_t i = index_++;
  while (!minima_.empty() && minima_.back().second >= needed) minima_.pop_back();
  minima_.emplace_back(i, needed);
  while (minima_.front().first + window_ <= i) minima_.pop_front();
  const float window_min = minima_.front().second;
  // ...averaged over the window before it: a ramp that reaches each peak's gain by the time
  // the peak is played, never above it.
  smoothing_sum_ += static_cast<double>(window_min) - static_cast<double>(smoothing_[smoothing_pos_]);
  smoothing_[smoothing_pos_] = window_min;
  smoothing_pos_ = (smoothing_pos_ + 1) % window_;
  const float ramp = std::min(1.0f, static_cast<float>(smoothing_sum_ / static_cast<double>(window_)));
  // In double precision: in floats the last steps back to 1 would round away and leave the
  // gain stuck a little under it.
  envelope_ = std::min(static_cast<double>(ramp), envelope_ + (1.0 - envelope_) * release_);
  if (envelope_ > 1.0 - 1e-9) envelope_ = 1.0;
  if (envelope_ < 1.0 - 1e-6) reduced_ = true;

  for (unsigned c = 0; c < channels_; ++c) {
    const float delayed = delay_[c][delay_pos_];
    delay_[c][delay_pos_] = in[c];
    out[c] = envelope_ == 1.0 ? delayed : static_cast<float>(delayed * envelope_);
  }
  delay_pos_ = (delay_pos_ + 1) % delay_[0].size();
}

void TruePeakLimiter::process(std::span<const float> in, std::span<float> out) {
  const std::size_t n = std::min(in.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) step(&in[i], &out[i]);
}

void TruePeakLimiter::process(std::span<const float> left_in, std::span<const float> right_in,
                              std::span<float> left_out, std::span<float> right_out) {
  const std::size_t n = std::min({left_in.size(), right_in.size(), left_out.size(), right_out.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const float in[2] = {left_in[i], right_in[i]};
    float out[2];
    step(in, out);
    left_out[i] = out[0];
    right_out[i] = out[1];
  }
}

}  // namespace ov_engine::audio
