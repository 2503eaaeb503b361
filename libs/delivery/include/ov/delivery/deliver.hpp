#pragma once
// A master of a timeline made on this machine: every frame of the range composed by the media
// engine's compositor and encoded in the preset's format at the timeline's rate, with the cut's
// sound mixed, measured and brought to its loudness target. The desktop's Deliver…, `orvane
// deliver` and the agents' export_cut all make it here, through the project's access.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "ov/core/json.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/delivery/access.hpp"
#include "ov/delivery/error.hpp"
#include "ov/delivery/presets.hpp"
#include "ov/engine/delivery_sound.hpp"

namespace ov_delivery {

// What a delivery makes: which frames, at what size, in which format, with its sound at which
// loudness, and where the file goes.
struct DeliveryRequest {
  std::optional<std::string> timeline_id;
  // None: from frame 0. The whole cut, or the timeline's In to Out (either mark alone runs from
  // the start or to the end; neither is refused).
  std::optional<Range> range;
  // At most this many frames from the range's first.
  std::uint64_t max_frames = UINT64_MAX;
  // No height: `width` wide with the timeline's aspect, or with width 0 the timeline's own size.
  // A height with width 0: that tall with the timeline's aspect.
  std::uint32_t width = 1280;
  std::optional<std::uint32_t> height = 720;
  Preset preset = Preset::H264Mp4;
  Loudness loudness = Loudness::Off;
  // The file to write (its folder must exist); none: media/cache/cut_<uuid>.<the preset's
  // extension> in the project.
  std::optional<std::filesystem::path> destination;
  // The sound as one mono channel (each sound as it is, a stereo one as its sides summed at
  // -3 dB each, no pan), as an export asked for without a preset always had it; else stereo.
  bool mono_sound = false;
};

// How loud the delivered sound measured, each figure to a hundredth (none where it is not finite:
// a silent mix has no integrated loudness and no peak).
struct LoudnessReport {
  std::optional<double> gain_db;  // the gain the mix was brought to its target by
  std::optional<double> integrated_lufs;
  bool limited = false;  // the limiter took peaks down
  Loudness target = Loudness::Off;
  std::optional<double> true_peak_dbtp;
};

// The master a delivery wrote.
struct DeliveryResult {
  std::filesystem::path abs_path;
  // Without a destination, where it is in the project (media/cache/cut_<uuid>.<extension>).
  std::optional<std::string> rel_path;
  std::uint64_t first_frame = 0;
  // The frames written; none for a master a farm is still to render.
  std::optional<std::uint64_t> frames_written;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ov_core::model::FrameRate fps;
  Preset preset = Preset::H264Mp4;
  // None without sound.
  std::optional<LoudnessReport> loudness;
  std::string timeline_id;
};

// Frames handed to the encoder of the frames to deliver, on the delivery's thread.
using Progress = std::function<void(std::uint64_t frames_done, std::uint64_t frames)>;

// Makes the master the request asks for from the project `project` gives access to, on the
// caller's thread: the timeline is read at one moment, then the sound is mixed into a temporary
// under media/cache and the frames composed and encoded with the plug-in registry held. The file
// is written under a temporary name and named when whole. A stop ends it within a frame: the
// encoder is killed and reaped, no file is left, and the error is DeliveryError::stopped().
std::expected<DeliveryResult, DeliveryError> deliver(const ProjectAccess& project, const DeliveryRequest& request,
                                                     std::stop_token stop = {}, const Progress& progress = {});

// The loudness the answer tells of the delivered sound `sound`: none when it has none.
std::optional<LoudnessReport> loudness_report(const ov_engine::audio::DeliverySound& sound, Loudness target);

// The answer export_cut gives for a delivery (keys sorted): {abs_path, first_frame, fps (whole
// frames a second), fps_den, fps_num, frames_exported (when written), height, loudness (null
// without sound, else {gain_db, integrated_lufs, limited, target, true_peak_dbtp}), preset,
// rel_path (without a destination), timeline_id, width}.
ov_core::json::Value answer_json(const DeliveryResult& result);

// The loudness an answer of answer_json tells (a farm's ticket keeps its delivery's answer): none
// when it has none (no sound).
std::optional<LoudnessReport> answer_loudness(const ov_core::json::Value& answer);

}  // namespace ov_delivery
