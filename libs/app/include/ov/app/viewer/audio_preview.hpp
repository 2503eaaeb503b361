#pragma once
// The sound of the preview: while the viewer plays, the selected timeline's dialogue, music and
// effects clips are mixed (by the media engine's sound-track rules) from the playhead to the
// end into one mono WAV in the project's cache folder, and the audio-player seam plays it.
// Each start stops the player first, so there is never more than one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ov/app/seams.hpp"
#include "ov/core/model/clip.hpp"
#include "ov/core/model/media.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/engine/sound_cache.hpp"

namespace ov_app::viewer {

struct AudioPreviewInputs {
  std::filesystem::path root;  // the project folder
  std::span<const ov_core::model::Track> tracks;
  std::span<const ov_core::model::Clip> clips;
  std::span<const ov_core::model::MediaItem> bin_media;
  ov_core::model::FrameRate rate;  // the timeline's
  double playhead_secs = 0.0;
  // The timeline view's preview volume of a clip (linear); none: 1.
  std::function<float(const ov_core::model::Clip&)> clip_gain;
  // The app's decoded files, kept between starts; none: every file is decoded again.
  ov_engine::audio::SoundCache* sounds = nullptr;
};

// <project>/media/cache/preview_audio.wav
std::filesystem::path preview_audio_path(const std::filesystem::path& root);

// The samples to play, 48 kHz mono, from the playhead to the end of the mix (the timeline's
// end, at least 24 frames); none when the timeline is empty, the playhead is past the end or
// no clip makes a sound.
std::optional<std::vector<float>> plan_preview_audio(const AudioPreviewInputs& in);

// Stops the player; then writes the plan's samples to the preview file, a block at a time, and
// plays it: true once the player started. Silence (and no file) whenever there is nothing to
// hear; a failed write or start leaves no player.
bool start_audio_preview(AudioPlayer& player, const AudioPreviewInputs& in);

}  // namespace ov_app::viewer
