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

#include "failures.hpp"
#include "ov/core/ids.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/delivery/deliver.hpp"
#include "ov/delivery/export_log.hpp"
#include "ov/delivery/plan.hpp"
#include "ov/delivery/presets.hpp"
#include "ov/delivery/sheet.hpp"
#include "ov/delivery/timeline.hpp"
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
#include "ov/render3d/renderer.hpp"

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

std::string new_cache_path(std::string_view stem, std::string_view extension) {
  return fmt::format("media/cache/{}_{}.{}", stem, ov_core::ids::uuid_v4_hex(), extension);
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

namespace {

// A figure as export_cut answers it: null where it is not finite.
json::Value figure_json(const std::optional<double>& figure) {
  return figure ? json::Value(*figure) : json::Value(nullptr);
}

}  // namespace

std::optional<LoudnessReport> loudness_report(const audio::DeliverySound& sound, Loudness target) {
  if (!sound.measured) return std::nullopt;
  auto figure = [](double x) -> std::optional<double> {
    if (!std::isfinite(x)) return std::nullopt;
    return std::round(x * 100.0) / 100.0;
  };
  LoudnessReport out;
  out.gain_db = figure(sound.gain_db);
  out.integrated_lufs = figure(sound.measured->integrated_lufs);
  out.limited = sound.limited;
  out.target = target;
  out.true_peak_dbtp = figure(sound.measured->true_peak_dbtp);
  return out;
}

std::expected<DeliveryResult, DeliveryError> deliver(const ProjectAccess& project, const DeliveryRequest& request,
                                                     std::stop_token stop, const Progress& progress) {
  if (stop.stop_requested()) return stopped();
  auto read = project.read_timeline(request.timeline_id);
  if (!read) return std::unexpected(read.error());
  const TimelineData& tl = *read;
  const fs::path& root = project.project_root();

  auto span = render::export_span(tl.timeline, tl.clips, request.range, request.max_frames);
  if (!span) return refused(span.error());
  const uint64_t first_frame = span->first;
  const uint64_t frame_count = span->count;
  const auto size = render::export_size(tl.timeline, request.width, request.height);
  const uint32_t width = size.width;
  const uint32_t height = size.height;
  const PresetSpec& preset = preset_spec(request.preset);
  const ExportLog log(fmt::format("the cut ({}x{}, {})", width, height, preset.name));
  // The sound is mixed up to the range's end and written from its first frame.
  render::SoundTrackInputs sound{tl.tracks, tl.clips, tl.media_paths, root, tl.fps, first_frame + frame_count};
  sound.transitions = tl.transitions;
  if (auto refusal = render::check_export_size(sound, width, height)) return refused(*refusal);
  if (auto refusal = check_preset_size(request.preset, {width, height})) return refused(*refusal);

  if (stop.stop_requested()) return stopped();

  // The sound track comes first, so the encoder takes it with the frames as they are made. The
  // mix is only a step towards the video: a temporary that goes whether or not the encode worked.
  const auto target = loudness_spec(request.loudness).target_lufs;
  auto wav = audio::write_delivery_sound(sound, first_frame, target, kTruePeakCeilingDbtp,
                                         root / render::new_cache_path("mix", "wav"), stop, request.mono_sound ? 1 : 2);
  if (stop.stop_requested()) return stopped();
  if (!wav) return failed(wav.error().text());
  const std::optional<fs::path> wav_path = wav->wav ? std::optional<fs::path>(wav->wav->path()) : std::nullopt;

  const std::string rel_path = render::new_cache_path("cut", preset.extension);
  const fs::path abs_path = request.destination ? *request.destination : root / rel_path;
  const ov_engine::compose::CutRecords records = records_of(root, tl);
  video_io::EncodeSettings settings{width, height, tl.fps, video_io::VideoCodec::H264,
                                    preset.video_args, preset.audio_args, ov_engine::compose::delivery_colour(records)};
  auto writer = video_io::FrameWriter::start(settings, wav_path, abs_path);
  if (!writer) return failed(writer.error().display());
  std::expected<void, std::string> composed;
  auto frames = [&](const ov_plugins::PluginRegistry& registry, const ov_3d::scene::Scene3D* scene) {
    ov_engine::compose::PictureJob job;
    job.first_frame = first_frame;
    job.frame_count = frame_count;
    job.width = width;
    job.height = height;
    job.plugins = &registry;
    job.decoder_started = project.decoder_started();
    composed = render::encode_pictures(records, std::move(job), scene, *writer, progress, stop);
  };
  // Plug-in listings, private effects and other exports wait for the whole frame loop.
  project.with_plugins(render::has_3d_clip(tl.clips), frames);
  if (!composed) {
    if (stop.stop_requested()) return stopped();
    return failed(composed.error());
  }
  if (stop.stop_requested()) return stopped();
  if (auto finished = writer->finish(); !finished) return failed(finished.error().display());

  DeliveryResult result;
  result.abs_path = abs_path;
  if (!request.destination) result.rel_path = rel_path;
  result.first_frame = first_frame;
  result.frames_written = writer->frames_written();
  result.width = width;
  result.height = height;
  result.fps = tl.fps;
  result.preset = request.preset;
  result.loudness = loudness_report(*wav, request.loudness);
  result.timeline_id = tl.timeline.id.str();
  return result;
}

json::Value answer_json(const DeliveryResult& r) {
  json::Value result = json::Value::object();
  result["abs_path"] = r.abs_path.string();
  result["first_frame"] = r.first_frame;
  result["fps"] = r.fps.rounded();
  result["fps_den"] = r.fps.den;
  result["fps_num"] = r.fps.num;
  if (r.frames_written) result["frames_exported"] = *r.frames_written;
  result["height"] = r.height;
  if (r.loudness) {
    json::Value loudness = json::Value::object();
    loudness["gain_db"] = figure_json(r.loudness->gain_db);
    loudness["integrated_lufs"] = figure_json(r.loudness->integrated_lufs);
    loudness["limited"] = r.loudness->limited;
    loudness["target"] = std::string(loudness_spec(r.loudness->target).name);
    loudness["true_peak_dbtp"] = figure_json(r.loudness->true_peak_dbtp);
    result["loudness"] = std::move(loudness);
  } else {
    result["loudness"] = nullptr;
  }
  result["preset"] = std::string(preset_spec(r.preset).name);
  if (r.rel_path) result["rel_path"] = *r.rel_path;
  result["timeline_id"] = r.timeline_id;
  result["width"] = r.width;
  return result;
}

std::optional<LoudnessReport> answer_loudness(const json::Value& answer) {
  auto loudness = answer.find("loudness");
  if (loudness == answer.end() || !loudness->is_object()) return std::nullopt;
  auto figure = [&](std::string_view key) -> std::optional<double> {
    auto it = loudness->find(std::string(key));
    if (it == loudness->end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  LoudnessReport out;
  out.gain_db = figure("gain_db");
  out.integrated_lufs = figure("integrated_lufs");
  auto limited = loudness->find("limited");
  out.limited = limited != loudness->end() && limited->is_boolean() && limited->get<bool>();
  auto target = loudness->find("target");
  if (target != loudness->end() && target->is_string())
    out.target = loudness_named(target->get<std::string>()).value_or(Loudness::Off);
  out.true_peak_dbtp = figure("true_peak_dbtp");
  return out;
}

namespace {

constexpr uint32_t kTileWidth = 320;
constexpr uint32_t kTileHeight = 180;
constexpr uint32_t kSheetColumns = 4;

}  // namespace

std::expected<FrameSheet, DeliveryError> render_frame_sheet(const ProjectAccess& project,
                                                            const std::optional<std::string>& timeline_id,
                                                            uint64_t samples, std::stop_token stop) {
  if (stop.stop_requested()) return stopped();
  const ExportLog log("a frame sheet");
  auto read = project.read_timeline(timeline_id);
  if (!read) return std::unexpected(read.error());
  const TimelineData& tl = *read;

  std::vector<video_io::SheetFrame> tiles;
  const ov_engine::compose::CutRecords records = records_of(project.project_root(), tl);
  // The sheet's tiles are composed as the export's frames are, on a picture engine of its own,
  // started only when a tile is graded, keyed or under a band (without a GPU, nothing is).
  ov_engine::compose::OnDemandPictureOps ops;
  std::expected<FrameSheet, DeliveryError> sheet = stopped();
  auto compose_and_write = [&](const ov_plugins::PluginRegistry& registry, const ov_3d::scene::Scene3D*) {
    for (int64_t f : render::sheet_sample_frames(tl.clips, samples)) {
      if (stop.stop_requested()) return;
      tiles.push_back(video_io::SheetFrame{
          kTileWidth, kTileHeight,
          ov_engine::compose::sheet_tile(records, f, kTileWidth, kTileHeight, &ops, &registry, stop)});
    }
    // The sheet is written in one go below: stopping before it leaves no file.
    if (stop.stop_requested()) return;

    const std::string rel_path = render::new_cache_path("sheet", "png");
    const fs::path abs_path = project.project_root() / rel_path;
    auto written = video_io::render_frame_sheet(tiles, kSheetColumns, kTileWidth, kTileHeight, abs_path);
    if (!written) {
      sheet = failed(written.error().display());
      return;
    }
    sheet = FrameSheet{abs_path, rel_path, static_cast<uint64_t>(tiles.size()), tl.timeline.id.str()};
  };
  // The registry stays held until the sheet is written.
  project.with_plugins(false, compose_and_write);
  return sheet;
}

}  // namespace ov_delivery
