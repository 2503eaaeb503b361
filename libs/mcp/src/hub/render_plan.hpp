#pragma once
// The arithmetic of the headless cut export, its sound track and the frame sheet: which frames
// exist, which clip covers which frame, how titles fade and which sounds a timeline asks for.
// Kept apart from the rendering so each rule can be checked on its own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ov/core/model/clip.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/engine/audio.hpp"

namespace ov_mcp::hub::render {

using ov_core::model::Clip;
using ov_core::model::Track;

// Media id text -> the item's path relative to the project folder, for every bin item.
using MediaPaths = std::unordered_map<std::string, std::string>;

// A timeline's rate, num / den frames a second (30000 / 1001 for NTSC video). Frame times,
// sample positions and the encoder's rate all come from both numbers.
struct FrameRate {
  uint32_t num = 1;
  uint32_t den = 1;

  constexpr FrameRate() = default;
  // A numerator or denominator of 0 counts as 1.
  constexpr FrameRate(uint32_t n, uint32_t d = 1) : num(n == 0 ? 1 : n), den(d == 0 ? 1 : d) {}

  // Frames as seconds: frames x den / num, in 64-bit floats.
  double seconds(double frames) const { return frames * den / num; }
  // Frames a second as a 32-bit float.
  float per_second() const { return static_cast<float>(num) / static_cast<float>(den); }
  // Frames as a count of samples at `sample_rate`, exactly (frames x den x rate / num), cut
  // down to a whole sample or, with `round_up`, up to one; negative frames count as 0 and a
  // count past the range as its largest.
  uint64_t samples(int64_t frames, uint32_t sample_rate, bool round_up = false) const;
  // The rate rounded to whole frames a second, halves away from zero.
  uint32_t rounded() const { return static_cast<uint32_t>((uint64_t{num} + den / 2) / den); }
};

// The timeline's rate: fps_num / fps_den.
FrameRate timeline_rate(const ov_core::model::Timeline& timeline);


// start_frame <= f < start_frame + duration_frames (without overflow).
using ov_core::model::covers;

// The largest start + duration over the clips, 0 when negative; nothing without clips.
std::optional<int64_t> timeline_end(std::span<const Clip> clips);

// The export's frame count: the timeline end (24 without clips) limited by max_frames (0 counts
// as 1), and 1 when the timeline ends at 0.
uint64_t export_frame_count(std::span<const Clip> clips, uint64_t max_frames);

// A title's opacity at frame f: ten frames of fade-in and of fade-out, 0 on its first and last
// frames.
float title_opacity(const Clip& clip, int64_t frame);

// The sheet's sampled frames: 1 when samples is 0, else up to 16, evenly spread from frame 0 to
// the timeline's last frame (frame 23 without clips).
std::vector<int64_t> sheet_sample_frames(std::span<const Clip> clips, uint64_t samples);

// The file name's extension with its ASCII letters lower-cased; nothing when there is none or
// it is not UTF-8.
using ov_core::sys::lowercase_extension;

// The absolute path of a media item's file, when the table holds its id and the path stays
// inside the project folder.
std::optional<std::filesystem::path> media_file(const std::filesystem::path& project_root, const MediaPaths& paths,
                                                const std::string& media_id);

// ---- Sound track ----

inline constexpr uint32_t kSoundRate = ov_engine::audio::kMixSampleRate;
inline constexpr float kDuckDb = -8.0f;
inline constexpr uint64_t kSoundFadeIn = 2400;   // 50 ms
inline constexpr uint64_t kSoundFadeOut = 4800;  // 100 ms

struct SoundTrackInputs {
  std::span<const Track> tracks;
  std::span<const Clip> clips;  // clip order
  const MediaPaths& media_paths;
  std::filesystem::path project_root;
  FrameRate fps;
  uint64_t frame_count = 0;
};

// ceil(frame_count / fps x 48000), exactly.
uint64_t sound_mix_length(uint64_t frame_count, FrameRate fps);

// The clips of the mix, in clip order: dialogue, music and effects tracks that are not muted,
// with media audio and the synthetic sounds that titles name. A clip's samples past what the
// mix can hear are not kept (the mix comes out the same).
std::vector<ov_engine::audio::AudioTrackClip> sound_track_clips(const SoundTrackInputs& in);

// Mixes the clips and writes media/cache/mix_<uuid>.wav: its absolute path, nothing when no clip
// gave sound, or the write's error text.
std::expected<std::optional<std::filesystem::path>, std::string> build_sound_track(const SoundTrackInputs& in);

}  // namespace ov_mcp::hub::render
