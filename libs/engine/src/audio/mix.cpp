// Mixing with automatic ducking of music under dialogue. All arithmetic is in 32-bit floats so
// a mix comes out the same on every machine.
#include <algorithm>
#include <cmath>

#include "ov/engine/audio.hpp"

namespace ov_engine::audio {
namespace {

// Above this level a dialogue or voice sample counts as speech.
constexpr float kSpeechThreshold = 0.015f;
constexpr float kLookaheadSecs = 0.04f;
constexpr float kHoldSecs = 0.18f;

bool drives_ducking(AudioRole role) { return role == AudioRole::Dialogue || role == AudioRole::Voice; }

// How many of the clip's samples land inside a mix of `total` samples.
std::uint64_t samples_inside(const AudioTrackClip& clip, std::uint64_t total) {
  if (clip.start_sample >= total) return 0;
  return std::min<std::uint64_t>(clip.samples.size(), total - clip.start_sample);
}

// exp(-3 / samples): about 95 % of a step is covered within that many samples.
float envelope_coefficient(float ms, float rate) {
  const float samples = std::max(std::max(ms, 1.0f) / 1000.0f * rate, 1.0f);
  return std::exp(-3.0f / samples);
}

std::uint64_t round_count(float x) { return detail::saturating_u64(std::round(static_cast<double>(x))); }

}  // namespace

std::vector<float> mix_audio_tracks(std::span<const AudioTrackClip> clips, std::uint64_t total_samples,
                                    float duck_db) {
  return mix_audio_tracks_with_envelope(clips, total_samples, kMixSampleRate, duck_db, 150.0f, 400.0f);
}

std::vector<float> mix_audio_tracks_with_envelope(std::span<const AudioTrackClip> clips, std::uint64_t total_samples,
                                                  std::uint32_t sample_rate, float duck_db, float attack_ms,
                                                  float release_ms) {
  const std::uint64_t n = total_samples;
  std::vector<float> out(n, 0.0f);
  if (n == 0) return out;

  // The voice key: the loudest dialogue at each sample.
  std::vector<float> key(n, 0.0f);
  for (const AudioTrackClip& clip : clips) {
    if (clip.muted || !drives_ducking(clip.role)) continue;
    const std::uint64_t count = samples_inside(clip, n);
    for (std::uint64_t i = 0; i < count; ++i) {
      float& k = key[clip.start_sample + i];
      k = std::max(k, std::abs(clip.samples[i]) * clip.gain);
    }
  }

  const float rate = static_cast<float>(std::max<std::uint32_t>(sample_rate, 1));
  const float duck = std::pow(10.0f, duck_db / 20.0f);
  const std::uint64_t lookahead = std::min(n, round_count(rate * kLookaheadSecs));
  const std::uint64_t hold = round_count(rate * kHoldSecs);
  const float attack = envelope_coefficient(attack_ms, rate);
  const float release = envelope_coefficient(release_ms, rate);

  std::vector<float> envelope(n, 1.0f);
  float level = 1.0f;
  std::uint64_t counter = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t ahead = std::min(n - 1, i + lookahead);
    if (key[ahead] > kSpeechThreshold || key[i] > kSpeechThreshold) counter = hold;
    const float target = counter > 0 ? duck : 1.0f;
    const float coefficient = target < level ? attack : release;
    level = level + (target - level) * (1.0f - coefficient);
    envelope[i] = level;
    if (counter > 0) --counter;
  }

  for (const AudioTrackClip& clip : clips) {
    if (clip.muted || clip.samples.empty()) continue;
    const std::uint64_t len = clip.samples.size();
    const std::uint64_t count = samples_inside(clip, n);
    const bool ducked = clip.role == AudioRole::Music;
    for (std::uint64_t i = 0; i < count; ++i) {
      float fade = 1.0f;
      if (i < clip.fade_in_samples) fade = static_cast<float>(i) / static_cast<float>(clip.fade_in_samples);
      if (clip.fade_out_samples > 0 && clip.fade_out_samples > len - i) {  // i + fade_out > len
        fade = fade * static_cast<float>(len - i) / static_cast<float>(clip.fade_out_samples);
      }
      const std::uint64_t at = clip.start_sample + i;
      const float duck_factor = ducked ? envelope[at] : 1.0f;
      out[at] += duck_factor * (fade * (clip.samples[i] * clip.gain));
    }
  }

  for (float& s : out) s = std::clamp(s, -1.0f, 1.0f);
  return out;
}

}  // namespace ov_engine::audio
