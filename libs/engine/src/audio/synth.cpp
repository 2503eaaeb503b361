// Procedural sound: a music bed and four trailer effects, in 32-bit floats.
#include <algorithm>
#include <cmath>

#include "ov/engine/audio.hpp"

namespace ov_engine::audio {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;

float frac(float x) { return x - std::trunc(x); }

// The timing shared by both generators: sample i is at t = i / rate seconds and progress
// p = i / n of the whole sound.
struct Timing {
  float rate;
  std::uint64_t n;      // length of the whole sound
  std::uint64_t count;  // samples produced
};

Timing timing(std::uint32_t sample_rate, float seconds, std::uint64_t max_samples) {
  const std::uint64_t n = detail::generated_length(sample_rate, seconds);
  // A rate of 0 would make every time NaN; it is read as 1 Hz.
  return {static_cast<float>(std::max<std::uint32_t>(sample_rate, 1)), n, std::min(n, max_samples)};
}

}  // namespace

namespace detail {

std::uint64_t generated_length(std::uint32_t sample_rate, float seconds) {
  const float product = seconds * static_cast<float>(sample_rate);
  // max with a NaN operand keeps the number.
  const float at_least_one = std::isnan(product) ? 1.0f : std::max(product, 1.0f);
  return saturating_u64(static_cast<double>(at_least_one));
}

}  // namespace detail

std::vector<float> synthesize_cinema_bed(std::uint32_t sample_rate, float seconds, std::uint64_t max_samples) {
  const Timing tm = timing(sample_rate, seconds, max_samples);
  std::vector<float> out(tm.count);
  const float nf = static_cast<float>(tm.n);
  for (std::uint64_t i = 0; i < tm.count; ++i) {
    const float t = static_cast<float>(i) / tm.rate;
    const float p = static_cast<float>(i) / nf;
    const float envelope = std::min(t / 0.6f, 1.0f) * std::clamp((seconds - t) / 0.8f, 0.0f, 1.0f);
    // 73.42 Hz, 110 Hz and 146.83 Hz, the top voice breathing at 0.35 Hz.
    const float chord = 0.28f * std::sin(461.31146f * t) + 0.16f * std::sin(691.1504f * t) +
                        0.1f * std::sin(922.5601f * t) * (0.4f * std::sin(2.1991148f * t) + 0.6f);
    // 174.61 Hz swelling at 0.22 Hz.
    const float pad = 0.07f * std::sin(1097.107f * t) * (0.5f * std::cos(1.3823009f * t) + 0.5f);
    // A 55 Hz thump twice a second, growing over the bed.
    const float pulse = 0.24f * std::sin(345.5752f * t) * std::exp(-8.0f * frac(2.0f * t)) * (0.65f * p + 0.35f);
    out[i] = std::clamp(envelope * ((pad + chord) + pulse), -0.85f, 0.85f);
  }
  return out;
}

std::vector<float> synthesize_trailer_sfx(std::uint8_t kind, std::uint32_t sample_rate, float seconds,
                                          std::uint64_t max_samples) {
  const Timing tm = timing(sample_rate, seconds, max_samples);
  std::vector<float> out(tm.count);
  const float nf = static_cast<float>(tm.n);
  float phase = 0.0f;
  std::uint64_t counter = 12345;
  for (std::uint64_t i = 0; i < tm.count; ++i) {
    const float t = static_cast<float>(i) / tm.rate;
    const float p = static_cast<float>(i) / nf;
    const float noise = static_cast<float>((counter >> 16) & 0x7FFF) / 16384.0f - 1.0f;
    counter += 1103515245;  // wraps
    float sample = 0.0f;
    switch (kind) {
      case kSfxRiser:  // 60 Hz sweeping to 800 Hz with its octave, swelling
        phase += (p * p * 740.0f + 60.0f) * kTwoPi / tm.rate;
        sample = p * (0.6f * std::sin(phase) + 0.25f * std::sin(2.0f * phase));
        break;
      case kSfxBoom:  // 129 Hz falling towards 34 Hz, decaying
        phase += (std::exp(-6.0f * t) * 95.0f + 34.0f) * kTwoPi / tm.rate;
        sample = std::exp(-3.2f * t) * std::sin(phase) * 0.9f;
        break;
      case kSfxBraam: {  // two saws, 55 Hz and 82.5 Hz, quick attack and a long decay
        const float a = 55.0f * t;
        const float b = a * 1.5f;
        auto saw = [](float x) { return 2.0f * frac(x) - 1.0f; };
        const float envelope = std::min(12.0f * p, 1.0f) * std::pow(1.0f - p, 0.6f);
        sample = std::clamp(envelope * (0.5f * saw(a) + 0.3f * saw(b)), -0.9f, 0.9f);
        break;
      }
      default:  // a noise burst swelling and fading
        sample = std::sin(kPi * p) * noise * 0.5f;
        break;
    }
    out[i] = sample;
  }
  return out;
}

}  // namespace ov_engine::audio
