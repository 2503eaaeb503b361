#pragma once
// The arithmetic of the headless cut export, its sound track and the frame sheet: which frames
// exist, the shots the picture is read in, how titles fade and which sounds a timeline asks
// for. Which clip shows at a frame and which of its source frames is the media engine's
// reading of the cut (ov_engine::cut), the one the desktop's viewer reads too. Kept apart from
// the rendering so each rule can be checked on its own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ov/core/model/clip.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/delivery/presets.hpp"
#include "ov/engine/audio.hpp"
#include "ov/core/json.hpp"
#include "ov/engine/cut.hpp"
#include "ov/engine/cut_pictures.hpp"
#include "ov/engine/delivery_sound.hpp"
#include "ov/engine/sound_track.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/scene3d/scene.hpp"
#include <functional>
#include <stop_token>

namespace ov_delivery::render {

using ov_core::model::Clip;
using ov_core::model::Track;

// Media id text -> the item's path relative to the project folder, for every bin item.
using ov_engine::audio::MediaPaths;

// A timeline's rate, num / den frames a second, and the timeline's own.
using ov_core::model::FrameRate;
inline FrameRate timeline_rate(const ov_core::model::Timeline& timeline) { return FrameRate::of(timeline); }


// start_frame <= f < start_frame + duration_frames (without overflow).
using ov_core::model::covers;

// The largest start + duration over the clips, 0 when negative; nothing without clips.
std::optional<int64_t> timeline_end(std::span<const Clip> clips);

// The export's frame count: the timeline end (24 without clips) limited by max_frames (0 counts
// as 1), and 1 when the timeline ends at 0.
uint64_t export_frame_count(std::span<const Clip> clips, uint64_t max_frames);

// The frames an export makes: `count` from `first` on.
struct ExportSpan {
  uint64_t first = 0;
  uint64_t count = 0;
  friend bool operator==(const ExportSpan&, const ExportSpan&) = default;
};

// The frames of a range of the timeline, at most max_frames (0 counts as 1) of them: without a
// range, from frame 0 as export_frame_count has it; the whole cut is that without a limit; In
// to Out runs from In (frame 0 without one) to the frame before Out (the timeline's end without
// one). Errors: "The timeline has no In or Out mark", "The timeline's Out (frame O) is not after
// its In (frame I)".
std::expected<ExportSpan, std::string> export_span(const ov_core::model::Timeline& timeline, std::span<const Clip> clips,
                                                   std::optional<ov_delivery::Range> range,
                                                   uint64_t max_frames);

// The picture size asked: width x height; without a height, width wide with the timeline's
// aspect, or with width 0 the timeline's size; with a height and width 0, height tall with the
// timeline's aspect (made even, as delivery_size has them).
ov_delivery::FrameSize export_size(const ov_core::model::Timeline& timeline, uint32_t width,
                                           std::optional<uint32_t> height);

// A new file's place under the project's cache: media/cache/<stem>_<uuid>.<extension>.
std::string new_cache_path(std::string_view stem, std::string_view extension);

// A title's opacity at frame f: ten frames of fade-in and of fade-out, 0 on its first and last
// frames.
using ov_core::model::title_opacity;  // shared with the desktop viewer

// The clip whose picture fills frame f, and the shots the picture is read in: the engine's.
using ov_engine::compose::picture_clip;
using ov_engine::compose::picture_shots;
using ov_engine::compose::Shot;

// The sheet's sampled frames: 1 when samples is 0, else up to 16, evenly spread from frame 0 to
// the timeline's last frame (frame 23 without clips).
std::vector<int64_t> sheet_sample_frames(std::span<const Clip> clips, uint64_t samples);

// The file name's extension with its ASCII letters lower-cased; nothing when there is none or
// it is not UTF-8.
using ov_core::sys::lowercase_extension;

// ---- Sound track ----
// The rules are the media engine's (shared with the desktop's preview playback).

using ov_engine::audio::kDuckDb;
using ov_engine::audio::kSoundFadeIn;
using ov_engine::audio::kSoundFadeOut;
using ov_engine::audio::kSoundRate;
using ov_engine::audio::sound_mix_length;
using ov_engine::audio::sound_track_clips;
using ov_engine::audio::sound_track_memory;
using ov_engine::audio::SoundTrackInputs;

// Mixes the clips into a temporary beside media/cache/mix_<uuid>.wav (removed when it goes):
// nothing when no clip gave sound, or the write's error text.
std::expected<std::optional<ov_core::sys::OwnedTemp>, std::string> build_sound_track(const SoundTrackInputs& in);

// The refusal of an export that the GPU or the machine's memory cannot take, before any work
// starts; nothing when it can go ahead. Frames go to the encoder as they are made and the mix
// to its file a block at a time, so a cut's length costs no memory of itself: only what its
// sound clips hold counts.
std::optional<std::string> check_export_size(const SoundTrackInputs& sound, uint32_t width, uint32_t height);
// "Export size WxH is out of range: ...": the refusal of a side of 0 or above the largest.
std::string size_out_of_range(uint32_t width, uint32_t height);

// ---- The picture of a delivery ----

// Whether any clip shows a 3D scene.
bool has_3d_clip(std::span<const Clip> clips);

// Composes the job's frames and hands each to `writer`, telling `progress` of each: the picture
// path of every delivery, on one machine and on a farm's node alike. With a scene, 3D clips are
// rendered from it (when the cut has one). The caller finishes the writer; an error (or a stop)
// leaves it to be dropped.
std::expected<void, std::string> encode_pictures(const ov_engine::compose::CutRecords& records,
                                                 ov_engine::compose::PictureJob job,
                                                 const ov_3d::scene::Scene3D* scene,
                                                 ov_engine::video_io::FrameWriter& writer,
                                                 const std::function<void(uint64_t, uint64_t)>& progress,
                                                 std::stop_token stop);

}  // namespace ov_delivery::render
