// Mixing with automatic ducking of music under dialogue. All arithmetic is in 32-bit floats so
// a mix comes out the same on every machine.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ov/engine/audio.hpp"

namespace ov_engine::audio {
namespace {

// Above this level a dialogue or voice sample counts as speech.
constexpr float kSpeechThreshold = 0.015f;
constexpr float kLookaheadSecs = 0.04f;
constexpr float kHoldSecs = 0.18f;

// Each side's share of a stereo sound mixed down to mono: -3 dB, as the ffmpeg program's
// "-ac 1" mixes a stereo file (and so as every sound was heard when files were mixed down at
// their decode).
constexpr float kDownmix = 0.70710677f;

bool drives_ducking(AudioRole role) { return role == AudioRole::Dialogue || role == AudioRole::Voice; }

// How many of the clip's samples land inside a mix of `total` samples.
std::uint64_t samples_inside(const AudioTrackClip& clip, std::uint64_t total) {
  if (clip.start_sample >= total) return 0;
  return std::min<std::uint64_t>(clip.sound().size(), total - clip.start_sample);
}

// exp(-3 / samples): about 95 % of a step is covered within that many samples.
float envelope_coefficient(float ms, float rate) {
  const float samples = std::max(std::max(ms, 1.0f) / 1000.0f * rate, 1.0f);
  return std::exp(-3.0f / samples);
}

std::uint64_t round_count(float x) { return detail::saturating_u64(std::round(static_cast<double>(x))); }

// The clip's samples [from, to) of `len` that no fade touches: each is taken whole.
struct Plain {
  std::uint64_t from;
  std::uint64_t to;
};
Plain plain_span(const AudioTrackClip& clip, std::uint64_t len) {
  const std::uint64_t fade_out_from =
      clip.fade_out_samples == 0 ? len : (clip.fade_out_samples > len ? 0 : len - clip.fade_out_samples + 1);
  const std::uint64_t shaped_out_from =
      clip.shape_out.length == 0
          ? len
          : (clip.shape_out.length > clip.shape_out.end ? 0 : clip.shape_out.end - clip.shape_out.length);
  const std::uint64_t from = std::max(clip.fade_in_samples, clip.shape_in.length);
  return Plain{from, std::max(from, std::min(fade_out_from, shaped_out_from))};
}

}  // namespace

float fade_level(FadeCurve curve, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  if (curve == FadeCurve::Linear) return t;
  return std::sin(t * 1.5707964f);
}

float AudioTrackClip::fade_at(std::uint64_t i, std::uint64_t len) const {
  float fade = 1.0f;
  if (i < fade_in_samples) fade = static_cast<float>(i) / static_cast<float>(fade_in_samples);
  if (fade_out_samples > 0 && i < len && fade_out_samples > len - i) {  // i + fade_out > len
    fade = fade * static_cast<float>(len - i) / static_cast<float>(fade_out_samples);
  }
  return fade * shaped_at(i);
}

float AudioTrackClip::shaped_at(std::uint64_t i) const {
  float fade = 1.0f;
  if (shape_in.length > 0 && i < shape_in.length) {
    fade *= fade_level(shape_in.curve, static_cast<float>(i) / static_cast<float>(shape_in.length));
  }
  if (shape_out.length > 0 && i + shape_out.length > shape_out.end) {
    const float t = i >= shape_out.end
                        ? 0.0f
                        : static_cast<float>(shape_out.end - i) / static_cast<float>(shape_out.length);
    fade *= fade_level(shape_out.curve, t);
  }
  return fade;
}

std::vector<float> mix_audio_tracks(std::span<const AudioTrackClip> clips, std::uint64_t total_samples,
                                    float duck_db) {
  return mix_audio_tracks_with_envelope(clips, total_samples, kSoundRate, duck_db, kDuckAttackMs, kDuckReleaseMs);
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
  // Worked out once: the level's step is one long chain of dependent operations over the cut.
  attack_step_ = 1.0f - envelope_coefficient(attack_ms, rate);
  release_step_ = 1.0f - envelope_coefficient(release_ms, rate);
}

void MixStream::duck_block(std::size_t m) {
  const std::uint64_t n = total_;
  const std::uint64_t p = pos_;
  const std::uint64_t end = p + m;
  // The key is wanted up to `lookahead` samples past the block's last one.
  const std::uint64_t key_end = std::min(n, end + lookahead_);

  // The voice key: the loudest dialogue at each sample. Outside [loud_from, loud_to) no
  // dialogue plays, so the key there is 0 and speech cannot be heard.
  key_.assign(static_cast<std::size_t>(key_end - p), 0.0f);
  std::uint64_t loud_from = key_end;
  std::uint64_t loud_to = p;
  for (const AudioTrackClip& clip : clips_) {
    if (clip.muted || !drives_ducking(clip.role)) continue;
    const std::span<const float> sound = clip.sound();
    const std::uint64_t count = samples_inside(clip, n);
    const std::uint64_t from = std::max(clip.start_sample, p);
    const std::uint64_t to = std::min(clip.start_sample + count, key_end);
    if (from >= to) continue;
    loud_from = std::min(loud_from, from);
    loud_to = std::max(loud_to, to);
    const float gain = clip.gain;
    const std::uint64_t first = from - clip.start_sample;  // the clip's own sample numbers
    float* key = key_.data() + (from - p);
    // Shaped fades speak as loud as they are heard (a clip faded out ducks nothing); the short
    // linear fades that only keep edges from clicking do not move the key.
    const std::uint64_t shaped_to = clip.shape_out.length == 0 ? std::numeric_limits<std::uint64_t>::max()
                                    : clip.shape_out.length > clip.shape_out.end
                                        ? 0
                                        : clip.shape_out.end - clip.shape_out.length;
    // A stereo voice speaks as its two sides mixed down (summed at -3 dB, as the ffmpeg program
    // mixes stereo to mono), as it did when every sound was mixed down at its decode: the music
    // ducks where and as deep as it always did.
    const std::span<const float> right = clip.sound_right();
    const bool two = right.size() == sound.size();
    const float* src = sound.data() + first;
    const float* src_right = two ? right.data() + first : nullptr;
    for (std::uint64_t k = 0; k < to - from; ++k) {
      // The whole sound's sample number, for its fades.
      const std::uint64_t i = clip.piece_offset + first + k;
      const float fade = i >= clip.shape_in.length && i < shaped_to ? 1.0f : clip.shaped_at(i);
      const float v = two ? (src[k] + src_right[k]) * kDownmix : src[k];
      key[k] = std::max(key[k], std::abs(v) * gain * fade);
    }
  }
  // The state in locals for the length of the block: as members, every envelope store could
  // change them, and each sample would wait for the level to make a round trip through memory.
  const float* const key = key_.data();
  const float duck = duck_;
  const float attack_step = attack_step_;
  const float release_step = release_step_;
  const std::uint64_t hold = hold_;
  const std::uint64_t last = n - 1;
  float level = level_;
  std::uint64_t counter = counter_;
  Rest rest = rest_;

  auto speech_at = [&](std::uint64_t i) {
    const std::uint64_t ahead = std::min(last, i + lookahead_);
    // Both read, no short cut: a branch on speech that comes and goes would often be
    // mispredicted, and this test is on the level's chain.
    return (key[ahead - p] > kSpeechThreshold) | (key[i - p] > kSpeechThreshold);
  };
  // Speech is only ever found from `lookahead` samples before the first loud sample on.
  const std::uint64_t quiet_until = loud_from > lookahead_ ? loud_from - lookahead_ : 0;
  auto may_speak = [&](std::uint64_t i) { return i >= quiet_until && i < loud_to; };

  envelope_.resize(m);
  float* const envelope = envelope_.data();
  for (std::uint64_t i = p; i < end;) {
    // Where the level rests (a step left it where it was), it stays put until speech starts or
    // a hold runs out; those stretches are most of a long cut and are filled at once.
    if (rest == Rest::AtFull && counter == 0) {
      std::uint64_t j = i;
      if (j < quiet_until) j = std::min(quiet_until, end);
      while (j < end && !(may_speak(j) && speech_at(j))) {
        if (!may_speak(j)) j = end;  // past loud_to: no speech for the rest of the block
        else ++j;
      }
      std::fill(envelope + (i - p), envelope + (j - p), level);
      if (j == end) break;
      i = j;
    } else if (rest == Rest::AtDuck && counter > 0 && hold > 0) {
      while (i < end && (counter > 0 || (may_speak(i) && speech_at(i)))) {
        if (may_speak(i) && speech_at(i)) counter = hold;
        envelope[i - p] = level;
        --counter;
        ++i;
      }
      continue;
    }
    counter = speech_at(i) ? hold : counter;
    const bool ducking = counter > 0;
    const float target = ducking ? duck : 1.0f;
    const float next = level + (target - level) * (target < level ? attack_step : release_step);
    rest = next != level ? Rest::Moving : (ducking ? Rest::AtDuck : Rest::AtFull);
    level = next;
    envelope[i - p] = level;
    counter -= ducking ? 1 : 0;
    ++i;
  }
  level_ = level;
  counter_ = counter;
  rest_ = rest;
}

std::uint64_t MixStream::skip(std::uint64_t count) {
  std::uint64_t done = 0;
  while (done < count && pos_ < total_) {
    const auto m = static_cast<std::size_t>(std::min<std::uint64_t>({count - done, total_ - pos_, kWavBlockSamples}));
    duck_block(m);
    pos_ += m;
    done += m;
  }
  return done;
}

std::size_t MixStream::read(std::span<float> out) { return mix_block(out, {}, false); }

std::size_t MixStream::read(std::span<float> left, std::span<float> right) {
  return mix_block(left.first(std::min(left.size(), right.size())), right, true);
}

std::size_t MixStream::mix_block(std::span<float> left, std::span<float> right, bool stereo) {
  const std::uint64_t n = total_;
  const std::uint64_t p = pos_;
  const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(left.size(), n - p));
  if (m == 0) return 0;
  const std::uint64_t end = p + m;
  duck_block(m);

  std::fill_n(left.begin(), m, 0.0f);
  if (stereo) std::fill_n(right.begin(), m, 0.0f);
  for (const AudioTrackClip& clip : clips_) {
    if (clip.muted) continue;
    const std::span<const float> sound = clip.sound();
    if (sound.empty()) continue;
    const std::uint64_t len = sound.size();
    const std::uint64_t count = samples_inside(clip, n);
    const bool ducked = clip.role == AudioRole::Music;
    const std::uint64_t from = std::max(clip.start_sample, p);
    const std::uint64_t to = std::min(clip.start_sample + count, end);
    if (from >= to) continue;
    const std::uint64_t first = from - clip.start_sample;  // the clip's own sample numbers
    const std::uint64_t last = to - clip.start_sample;
    // Between the fades every sample is taken whole: no fade factor, so the loop is a plain
    // multiply-add. A piece fades where the whole sound does.
    const std::uint64_t off = clip.piece_offset;
    const std::uint64_t whole = clip.whole_length > 0 ? clip.whole_length : len + off;
    const Plain plain = plain_span(clip, whole);
    auto in_piece = [&](std::uint64_t w) { return w > off ? w - off : 0; };
    const std::uint64_t plain_from = std::clamp<std::uint64_t>(in_piece(plain.from), first, last);
    const std::uint64_t plain_to = std::clamp<std::uint64_t>(in_piece(plain.to), plain_from, last);
    // One side of the clip's sound into one side of the mix at a gain.
    auto add = [&](std::span<const float> side, std::span<float> out, float gain) {
      // Indexed by k = i - first.
      const float* __restrict src = side.data() + first;
      float* __restrict dst = out.data() + (from - p);
      const float* __restrict env = envelope_.data() + (from - p);
      auto faded = [&](std::uint64_t i) {
        const float fade = clip.fade_at(i + off, whole);
        const std::uint64_t k = i - first;
        const float duck_factor = ducked ? env[k] : 1.0f;
        dst[k] += duck_factor * (fade * (src[k] * gain));
      };
      for (std::uint64_t i = first; i < plain_from; ++i) faded(i);
      const std::uint64_t k_from = plain_from - first;
      const std::uint64_t k_to = plain_to - first;
      if (ducked) {
        for (std::uint64_t k = k_from; k < k_to; ++k) dst[k] += env[k] * (src[k] * gain);
      } else {
        for (std::uint64_t k = k_from; k < k_to; ++k) dst[k] += src[k] * gain;
      }
      for (std::uint64_t i = plain_to; i < last; ++i) faded(i);
    };
    const std::span<const float> right_side = clip.sound_right();
    const bool two = right_side.size() == len;
    if (!stereo) {
      if (two) {
        add(sound, left, clip.gain * kDownmix);
        add(right_side, left, clip.gain * kDownmix);
      } else {
        add(sound, left, clip.gain);
      }
      continue;
    }
    add(sound, left, clip.gain * clip.left_gain);
    add(two ? right_side : sound, right, clip.gain * clip.right_gain);
  }

  for (std::size_t i = 0; i < m; ++i) left[i] = std::clamp(left[i], -1.0f, 1.0f);
  if (stereo)
    for (std::size_t i = 0; i < m; ++i) right[i] = std::clamp(right[i], -1.0f, 1.0f);
  pos_ = end;
  return m;
}

SideGains mono_pan(double pan) {
  const double t = (std::clamp(std::isfinite(pan) ? pan : 0.0, -100.0, 100.0) + 100.0) / 200.0 * (M_PI / 2.0);
  return SideGains{static_cast<float>(std::cos(t)), static_cast<float>(std::sin(t))};
}

SideGains stereo_balance(double pan) {
  const double p = std::clamp(std::isfinite(pan) ? pan : 0.0, -100.0, 100.0) / 100.0;
  // The far side follows the pan law's curve from whole (centre) to nothing (the end).
  const double far = std::cos(std::fabs(p) * (M_PI / 2.0));
  return p < 0.0 ? SideGains{1.0f, static_cast<float>(far)} : SideGains{static_cast<float>(far), 1.0f};
}

}  // namespace ov_engine::audio
