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
  return mix_audio_tracks_with_envelope(clips, total_samples, kMixSampleRate, duck_db, kDuckAttackMs, kDuckReleaseMs);
}

std::vector<float> mix_audio_tracks_with_envelope(std::span<const AudioTrackClip> clips, std::uint64_t total_samples,
                                                  std::uint32_t sample_rate, float duck_db, float attack_ms,
                                                  float release_ms) {
  std::vector<float> out(total_samples, 0.0f);
  MixStream(clips, total_samples, sample_rate, duck_db, attack_ms, release_ms).read(out);
  return out;
}

MixStream::MixStream(std::span<const AudioTrackClip> clips, std::uint64_t total_samples, std::uint32_t sample_rate,
                     float duck_db, float attack_ms, float release_ms)
    : clips_(clips), total_(total_samples) {
  const float rate = static_cast<float>(std::max<std::uint32_t>(sample_rate, 1));
  duck_ = std::pow(10.0f, duck_db / 20.0f);
  lookahead_ = std::min(total_, round_count(rate * kLookaheadSecs));
  hold_ = round_count(rate * kHoldSecs);
  attack_ = envelope_coefficient(attack_ms, rate);
  release_ = envelope_coefficient(release_ms, rate);
}

std::size_t MixStream::read(std::span<float> out) {
  const std::uint64_t n = total_;
  const std::uint64_t p = pos_;
  const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), n - p));
  if (m == 0) return 0;
  const std::uint64_t end = p + m;
  // The key is wanted up to `lookahead` samples past the block's last one.
  const std::uint64_t key_end = std::min(n, end + lookahead_);

  // The voice key: the loudest dialogue at each sample.
  key_.assign(static_cast<std::size_t>(key_end - p), 0.0f);
  for (const AudioTrackClip& clip : clips_) {
    if (clip.muted || !drives_ducking(clip.role)) continue;
    const std::uint64_t count = samples_inside(clip, n);
    const std::uint64_t from = std::max(clip.start_sample, p);
    const std::uint64_t to = std::min(clip.start_sample + count, key_end);
    for (std::uint64_t at = from; at < to; ++at) {
      float& k = key_[at - p];
      k = std::max(k, std::abs(clip.samples[at - clip.start_sample]) * clip.gain);
    }
  }

  envelope_.resize(m);
  for (std::uint64_t i = p; i < end; ++i) {
    const std::uint64_t ahead = std::min(n - 1, i + lookahead_);
    if (key_[ahead - p] > kSpeechThreshold || key_[i - p] > kSpeechThreshold) counter_ = hold_;
    const float target = counter_ > 0 ? duck_ : 1.0f;
    const float coefficient = target < level_ ? attack_ : release_;
    level_ = level_ + (target - level_) * (1.0f - coefficient);
    envelope_[i - p] = level_;
    if (counter_ > 0) --counter_;
  }

  std::fill_n(out.begin(), m, 0.0f);
  for (const AudioTrackClip& clip : clips_) {
    if (clip.muted || clip.samples.empty()) continue;
    const std::uint64_t len = clip.samples.size();
    const std::uint64_t count = samples_inside(clip, n);
    const bool ducked = clip.role == AudioRole::Music;
    const std::uint64_t from = std::max(clip.start_sample, p);
    const std::uint64_t to = std::min(clip.start_sample + count, end);
    for (std::uint64_t at = from; at < to; ++at) {
      const std::uint64_t i = at - clip.start_sample;
      float fade = 1.0f;
      if (i < clip.fade_in_samples) fade = static_cast<float>(i) / static_cast<float>(clip.fade_in_samples);
      if (clip.fade_out_samples > 0 && clip.fade_out_samples > len - i) {  // i + fade_out > len
        fade = fade * static_cast<float>(len - i) / static_cast<float>(clip.fade_out_samples);
      }
      const float duck_factor = ducked ? envelope_[at - p] : 1.0f;
      out[at - p] += duck_factor * (fade * (clip.samples[i] * clip.gain));
    }
  }

  for (std::size_t i = 0; i < m; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
  pos_ = end;
  return m;
}

}  // namespace ov_engine::audio
