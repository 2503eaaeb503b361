#include "ov/engine/sound_track.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "ov/core/sys/paths.hpp"

namespace ov_engine::audio {

namespace fs = std::filesystem;
namespace source = ov_core::model::clip_source;
using ov_core::model::Clip;
using ov_core::model::Track;
using ov_core::model::TrackKind;

std::optional<fs::path> media_file(const fs::path& project_root, const MediaPaths& paths, const std::string& media_id) {
  auto it = paths.find(media_id);
  if (it == paths.end()) return std::nullopt;
  // A bin item's path comes from the project; it must not lead out of the project folder.
  auto resolved = ov_core::sys::resolve_under(project_root, it->second);
  if (!resolved) return std::nullopt;
  return *resolved;
}

namespace {

struct TrackSound {
  AudioRole role;
  float gain;
};

std::optional<TrackSound> track_sound(TrackKind kind) {
  switch (kind) {
    case TrackKind::Dialogue: return TrackSound{AudioRole::Dialogue, 0.9f};
    case TrackKind::Music: return TrackSound{AudioRole::Music, 0.72f};  // ducked under dialogue
    case TrackKind::Sfx: return TrackSound{AudioRole::Effects, 0.9f};
    default: return std::nullopt;
  }
}

// The synthetic sound a title text names, exactly as written.
std::vector<float> synthetic_sound(const std::string& text, float seconds, uint64_t keep) {
  static const std::map<std::string, uint8_t, std::less<>> kEffects{
      {"sfx:riser", kSfxRiser}, {"sfx:subhit", kSfxBoom}, {"sfx:boom", kSfxBoom},
      {"sfx:braam", kSfxBraam}, {"sfx:whoosh", kSfxWhoosh}};
  if (text == "sfx:bed") return synthesize_cinema_bed(kSoundRate, seconds, keep);
  auto it = kEffects.find(text);
  if (it == kEffects.end()) return {};
  return synthesize_trailer_sfx(it->second, kSoundRate, seconds, keep);
}

std::vector<float> media_sound(const SoundTrackInputs& in, const Clip& clip, const source::Media& media, uint64_t keep) {
  auto path = media_file(in.project_root, in.media_paths, media.media_id.str());
  if (!path) return {};
  const uint64_t skip = in.fps.samples(clip.source_in_frame, kSoundRate);
  const uint64_t wanted = in.fps.samples(std::max<int64_t>(clip.duration_frames, 1), kSoundRate, true);
  // Only the span the clip plays is decoded, however long the file.
  auto decoded = decode_audio_span_mono_f32(*path, kSoundRate, skip, std::min(wanted, keep));
  if (!decoded) return {};
  return std::move(*decoded);
}

}  // namespace

uint64_t sound_mix_length(uint64_t frame_count, FrameRate fps) {
  const auto frames = static_cast<int64_t>(std::min<uint64_t>(frame_count, std::numeric_limits<int64_t>::max()));
  return fps.samples(frames, kSoundRate, true);
}

std::vector<AudioTrackClip> sound_track_clips(const SoundTrackInputs& in) {
  std::vector<AudioTrackClip> out;
  if (in.clips.empty() || in.tracks.empty()) return out;
  const FrameRate fps = in.fps;
  const uint64_t mix_len = sound_mix_length(in.frame_count, fps);
  for (const Clip& clip : in.clips) {
    auto track = std::ranges::find_if(in.tracks, [&](const Track& t) { return t.id == clip.track_id; });
    if (track == in.tracks.end() || track->muted) continue;
    auto sound = track_sound(track->kind);
    if (!sound) continue;

    const float seconds = static_cast<float>(std::max<int64_t>(clip.duration_frames, 1)) / fps.per_second();
    const uint64_t start = fps.samples(clip.start_frame, kSoundRate);
    // Samples beyond the mix's end plus one fade-out are never heard and do not change the fade
    // of those that are.
    const uint64_t audible = start >= mix_len ? 0 : mix_len - start;
    const uint64_t keep = audible > std::numeric_limits<uint64_t>::max() - kSoundFadeOut
                              ? std::numeric_limits<uint64_t>::max()
                              : audible + kSoundFadeOut;

    std::vector<float> samples;
    if (const auto* title = std::get_if<source::Title>(&clip.source)) {
      samples = synthetic_sound(title->text, seconds, keep);
    } else if (const auto* media = std::get_if<source::Media>(&clip.source)) {
      samples = media_sound(in, clip, *media, keep);
    }
    if (samples.empty()) continue;
    const float gain = sound->gain * (in.clip_gain ? in.clip_gain(clip) : 1.0f);
    out.push_back(AudioTrackClip{std::move(samples), start, kSoundFadeIn, kSoundFadeOut, gain, false, sound->role});
  }
  return out;
}

std::optional<std::vector<float>> mix_sound_track(const SoundTrackInputs& in) {
  auto clips = sound_track_clips(in);
  if (clips.empty()) return std::nullopt;
  return mix_audio_tracks(clips, sound_mix_length(in.frame_count, in.fps), kDuckDb);
}

}  // namespace ov_engine::audio
