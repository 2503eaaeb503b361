// The hub's 3D scene operations: snapshot, save and reload for the desktop, the staging tools
// agents use, and headless renders of the shared scene (one still, or a previs video).
//
// The scene lock and the engine lock are never held together: writers change the scene under
// the scene lock, then store a copy under the engine lock; the reload reads under the engine
// lock first and shares what it read only when no change of this process overtook it. The
// counter moves only once a change is both shared and stored. Two writers can
// reach the store in the other order than they changed the scene; each stores a whole copy, so
// a copy older than one already stored is left out and the store ends on the shared scene.
#include <atomic>
#include <mutex>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log.hpp"
#include "stopped.hpp"
#include "ov/core/ids.hpp"
#include "ov/core/model/media.hpp"
#include "ov/core/model/numbers.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/kill_point.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/engine/video_io/stills.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/render3d/renderer.hpp"
#include "ov/scene3d/spatial.hpp"

namespace ov_mcp::hub {

namespace json = ov_core::json;
using ov_3d::renderer::CameraOverride;
using ov_3d::renderer::Renderer3D;
using ov_3d::scene::RenderPassMode;
using ov_3d::scene::Scene3D;
using ov_core::CoreError;
using ov_core::CoreResult;

namespace {

using TextResult = std::expected<json::Value, std::string>;

// The plan view of render_view: high above the origin, looking straight down (the small z
// keeps the view direction off the vertical axis the look-at needs as "up").
const CameraOverride kTopDownCamera{{0.0f, 14.0f, 0.01f}, {0.0f, 0.0f, 0.0f}};

// A file name holds at most 255 bytes; "previs_" + mode + "_" + 32 hex digits + ".mp4" must fit.
constexpr size_t kMaxModeBytes = 128;
// The largest texture side of the 3D renderer under the default limits.
constexpr uint32_t kMaxPrevisSide = 8192;

// The agent a previs export is booked to.
constexpr std::string_view kPrevisAgentId = "3d_engine";

// ---- Reading a spatial command's arguments: a missing or mistyped member takes the default ----

std::string text_arg(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

float number_arg(const json::Value& args, std::string_view key, float fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return fallback;
  // Beyond the 32-bit range the number becomes an infinity, which the staging tools refuse.
  return ov_core::model::narrow_f32(it->get<double>());
}

// The mode text becomes part of a file name inside the project: a separator (or a NUL, which
// would cut the name short) could put the file anywhere, so such a text is refused; so is one
// too long for a file name, before any frame is rendered.
std::optional<std::string> unsafe_mode(std::string_view mode) {
  if (mode.size() > kMaxModeBytes)
    return fmt::format("Invalid mode: a mode must be at most {} bytes long, not {}", kMaxModeBytes, mode.size());
  if (mode.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos) return std::nullopt;
  return fmt::format("Invalid mode '{}': a mode must not contain '/', '\\' or a NUL character", mode);
}

// A previs frame's sides: what the 3D renderer's textures can take.
std::optional<std::string> previs_size_refused(uint32_t width, uint32_t height) {
  if (width >= 1 && height >= 1 && width <= kMaxPrevisSide && height <= kMaxPrevisSide) return std::nullopt;
  return fmt::format("Previs size {}x{} is out of range: width and height must be between 1 and {}", width, height,
                     kMaxPrevisSide);
}

// The relative path of a new render output: "<folder>/<stem>_<mode>_<uuid>.<extension>".
std::string new_output_path(std::string_view folder, std::string_view stem, std::string_view mode,
                            std::string_view extension) {
  return fmt::format("{}/{}_{}_{}.{}", folder, stem, mode, ov_core::ids::uuid_v4_hex(), extension);
}

// Marks a change of the shared scene whose counter step is still to come: taken while the
// scene lock is held, released once the counter moved (or the store refused the change). A
// compare-and-save that finds one pending can't tell whether its reader saw that change, so it
// refuses rather than write over it.
class PendingSceneWrite {
 public:
  explicit PendingSceneWrite(std::atomic<uint64_t>& pending) : pending_(pending) {
    pending_.fetch_add(1, std::memory_order_seq_cst);
  }
  ~PendingSceneWrite() { pending_.fetch_sub(1, std::memory_order_seq_cst); }
  PendingSceneWrite(const PendingSceneWrite&) = delete;
  PendingSceneWrite& operator=(const PendingSceneWrite&) = delete;

 private:
  std::atomic<uint64_t>& pending_;
};

}  // namespace

RenderPassMode MultiAgentHub::render_pass_for_mode(std::string_view mode) {
  if (mode == "clay") return RenderPassMode::Clay;
  if (mode == "depth") return RenderPassMode::Depth;
  if (mode == "matte") return RenderPassMode::ObjectMatte;
  if (mode == "blueprint") return RenderPassMode::Blueprint;
  return RenderPassMode::PbrBeauty;
}

MultiAgentHub::PrevisTiming MultiAgentHub::previs_timing(uint32_t fps, float duration_secs) {
  PrevisTiming t;
  t.fps = fps < 12 ? 12 : (fps > 60 ? 60 : fps);
  // Written as two comparisons so a NaN passes through both untouched, and then yields no frames.
  float d = duration_secs;
  if (d < 0.5f) d = 0.5f;
  if (d > 20.0f) d = 20.0f;
  t.duration_secs = d;
  const float count = std::round(d * static_cast<float>(t.fps));
  t.frames = std::isfinite(count) && count > 0.0f ? static_cast<uint64_t>(count) : 0;
  return t;
}

Scene3D MultiAgentHub::scene_3d_snapshot() const {
  auto scene = scene_3d_->lock();
  return scene->clone();
}

CoreResult<void> MultiAgentHub::save_scene_3d(Scene3D scene) {
  // The store would refuse this scene anyway; sharing it first would leave every later edit
  // unable to save until someone repaired the number.
  if (auto path = scene.first_non_finite())
    return std::unexpected(CoreError::json(fmt::format("{} must be a finite number", *path)));
  std::optional<PendingSceneWrite> pending;
  uint64_t order = 0;
  {
    auto shared = scene_3d_->lock();
    *shared = scene.clone();
    pending.emplace(*scene_writes_pending_);
    order = scene_store_order_->issued.fetch_add(1, std::memory_order_seq_cst) + 1;
  }
  const CoreResult<void> stored = store_scene_in_order(scene, order);
  if (!stored) return stored;
  scene_version_->fetch_add(1, std::memory_order_seq_cst);
  return {};
}

CoreResult<void> MultiAgentHub::store_scene_in_order(const Scene3D& scene, uint64_t order) {
  auto engine = engine_->lock();
  // A later change is already stored, and its copy holds this one too.
  if (order < scene_store_order_->stored) {
    ++scene_store_order_->settled;
    return {};
  }
  ++scene_store_order_->settled;
  auto stored = engine->store().save_scene_3d(scene);
  // Only a copy that reached the store supersedes: after a refused later one, this one still goes in.
  if (stored) scene_store_order_->stored = order;
  return stored;
}

CoreResult<uint64_t> MultiAgentHub::save_scene_3d_if_version(Scene3D scene, uint64_t read_version) {
  if (auto path = scene.first_non_finite())
    return std::unexpected(CoreError::json(fmt::format("{} must be a finite number", *path)));
  std::optional<PendingSceneWrite> pending;
  uint64_t order = 0;
  {
    auto shared = scene_3d_->lock();
    // Every writer marks its change pending before it lets go of the scene lock and moves the
    // counter before it unmarks it, so with none pending the counter tells the whole story.
    const uint64_t pending_now = scene_writes_pending_->load(std::memory_order_seq_cst);
    const uint64_t version_now = scene_version_->load(std::memory_order_seq_cst);
    if (pending_now != 0 || version_now != read_version)
      return std::unexpected(CoreError::validation(fmt::format(
          "the 3D scene changed in the project since it was read (version {}, now {}{}); this edit was not saved",
          read_version, version_now, pending_now != 0 ? ", with a change being saved" : "")));
    *shared = scene.clone();
    pending.emplace(*scene_writes_pending_);
    order = scene_store_order_->issued.fetch_add(1, std::memory_order_seq_cst) + 1;
  }
  const CoreResult<void> stored = store_scene_in_order(scene, order);
  if (!stored) return std::unexpected(stored.error());
  return scene_version_->fetch_add(1, std::memory_order_seq_cst) + 1;
}

CoreResult<Scene3D> MultiAgentHub::reload_scene_3d_from_store() {
  // A change made here while the store is read would be undone by sharing what was read, and
  // one still on its way to the store would be undone in memory while the store gets it after:
  // either way the next edit would be based on a scene the project no longer holds. The shared
  // scene is replaced only when every change issued before the read had settled by then and
  // none came since; otherwise the shared scene is the newer one, and its copy ends in the store.
  const uint64_t issued_before = scene_store_order_->issued.load(std::memory_order_seq_cst);
  CoreResult<std::optional<Scene3D>> loaded;
  uint64_t settled_at_read = 0;
  {
    auto engine = engine_->lock();
    loaded = engine->store().load_scene_3d();
    settled_at_read = scene_store_order_->settled;
  }
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return scene_3d_snapshot();
  std::optional<PendingSceneWrite> pending;
  {
    auto shared = scene_3d_->lock();
    if (scene_store_order_->issued.load(std::memory_order_seq_cst) != issued_before ||
        settled_at_read != issued_before)
      return shared->clone();
    *shared = (*loaded)->clone();
    pending.emplace(*scene_writes_pending_);
  }
  scene_version_->fetch_add(1, std::memory_order_seq_cst);
  return std::move(**loaded);
}

json::Value MultiAgentHub::scene_3d_check_facts(float time_secs) {
  auto scene = scene_3d_->lock();
  return json::to_value(ov_3d::spatial::check_staging_facts(*scene, time_secs));
}

TextResult MultiAgentHub::scene_3d_spatial_command(std::string_view action, const json::Value& arguments) {
  std::string summary;
  Scene3D changed;
  std::optional<PendingSceneWrite> pending;
  uint64_t order = 0;
  {
    auto scene = scene_3d_->lock();
    ov_3d::spatial::ToolResult done;
    if (action == "place_on_floor") {
      done = ov_3d::spatial::place_on_floor(*scene, text_arg(arguments, "object_id"));
    } else if (action == "place_on_surface") {
      done = ov_3d::spatial::place_on_surface(*scene, text_arg(arguments, "object_id"),
                                              text_arg(arguments, "surface_id"));
    } else if (action == "frame_subject") {
      done = ov_3d::spatial::frame_subject(*scene, text_arg(arguments, "subject_id"),
                                           number_arg(arguments, "focal_length_mm", 50.0f),
                                           number_arg(arguments, "distance_m", 3.5f),
                                           number_arg(arguments, "time_secs", 0.0f));
    } else {
      return std::unexpected(fmt::format("Unknown spatial action '{}'", action));
    }
    // A refused command leaves the scene as it was.
    if (!done) return std::unexpected(std::move(done.error()));
    summary = std::move(*done);
    changed = scene->clone();
    pending.emplace(*scene_writes_pending_);
    order = scene_store_order_->issued.fetch_add(1, std::memory_order_seq_cst) + 1;
  }
  const CoreResult<void> stored = store_scene_in_order(changed, order);
  if (!stored) return std::unexpected(stored.error().display());
  scene_version_->fetch_add(1, std::memory_order_seq_cst);
  json::Value out = json::Value::object();
  out["summary"] = std::move(summary);
  return out;
}

TextResult MultiAgentHub::scene_3d_render_view(std::string_view mode, bool top_down, uint32_t width,
                                                uint32_t height, float time_secs, std::stop_token stop) {
  if (stop.stop_requested()) return program_closed();
  if (auto bad = unsafe_mode(mode)) return std::unexpected(std::move(*bad));
  const RenderPassMode pass = render_pass_for_mode(mode);
  const std::optional<CameraOverride> camera = top_down ? std::optional(kTopDownCamera) : std::nullopt;
  const Scene3D scene = scene_3d_snapshot();

  // A device of its own for every call, released when the renderer goes.
  auto renderer = Renderer3D::new_headless();
  if (!renderer) return std::unexpected(std::move(renderer.error()));
  if (stop.stop_requested()) return program_closed();
  auto pixels = renderer->render_scene_rgba8(scene, width, height, pass, camera, time_secs);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  if (stop.stop_requested()) return program_closed();

  const std::string rel_path = new_output_path("media/cache", "view3d", mode, "png");
  const std::filesystem::path abs_path = project_root_ / rel_path;
  auto written = ov_engine::video_io::export_still_png(width, height, *pixels, abs_path);
  if (!written) return std::unexpected(written.error().display());

  json::Value out = json::Value::object();
  out["abs_path"] = abs_path.string();
  out["mode"] = std::string(mode);
  out["rel_path"] = rel_path;
  out["time_secs"] = std::isfinite(time_secs) ? json::Value(static_cast<double>(time_secs)) : json::Value(nullptr);
  out["top_down"] = top_down;
  return out;
}

TextResult MultiAgentHub::scene_3d_export_previs_mp4(std::string_view mode, uint32_t fps, uint32_t width,
                                                      uint32_t height, float duration_secs, std::stop_token stop) {
  if (stop.stop_requested()) return program_closed();
  if (auto bad = unsafe_mode(mode)) return std::unexpected(std::move(*bad));
  if (auto bad = previs_size_refused(width, height)) return std::unexpected(std::move(*bad));
  const ExportLog log(fmt::format("the previs ({}, {}x{})", mode, width, height));
  const RenderPassMode pass = render_pass_for_mode(mode);
  const PrevisTiming timing = previs_timing(fps, duration_secs);
  const Scene3D scene = scene_3d_snapshot();

  auto renderer = Renderer3D::new_headless();
  if (!renderer) return std::unexpected(std::move(renderer.error()));

  // Each frame goes to the encoder as soon as it is rendered; a failure drops the writer,
  // which removes the partial file.
  const std::string rel_path = new_output_path("media/generated", "previs", mode, "mp4");
  const std::filesystem::path abs_path = project_root_ / rel_path;
  const ov_engine::video_io::EncodeSettings settings{width, height, timing.fps,
                                                     ov_engine::video_io::VideoCodec::H264};
  std::optional<ov_engine::video_io::FrameWriter> writer;
  std::mutex writer_mu;
  {
    // A busy encoder can hold a frame's write for long: a stop ends it there too. Only while
    // frames go in; the callback is over before the encode is finished below.
    const std::stop_callback kill_encoder(stop, [&] {
      std::lock_guard lock(writer_mu);
      if (writer) writer->kill();
    });
    for (uint64_t i = 0; i < timing.frames; ++i) {
      // Between frames, so a closing program waits for one frame at most.
      if (stop.stop_requested()) return program_closed();
      const float t = static_cast<float>(i) / static_cast<float>(timing.fps);
      auto frame = renderer->render_scene_rgba8(scene, width, height, pass, std::nullopt, t);
      if (!frame) return std::unexpected(std::move(frame.error()));
      // Started after the first frame, so a scene the renderer refuses leaves no encoder behind.
      if (!writer) {
        auto started = ov_engine::video_io::FrameWriter::start(settings, std::nullopt, abs_path);
        if (!started) return std::unexpected(started.error().display());
        std::lock_guard lock(writer_mu);
        writer.emplace(std::move(*started));
      }
      if (auto written = writer->write(*frame); !written) {
        if (stop.stop_requested()) return program_closed();
        return std::unexpected(written.error().display());
      }
    }
  }
  if (!writer) return std::unexpected(std::string("Cannot export 0 frames"));
  if (stop.stop_requested()) return program_closed();
  if (auto finished = writer->finish(); !finished) return std::unexpected(finished.error().display());
  // On the disk before the bin item that names it is stored, and not under the engine lock.
  if (auto synced = ov_core::sys::sync_file_and_dir(abs_path); !synced) {
    std::error_code ignored;
    std::filesystem::remove(abs_path, ignored);
    return std::unexpected(ov_engine::EngineError::io(synced.error().message()).display());
  }

  // The video has its name, and the writer keeps it locked until it goes, after the bin item
  // that names it is stored: a program killed in between leaves a video that no record names
  // and no writer holds, which the next opening's sweep removes.
  ov_core::sys::kill_point("previs_named");

  // Straight into the bin: no command, no history entry, no event.
  using namespace ov_core::model;
  const MediaItem item{ov_core::ids::MediaId::new_id(), rel_path, MediaKind::Video, std::nullopt, true,
                       CurationRating::None, Actor::agent(std::string(kPrevisAgentId)), options_->clock.now()};
  CoreResult<void> stored;
  {
    auto engine = engine_->lock();
    stored = engine->store().insert_media(item);
  }
  if (!stored) {
    // No record names it: it goes, while the writer still holds it.
    std::error_code ignored;
    std::filesystem::remove(abs_path, ignored);
    return std::unexpected(stored.error().display());
  }

  json::Value out = json::Value::object();
  out["abs_path"] = abs_path.string();
  out["fps"] = timing.fps;
  out["frames"] = timing.frames;
  out["height"] = height;
  out["media_id"] = item.id.str();
  out["mode"] = std::string(mode);
  out["rel_path"] = rel_path;
  out["width"] = width;
  return out;
}

}  // namespace ov_mcp::hub
