#include "ov/app/viewer/picture.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ov/core/sys/paths.hpp"
#include "ov/engine/titles.hpp"
#include "ov/views/timeline/state.hpp"

namespace ov_app::viewer {

namespace source = ov_core::model::clip_source;
using model::Clip;
using model::Track;
using model::TrackKind;

namespace {

const Track* track_of(std::span<const Track> tracks, const Clip& clip) {
  auto it = std::ranges::find_if(tracks, [&](const Track& t) { return t.id == clip.track_id; });
  return it == tracks.end() ? nullptr : &*it;
}

std::optional<MediaSource> media_source(const ProjectView& project, const model::MediaItem& item, int64_t frame,
                                        int64_t first = 0) {
  auto path = project.file_of(item);
  if (!path) return std::nullopt;
  return MediaSource{std::move(*path), item.rel_path, frame, first};
}

int64_t clamp_i64(__int128 v) { return static_cast<int64_t>(std::clamp<__int128>(v, 0, INT64_MAX)); }

// The source frame a clip shows at timeline `frame` (its speed plays no part in the viewer).
int64_t source_frame_of(const Clip& clip, int64_t frame) {
  return clamp_i64(static_cast<__int128>(clip.source_in_frame) + frame - clip.start_frame);
}

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

const model::MediaItem* ProjectView::media(const ov_core::ids::MediaId& id) const {
  auto it = std::ranges::find_if(bin_media, [&](const model::MediaItem& m) { return m.id == id; });
  return it == bin_media.end() ? nullptr : &*it;
}

std::optional<std::filesystem::path> ProjectView::file_of(const model::MediaItem& item) const {
  // A bin item's path comes from the project, which an agent or a package may have written.
  auto resolved = ov_core::sys::resolve_under(root, item.rel_path);
  if (!resolved) return std::nullopt;
  return *resolved;
}

Source choose_source(const SourceInputs& in) {
  const ProjectView* project = in.project;
  if (project == nullptr) return std::monostate{};
  const model::MediaItem* focused = in.focused ? project->media(*in.focused) : nullptr;

  // 1. The item focused in the canvas or the bin, while nothing plays.
  if ((in.lower_view == kLowerCanvas || in.lower_view == kLowerBin) && !in.playing && focused != nullptr &&
      (focused->kind == model::MediaKind::Image || focused->kind == model::MediaKind::Video)) {
    if (auto s = media_source(*project, *focused, 0)) return *s;
  }
  if (project->timeline) {
    const TimelineView& tl = *project->timeline;
    // 2. The cut.
    if (const Clip* clip = ov_app::timeline_view::active_video_clip_at_frame(tl.tracks, tl.clips, in.frame)) {
      if (const auto* media = std::get_if<source::Media>(&clip->source)) {
        if (const model::MediaItem* item = project->media(media->media_id)) {
          if (auto s = media_source(*project, *item, source_frame_of(*clip, in.frame),
                                    source_frame_of(*clip, clip->start_frame)))
            return *s;
        }
      }
    }
    // 3. A 3D clip.
    for (const Clip& clip : tl.clips) {
      if (!model::covers(clip, in.frame) || !std::holds_alternative<source::ThreeDScene>(clip.source)) continue;
      const Track* track = track_of(tl.tracks, clip);
      if (track == nullptr || track->kind != TrackKind::ThreeD || track->muted) continue;
      return Clip3DSource{&clip};
    }
  }
  // 4. The focused item, whatever its kind (a sound or model file simply shows no picture).
  if (focused != nullptr) {
    if (auto s = media_source(*project, *focused, 0)) return *s;
  }
  return std::monostate{};
}

std::vector<ov_engine::video_io::PlannedRun> plan_ahead(const SourceInputs& in, int64_t horizon) {
  std::vector<ov_engine::video_io::PlannedRun> runs;
  if (in.project == nullptr || !in.project->timeline) return runs;
  const ProjectView& project = *in.project;
  const TimelineView& tl = *project.timeline;
  const Clip* last = nullptr;  // the clip of the last run, while frames follow on in it
  int64_t last_t = 0;
  for (int64_t i = 0; i < horizon; ++i) {
    int64_t t = in.frame + i;
    if (in.loop_frames > 0 && t >= in.loop_frames) t %= in.loop_frames;
    const Clip* clip = ov_app::timeline_view::active_video_clip_at_frame(tl.tracks, tl.clips, t);
    if (clip != nullptr && clip == last && t == last_t + 1) {
      ++runs.back().count;
      last_t = t;
      continue;
    }
    last = nullptr;
    if (clip == nullptr) continue;
    const auto* media = std::get_if<source::Media>(&clip->source);
    const model::MediaItem* item = media ? project.media(media->media_id) : nullptr;
    if (item == nullptr) continue;
    auto path = project.file_of(*item);
    if (!path || ov_engine::video_io::is_image_path(*path)) continue;
    ov_engine::video_io::PlannedRun run;
    run.path = std::move(*path);
    run.first = source_frame_of(*clip, t);
    run.count = 1;
    run.shot_end = clamp_i64(static_cast<__int128>(source_frame_of(*clip, clip->start_frame)) +
                             std::max<int64_t>(clip->duration_frames, 1));
    run.shot_ahead = i > 0 && t == clip->start_frame;
    run.due = in.frame + i;
    runs.push_back(std::move(run));
    last = clip;
    last_t = t;
  }
  return runs;
}

std::vector<std::filesystem::path> cut_files(const ProjectView& project) {
  std::vector<std::filesystem::path> files;
  if (!project.timeline) return files;
  const TimelineView& tl = *project.timeline;
  std::vector<const Clip*> clips;
  for (const Clip& clip : tl.clips) {
    const Track* track = track_of(tl.tracks, clip);
    if (track != nullptr && track->kind == TrackKind::Video && std::holds_alternative<source::Media>(clip.source))
      clips.push_back(&clip);
  }
  std::ranges::stable_sort(clips, {}, &Clip::start_frame);
  for (const Clip* clip : clips) {
    const model::MediaItem* item = project.media(std::get<source::Media>(clip->source).media_id);
    if (item == nullptr || item->kind != model::MediaKind::Video) continue;
    auto path = project.file_of(*item);
    if (path && std::ranges::find(files, *path) == files.end()) files.push_back(std::move(*path));
  }
  return files;
}

std::vector<TitleItem> title_items(const TimelineView& tl, int64_t frame) {
  std::vector<TitleItem> out;
  for (const Clip& clip : tl.clips) {
    const auto* title = std::get_if<source::Title>(&clip.source);
    if (title == nullptr || !model::covers(clip, frame)) continue;
    const Track* track = track_of(tl.tracks, clip);
    if (track == nullptr || track->muted) continue;
    if (track->kind != TrackKind::Plugins && track->kind != TrackKind::Titles && track->kind != TrackKind::Video) continue;
    if (title->text.starts_with(kPluginPrefix) || title->text.starts_with("sfx:")) continue;
    out.push_back({title->text, model::title_opacity(clip, frame)});
  }
  return out;
}

std::vector<PluginItem> plugin_items(const TimelineView& tl, int64_t frame) {
  std::vector<PluginItem> out;
  for (const Clip& clip : tl.clips) {
    const auto* title = std::get_if<source::Title>(&clip.source);
    if (title == nullptr || !model::covers(clip, frame)) continue;
    const Track* track = track_of(tl.tracks, clip);
    if (track == nullptr || track->muted || track->kind != TrackKind::Plugins) continue;
    // The bare prefix is a band too, of a plug-in that is never installed.
    if (!title->text.starts_with(kPluginPrefix)) continue;
    std::string_view id = title->text;
    while (id.starts_with(kPluginPrefix)) id.remove_prefix(kPluginPrefix.size());
    out.push_back({clip.id.str(), std::string(id)});
  }
  return out;
}

std::string plugin_signature(std::span<const PluginItem> items, int64_t frame, bool bypass,
                             const PluginParams& params) {
  if (bypass || items.empty()) return "no_plugins";
  std::string out = fmt::format("f{}|", frame);
  bool first = true;
  for (const PluginItem& item : items) {
    if (!first) out += ';';
    first = false;
    std::string values = "-";
    if (auto it = params.find(item.clip_id); it != params.end()) {
      values.clear();
      for (const auto& [k, v] : it->second) {
        if (!values.empty()) values += ',';
        values += fmt::format("{}={}", k, v);
      }
    }
    out += fmt::format("{}={}:{}", item.clip_id, item.plugin_id, values);
  }
  return out;
}

std::string title_signature(std::span<const TitleItem> items) {
  std::string out;
  for (const TitleItem& t : items) {
    if (!out.empty()) out += ';';
    out += fmt::format("{}@{:.2f}", t.text, t.opacity);
  }
  return out;
}

std::string picture_key(uint64_t serial, uint32_t width, uint32_t height, const ov_engine::grade::GradeParams& g,
                        const ov_engine::gpu::ChromaKeyParams& k, std::string_view plugin_sig,
                        std::string_view title_sig) {
  // Shortest round-trip texts: two values differ in the key exactly when they differ.
  return fmt::format("{}|{}x{}|{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}|{},{},{},{},{},{},{}|{}|{}", serial, width,
                     height, g.exposure, g.contrast, g.saturation, g.temperature, g.tint, g.lift[0], g.lift[1],
                     g.lift[2], g.gamma[0], g.gamma[1], g.gamma[2], g.gain[0], g.gain[1], g.gain[2], g.vignette,
                     k.enabled, k.color[0], k.color[1], k.color[2], k.tolerance, k.softness, k.spill, plugin_sig,
                     title_sig);
}

ov_engine::EngineResult<std::vector<uint8_t>> EnginePictureOps::process(uint32_t width, uint32_t height,
                                                                        std::span<const uint8_t> rgba,
                                                                        const ov_engine::grade::GradeParams& grade,
                                                                        const ov_engine::gpu::ChromaKeyParams& key) {
  return engine_.process_frame_rgba8(width, height, rgba, grade, key, 1.0f);
}

ov_engine::EngineResult<std::vector<uint8_t>> EnginePictureOps::plugins(
    uint32_t width, uint32_t height, std::span<const uint8_t> rgba, std::span<const ov_engine::gpu::PluginPass> passes,
    bool bypass, float frame_index) {
  return engine_.apply_plugin_stack_rgba8(width, height, rgba, passes, bypass, frame_index);
}

namespace {

void store_picture(ViewerState& state, const PictureContext& ctx, uint32_t w, uint32_t h, std::vector<uint8_t> bytes,
                   std::string key, std::string what) {
  if (ctx.textures != nullptr) {
    // One texture under one name: replaced in place while the size stays the same.
    auto uploaded = ctx.textures->upload(kViewerTexture, w, h, bytes);
    if (uploaded) state.texture = *uploaded;
  }
  state.frame_width = w;
  state.frame_height = h;
  state.last_frame = LastFrame{w, h, std::move(bytes), std::move(what)};
  state.texture_key = std::move(key);
}

bool update_3d_picture(ViewerState& state, const PictureContext& ctx, const SourceInputs& in, const Clip& clip) {
  const double fps = std::max(in.fps, 1.0);
  const float t = static_cast<float>(static_cast<double>(std::max<int64_t>(in.frame - clip.start_frame, 0)) / fps);
  std::vector<TitleItem> titles;
  if (in.project != nullptr && in.project->timeline) titles = title_items(*in.project->timeline, in.frame);
  std::string key =
      fmt::format("3drail|{}|{:.3f}|{}|{}", clip.id.str(), t, ctx.render_3d_signature, title_signature(titles));
  if (key == state.texture_key || !ctx.render_3d) return false;
  auto pixels = ctx.render_3d(t);
  if (!pixels || pixels->size() != std::size_t{k3dWidth} * k3dHeight * 4) return false;
  for (const TitleItem& title : titles)
    ov_engine::titles::draw_title_overlay(*pixels, k3dWidth, k3dHeight, title.text, title.opacity);
  store_picture(state, ctx, k3dWidth, k3dHeight, std::move(*pixels), std::move(key), "3d_clip:" + clip.id.str());
  return true;
}

}  // namespace

namespace {

PictureStep picture_step(ViewerState& state, const PictureContext& ctx, const PictureSettings& settings,
                         const SourceInputs& in) {
  PictureStep step;
  step.source = choose_source(in);
  if (const auto* rail = std::get_if<Clip3DSource>(&step.source)) {
    step.processed = update_3d_picture(state, ctx, in, *rail->clip);
    return step;
  }
  const auto* media = std::get_if<MediaSource>(&step.source);
  if (media == nullptr || ctx.cache == nullptr) return step;

  state.media_path = media->label;
  ov_engine::video_io::SharedFrame frame;
  if (ov_engine::video_io::is_image_path(media->path)) {
    // A picture can take seconds to decode: the loader's thread does it and wakes the loop.
    if (ctx.stills == nullptr) return step;
    StillLoader::Answer answer = ctx.stills->get(media->path);
    if (!answer.frame) {
      step.waiting = answer.pending;
      return step;
    }
    frame = std::move(answer.frame);
  } else {
    frame = ctx.cache->get_frame_nonblocking(media->path, media->frame, media->first);
    if (!frame) {
      step.waiting = ctx.cache->loads_in_flight() > 0;
      return step;
    }
  }

  std::vector<TitleItem> titles;
  std::vector<PluginItem> bands;
  if (in.project != nullptr && in.project->timeline) {
    titles = title_items(*in.project->timeline, in.frame);
    if (!settings.bypass_plugins) bands = plugin_items(*in.project->timeline, in.frame);
  }
  static const PluginParams kNoParams;
  const PluginParams& params = settings.plugin_params ? *settings.plugin_params : kNoParams;
  const ov_engine::grade::GradeParams grade =
      settings.live_grade ? settings.live_grade->grade : ov_engine::grade::GradeParams{};
  const std::string key = picture_key(frame->serial, frame->width, frame->height, grade, settings.key,
                                      plugin_signature(bands, in.frame, settings.bypass_plugins, params),
                                      title_signature(titles));
  if (key == state.texture_key) return step;

  const uint32_t w = frame->width;
  const uint32_t h = frame->height;
  std::vector<uint8_t> bytes;
  if (ctx.engine != nullptr) {
    auto graded = ctx.engine->process(w, h, frame->rgba, grade, settings.key);
    bytes = graded ? std::move(*graded) : frame->rgba;
    std::vector<ov_engine::gpu::PluginPass> passes;
    if (ctx.plugins != nullptr) {
      for (const PluginItem& band : bands) {
        // An empty id (the bare "plugin:") is never an installed plug-in, whatever a pack holds.
        if (band.plugin_id.empty()) continue;
        const ov_plugins::PluginManifest* manifest = ctx.plugins->get(band.plugin_id);
        if (manifest == nullptr) continue;
        auto values = params.find(band.clip_id);
        passes.push_back({*manifest, values != params.end() ? values->second : manifest->default_params()});
      }
    }
    if (!passes.empty()) {
      auto with_plugins = ctx.engine->plugins(w, h, bytes, passes, settings.bypass_plugins, static_cast<float>(in.frame));
      if (with_plugins) bytes = std::move(*with_plugins);
    }
  } else {
    bytes = frame->rgba;
  }
  for (const TitleItem& t : titles) ov_engine::titles::draw_title_overlay(bytes, w, h, t.text, t.opacity);

  store_picture(state, ctx, w, h, std::move(bytes), key, media->label);
  step.processed = true;
  return step;
}

}  // namespace

PictureStep update_picture(ViewerState& state, const PictureContext& ctx, const PictureSettings& settings,
                           const SourceInputs& in) {
  PictureStep step = picture_step(state, ctx, settings, in);
  // After the playhead's own ask, so that the plan finds its load and does not ask twice.
  if (ctx.cache != nullptr) {
    const int64_t horizon = static_cast<int64_t>(std::ceil(kLookAheadSecs * std::max(in.fps, 1.0)));
    ctx.cache->look_ahead(in.playing ? plan_ahead(in, horizon) : std::vector<ov_engine::video_io::PlannedRun>{});
  }
  return step;
}

}  // namespace ov_app::viewer
