#include "ov/app/viewer/audio_preview.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ov/core/sys/paths.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/sound_track.hpp"

namespace ov_app::viewer {

namespace audio = ov_engine::audio;

std::filesystem::path preview_audio_path(const std::filesystem::path& root) {
  return root / "media" / "cache" / "preview_audio.wav";
}

namespace {

// The clips of the whole mix, its length and the playhead's sample.
struct PreviewMix {
  std::vector<audio::AudioTrackClip> clips;
  uint64_t total = 0;
  uint64_t start = 0;
};

std::optional<PreviewMix> preview_mix(const AudioPreviewInputs& in) {
  if (in.clips.empty()) return std::nullopt;
  int64_t end = 0;
  for (const auto& c : in.clips) {
    int64_t e = 0;
    if (__builtin_add_overflow(c.start_frame, c.duration_frames, &e)) e = std::numeric_limits<int64_t>::max();
    end = std::max(end, e);
  }
  const uint64_t frames = static_cast<uint64_t>(std::max<int64_t>(end, 24));
  const uint64_t total = audio::sound_mix_length(frames, in.rate);
  const uint64_t start = audio::detail::saturating_u64(std::max(in.playhead_secs, 0.0) * audio::kSoundRate);
  if (start >= total) return std::nullopt;

  audio::MediaPaths paths;
  for (const auto& m : in.bin_media) paths.emplace(m.id.str(), m.rel_path);
  audio::SoundTrackInputs st{in.tracks, in.clips, paths, in.root, in.rate, frames, in.clip_gain, in.sounds};
  auto clips = audio::sound_track_clips(st);
  if (clips.empty()) return std::nullopt;
  return PreviewMix{std::move(clips), total, start};
}

}  // namespace

std::optional<std::vector<float>> plan_preview_audio(const AudioPreviewInputs& in) {
  auto m = preview_mix(in);
  if (!m) return std::nullopt;
  auto mix = audio::mix_audio_tracks(m->clips, m->total, audio::kDuckDb);
  mix.erase(mix.begin(), mix.begin() + static_cast<std::ptrdiff_t>(m->start));
  return mix;
}

bool start_audio_preview(AudioPlayer& player, const AudioPreviewInputs& in) {
  player.stop();
  auto m = preview_mix(in);
  if (!m) return false;
  // The cache folder lies in the project, whose links a package or an agent may have made.
  auto path = ov_core::sys::resolve_under(in.root, "media/cache/preview_audio.wav");
  if (!path) return false;
  // The ducking before the playhead shapes the music after it: the ducking runs from the start,
  // and only what lies past the playhead is mixed and written. No whole-length array is made.
  audio::MixStream mix(m->clips, m->total, audio::kSoundRate, audio::kDuckDb, audio::kDuckAttackMs,
                       audio::kDuckReleaseMs);
  mix.skip(m->start);
  const uint64_t count = m->total - m->start;
  if (!audio::write_mono_wav_16bit(*path, count, audio::kSoundRate, [&](std::span<float> block) { mix.read(block); }))
    return false;
  return player.play(*path).has_value();
}

}  // namespace ov_app::viewer
