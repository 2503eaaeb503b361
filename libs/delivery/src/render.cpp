// Headless renders of a timeline: the cut export (every frame composed by the media engine's
// compositor, then encoded as H.264 with a mono mix) and the frame sheet (frames composed the
// same way, laid out as a PNG contact sheet). Both run on the caller's thread, hold the engine
// lock only while they read the timeline, and keep nothing afterwards but their file.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ov/core/ids.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/delivery/plan.hpp"
#include "ov/delivery/presets.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/compose.hpp"
#include "ov/engine/cut_pictures.hpp"
#include "ov/engine/delivery_sound.hpp"
#include "ov/engine/gpu/picture_engine.hpp"
#include "ov/engine/grade.hpp"
#include "ov/engine/image.hpp"
#include "ov/engine/titles.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/engine/video_io/stills.hpp"
#include "ov/plugins/registry.hpp"
#include "ov/scene3d/renderer.hpp"

namespace ov_delivery {

namespace json = ov_core::json;
namespace fs = std::filesystem;
namespace audio = ov_engine::audio;
namespace video_io = ov_engine::video_io;
using ov_core::model::MediaItem;
using ov_core::model::Timeline;
using ov_core::model::TrackKind;
namespace source = ov_core::model::clip_source;

namespace render {

namespace {

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace

std::optional<int64_t> timeline_end(std::span<const Clip> clips) {
  if (clips.empty()) return std::nullopt;
  int64_t end = std::numeric_limits<int64_t>::min();
  for (const Clip& c : clips) end = std::max(end, saturating_add(c.start_frame, c.duration_frames));
  return std::max<int64_t>(end, 0);
}

uint64_t export_frame_count(std::span<const Clip> clips, uint64_t max_frames) {
  const int64_t end = timeline_end(clips).value_or(24);
  if (end == 0) return 1;
  return std::min(static_cast<uint64_t>(end), std::max<uint64_t>(max_frames, 1));
}

std::expected<ExportSpan, std::string> export_span(const Timeline& timeline, std::span<const Clip> clips,
                                                   std::optional<ov_delivery::Range> range,
                                                   uint64_t max_frames) {
  const uint64_t limit = std::max<uint64_t>(max_frames, 1);
  if (!range) return ExportSpan{0, export_frame_count(clips, max_frames)};
  if (*range == ov_delivery::Range::WholeCut) return ExportSpan{0, export_frame_count(clips, limit)};
  if (!timeline.mark_in && !timeline.mark_out) return std::unexpected(std::string("The timeline has no In or Out mark"));
  const int64_t in = std::max<int64_t>(timeline.mark_in.value_or(0), 0);
  const int64_t out = timeline.mark_out ? *timeline.mark_out : timeline_end(clips).value_or(0);
  if (out <= in) {
    return std::unexpected(
        fmt::format("The timeline's Out (frame {}) is not after its In (frame {})", out, in));
  }
  return ExportSpan{static_cast<uint64_t>(in), std::min(static_cast<uint64_t>(out - in), limit)};
}

ov_delivery::FrameSize export_size(const Timeline& timeline, uint32_t width,
                                           std::optional<uint32_t> height) {
  if (height && width > 0) return {width, *height};
  if (height) return ov_delivery::delivery_size_by_height(timeline.width, timeline.height, *height);
  return ov_delivery::delivery_size(timeline.width, timeline.height, width);
}

json::Value loudness_report(const ov_engine::audio::DeliverySound& sound, ov_delivery::Loudness target) {
  if (!sound.measured) return nullptr;
  auto figure = [](double x) -> json::Value {
    if (!std::isfinite(x)) return nullptr;
    return std::round(x * 100.0) / 100.0;
  };
  json::Value out = json::Value::object();
  out["gain_db"] = figure(sound.gain_db);
  out["integrated_lufs"] = figure(sound.measured->integrated_lufs);
  out["limited"] = sound.limited;
  out["target"] = std::string(ov_delivery::loudness_spec(target).name);
  out["true_peak_dbtp"] = figure(sound.measured->true_peak_dbtp);
  return out;
}

std::vector<int64_t> sheet_sample_frames(std::span<const Clip> clips, uint64_t samples) {
  const auto end = timeline_end(clips);
  const int64_t span = end ? std::max<int64_t>(*end - 1, 0) : 23;
  const uint64_t n = samples == 0 ? 1 : std::min<uint64_t>(samples, 16);
  std::vector<int64_t> frames;
  for (uint64_t j = 0; j < n; ++j) {
    frames.push_back(n == 1 ? 0 : static_cast<int64_t>(static_cast<__int128>(span) * j / (n - 1)));
  }
  return frames;
}

std::expected<std::optional<ov_core::sys::OwnedTemp>, std::string> build_sound_track(const SoundTrackInputs& in) {
  const fs::path path = in.project_root / fmt::format("media/cache/mix_{}.wav", ov_core::ids::uuid_v4_hex());
  auto written = audio::write_sound_track_temp(in, path);
  if (!written) return std::unexpected(written.error().message());
  return std::move(*written);
}

namespace {

// The largest picture side the picture engine and the 3D renderer accept.
constexpr uint32_t kMaxExportSide = 8192;

}  // namespace

std::string size_out_of_range(uint32_t width, uint32_t height) {
  return fmt::format("Export size {}x{} is out of range: width and height must be between 1 and {}", width, height,
                     kMaxExportSide);
}

std::optional<std::string> check_export_size(const SoundTrackInputs& sound, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxExportSide || height > kMaxExportSide)
    return size_out_of_range(width, height);
  // The mix streams, so its memory does not grow with the cut; but a WAV file counts its bytes
  // in 32 bits: a longer mix would lose its end.
  if (sound_mix_length(sound.frame_count, sound.fps) > audio::kMaxStereoFloatWavFrames &&
      sound_track_memory(sound) > 0) {
    return fmt::format("Export too long: the sound track of {} frames is longer than a WAV file holds; lower "
                       "max_frames",
                       sound.frame_count);
  }
  return std::nullopt;
}

bool has_3d_clip(std::span<const Clip> clips) {
  return std::ranges::any_of(clips,
                             [](const Clip& c) { return std::holds_alternative<source::ThreeDScene>(c.source); });
}

std::expected<void, std::string> encode_pictures(const ov_engine::compose::CutRecords& records,
                                                 ov_engine::compose::PictureJob job,
                                                 const ov_3d::scene::Scene3D* scene,
                                                 video_io::FrameWriter& writer,
                                                 const std::function<void(uint64_t, uint64_t)>& progress,
                                                 std::stop_token stop) {
  // The 3D renderer is made only for a cut that has a 3D clip; one that cannot be made leaves
  // those frames black.
  std::optional<ov_3d::renderer::Renderer3D> renderer;
  if (scene != nullptr && has_3d_clip(records.clips)) {
    if (auto made = ov_3d::renderer::Renderer3D::new_headless()) renderer.emplace(std::move(*made));
  }
  if (renderer) {
    job.render_3d = [&](float secs, uint32_t w, uint32_t h) {
      auto pixels =
          renderer->render_scene_rgba8(*scene, w, h, ov_3d::scene::RenderPassMode::PbrBeauty, std::nullopt, secs);
      return pixels ? std::optional<std::vector<uint8_t>>(std::move(*pixels)) : std::nullopt;
    };
  }
  const uint64_t frame_count = job.frame_count;
  // Frames reach the encoder in its own planar format, with the colour it labels the file with.
  job.planar = writer.pipe_format();
  job.colour = writer.settings().colour;
  const bool planar = job.planar.has_value();
  // A busy encoder can hold a frame's write for long: a stop ends it there too. Only while
  // frames go in; the callback is over before the caller finishes the encode.
  const std::stop_callback kill_encoder(stop, [&] { writer.kill(); });
  // Dropping the writer on a failure kills the encoder and removes the partial file.
  auto composed = ov_engine::compose::compose_cut(
      records, job,
      [&](uint64_t i, std::span<const uint8_t> frame) -> ov_engine::EngineResult<void> {
        if (auto written = planar ? writer.write_planar(frame) : writer.write(frame); !written) return written;
        if (progress) progress(i + 1, frame_count);
        return {};
      },
      stop);
  if (!composed) return std::unexpected(composed.error().display());
  return {};
}

}  // namespace render

}  // namespace ov_delivery
