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
#include "ov/mcp/hub.hpp"
#include "ov/plugins/registry.hpp"
#include "ov/scene3d/renderer.hpp"
#include "log.hpp"
#include "stopped.hpp"
#include "timeline_read.hpp"

namespace ov_mcp::hub {

namespace json = ov_core::json;
namespace fs = std::filesystem;
namespace audio = ov_engine::audio;
namespace video_io = ov_engine::video_io;
namespace delivery = ov_delivery;
namespace render = ov_delivery::render;
using ov_core::model::MediaItem;
using ov_core::model::Timeline;
using ov_core::model::TrackKind;
namespace source = ov_core::model::clip_source;

namespace {

using render::Clip;
using render::MediaPaths;
using render::Track;
using TextResult = std::expected<json::Value, std::string>;

constexpr uint32_t kTileWidth = 320;
constexpr uint32_t kTileHeight = 180;
constexpr uint32_t kSheetColumns = 4;

std::string new_cache_path(std::string_view stem, std::string_view extension) {
  return fmt::format("media/cache/{}_{}.{}", stem, ov_core::ids::uuid_v4_hex(), extension);
}

// The records the engine's picture path reads, borrowing `tl`.
ov_engine::compose::CutRecords records_of(const fs::path& root, const TimelineData& tl) {
  ov_engine::compose::CutRecords records;
  records.root = root;
  records.tracks = tl.tracks;
  records.clips = tl.clips;
  records.transitions = tl.transitions;
  records.media_paths = tl.media_paths;
  records.media_kinds = tl.media_kinds;
  records.fps = tl.fps;
  return records;
}

}  // namespace

TextResult MultiAgentHub::export_cut_headless(const std::optional<std::string>& timeline_id, uint64_t max_frames,
                                              uint32_t width, uint32_t height, std::stop_token stop,
                                              const ExportProgress& progress) const {
  // This call names both sides: a side of 0 is refused, never taken for the timeline's aspect.
  if (width == 0 || height == 0) return std::unexpected(render::size_out_of_range(width, height));
  return export_cut(CutExportRequest{.timeline_id = timeline_id,
                                     .range = std::nullopt,
                                     .max_frames = max_frames,
                                     .width = width,
                                     .height = height,
                                     .preset = delivery::Preset::H264Mp4,
                                     .loudness = delivery::Loudness::Off,
                                     .destination = std::nullopt,
                                     .mono_sound = true},
                    std::move(stop), progress);
}

TextResult MultiAgentHub::export_cut(const CutExportRequest& request, std::stop_token stop,
                                     const ExportProgress& progress) const {
  if (stop.stop_requested()) return program_closed();
  auto read = read_timeline(engine(), request.timeline_id);
  if (!read) return std::unexpected(read.error());
  const TimelineData& tl = *read;
  const fs::path& root = project_root_;

  auto span = render::export_span(tl.timeline, tl.clips, request.range, request.max_frames);
  if (!span) return std::unexpected(span.error());
  const uint64_t first_frame = span->first;
  const uint64_t frame_count = span->count;
  const auto size = render::export_size(tl.timeline, request.width, request.height);
  const uint32_t width = size.width;
  const uint32_t height = size.height;
  const delivery::PresetSpec& preset = delivery::preset_spec(request.preset);
  const ExportLog log(fmt::format("the cut ({}x{}, {})", width, height, preset.name));
  // The sound is mixed up to the range's end and written from its first frame.
  render::SoundTrackInputs sound{tl.tracks, tl.clips, tl.media_paths, root, tl.fps, first_frame + frame_count};
  sound.transitions = tl.transitions;
  if (auto refused = render::check_export_size(sound, width, height)) return std::unexpected(*refused);
  if (auto refused = delivery::check_preset_size(request.preset, {width, height})) return std::unexpected(*refused);

  if (stop.stop_requested()) return program_closed();

  // The sound track comes first, so the encoder takes it with the frames as they are made. The
  // mix is only a step towards the video: a temporary that goes whether or not the encode worked.
  const auto target = delivery::loudness_spec(request.loudness).target_lufs;
  auto wav = audio::write_delivery_sound(sound, first_frame, target, delivery::kTruePeakCeilingDbtp,
                                         root / new_cache_path("mix", "wav"), stop, request.mono_sound ? 1 : 2);
  if (stop.stop_requested()) return program_closed();
  if (!wav) return std::unexpected(wav.error());
  const std::optional<fs::path> wav_path = wav->wav ? std::optional<fs::path>(wav->wav->path()) : std::nullopt;

  const std::string rel_path = new_cache_path("cut", preset.extension);
  const fs::path abs_path = request.destination ? *request.destination : root / rel_path;
  const ov_engine::compose::CutRecords records = records_of(root, tl);
  video_io::EncodeSettings settings{width, height, tl.fps.num, video_io::VideoCodec::H264, tl.fps.den,
                                    preset.video_args, preset.audio_args, ov_engine::compose::delivery_colour(records)};
  auto writer = video_io::FrameWriter::start(settings, wav_path, abs_path);
  if (!writer) return std::unexpected(writer.error().display());
  {
    // Plug-in listings, private effects and other exports wait for the whole frame loop.
    auto registry = plugins().lock();
    std::optional<ov_3d::scene::Scene3D> scene;
    if (render::has_3d_clip(tl.clips)) scene.emplace(*scene_3d().lock());
    ov_engine::compose::PictureJob job;
    job.first_frame = first_frame;
    job.frame_count = frame_count;
    job.width = width;
    job.height = height;
    job.plugins = &*registry;
    job.decoder_started = options().on_export_decoder_start;
    auto composed = render::encode_pictures(records, std::move(job), scene ? &*scene : nullptr, *writer,
                                            progress, stop);
    if (!composed) {
      if (stop.stop_requested()) return program_closed();
      return std::unexpected(composed.error());
    }
  }
  if (stop.stop_requested()) return program_closed();
  if (auto finished = writer->finish(); !finished) return std::unexpected(finished.error().display());

  json::Value result = json::Value::object();
  result["abs_path"] = abs_path.string();
  result["first_frame"] = first_frame;
  result["fps"] = tl.fps.rounded();
  result["fps_den"] = tl.fps.den;
  result["fps_num"] = tl.fps.num;
  result["frames_exported"] = writer->frames_written();
  result["height"] = height;
  result["loudness"] = render::loudness_report(*wav, request.loudness);
  result["preset"] = std::string(preset.name);
  if (!request.destination) result["rel_path"] = rel_path;
  result["timeline_id"] = tl.timeline.id.str();
  result["width"] = width;
  return result;
}

TextResult MultiAgentHub::render_frame_sheet_headless(const std::optional<std::string>& timeline_id,
                                                      uint64_t samples, std::stop_token stop) const {
  if (stop.stop_requested()) return program_closed();
  const ExportLog log("a frame sheet");
  auto read = read_timeline(engine(), timeline_id);
  if (!read) return std::unexpected(read.error());
  const TimelineData& tl = *read;

  std::vector<video_io::SheetFrame> tiles;
  const ov_engine::compose::CutRecords records = records_of(project_root_, tl);
  // The sheet's tiles are composed as the export's frames are, on a picture engine of its own,
  // started only when a tile is graded, keyed or under a band (without a GPU, nothing is).
  ov_engine::compose::OnDemandPictureOps ops;
  auto registry = plugins().lock();
  for (int64_t f : render::sheet_sample_frames(tl.clips, samples)) {
    if (stop.stop_requested()) return program_closed();
    tiles.push_back(video_io::SheetFrame{
        kTileWidth, kTileHeight,
        ov_engine::compose::sheet_tile(records, f, kTileWidth, kTileHeight, &ops, &*registry, stop)});
  }
  // The sheet is written in one go below: stopping before it leaves no file.
  if (stop.stop_requested()) return program_closed();

  const std::string rel_path = new_cache_path("sheet", "png");
  const fs::path abs_path = project_root_ / rel_path;
  auto written = video_io::render_frame_sheet(tiles, kSheetColumns, kTileWidth, kTileHeight, abs_path);
  if (!written) return std::unexpected(written.error().display());

  json::Value result = json::Value::object();
  result["abs_path"] = abs_path.string();
  result["rel_path"] = rel_path;
  result["tiles"] = static_cast<uint64_t>(tiles.size());
  result["timeline_id"] = tl.timeline.id.str();
  return result;
}

}  // namespace ov_mcp::hub
