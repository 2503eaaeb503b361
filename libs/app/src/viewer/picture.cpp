#include "ov/app/viewer/picture.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "ov/core/sys/paths.hpp"
#include "ov/engine/titles.hpp"
#include "ov/engine/video_io/stills.hpp"

namespace ov_app::viewer {

namespace source = ov_core::model::clip_source;
using model::Clip;
using model::Track;
using model::TrackKind;

namespace {

std::optional<MediaSource> media_source(const ProjectView& project, const model::MediaItem& item, int64_t frame,
                                        int64_t first = 0, int64_t end = INT64_MAX) {
  auto path = project.file_of(item);
  if (!path) return std::nullopt;
  return MediaSource{std::move(*path), item.rel_path, frame, first, end};
}

int64_t saturating_next(int64_t v) { return v == INT64_MAX ? v : v + 1; }

// What the viewer shows at the playhead, with what the picture step needs beyond the source:
// the cut's frame there and, for the cut's picture, its clip and a still's zoom.
struct Choice {
  Source source;
  const Clip* clip = nullptr;  // the cut's media clip shown (none: a focused item, 3D or nothing)
  float still_zoom = 1.0f;
  std::optional<ov_engine::cut::Frame> frame;  // none: no timeline
};

Choice choose(const SourceInputs& in) {
  Choice out;
  const ProjectView* project = in.project;
  if (project == nullptr) return out;
  const model::MediaItem* focused = in.focused ? project->media(*in.focused) : nullptr;
  const std::optional<ov_engine::cut::Cut> cut = project->cut();
  if (cut) out.frame = cut->frame_at(in.frame);

  // 1. The item focused in the canvas or the bin, while nothing plays.
  if ((in.lower_view == kLowerCanvas || in.lower_view == kLowerBin) && !in.playing && focused != nullptr &&
      (focused->kind == model::MediaKind::Image || focused->kind == model::MediaKind::Video)) {
    if (auto s = media_source(*project, *focused, 0)) {
      out.source = std::move(*s);
      return out;
    }
  }
  if (out.frame) {
    // 2. The cut's picture.
    if (const auto* picture = std::get_if<ov_engine::cut::MediaPicture>(&out.frame->picture)) {
      if (const model::MediaItem* item = project->media(picture->media_id)) {
        if (auto s = media_source(*project, *item, picture->source_frame, picture->shot_first,
                                  saturating_next(picture->shot_last))) {
          // A video shows its file's frame at the source frame's instant.
          if (picture->file) {
            s->frame = picture->file->frame;
            s->first = picture->file->first;
            s->end = saturating_next(picture->file->last);
          } else if (project->file_rate && !ov_engine::video_io::is_image_path(s->path)) {
            s->counted = false;
          }
          out.source = std::move(*s);
          out.clip = picture->clip;
          out.still_zoom = picture->still_zoom;
          return out;
        }
      }
    }
    // 3. A 3D clip.
    if (out.frame->scene) {
      out.source = Clip3DSource{out.frame->scene->clip};
      return out;
    }
  }
  // 4. The focused item, whatever its kind (a sound or model file simply shows no picture).
  if (focused != nullptr) {
    if (auto s = media_source(*project, *focused, 0)) out.source = std::move(*s);
  }
  return out;
}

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

std::optional<ov_engine::cut::Cut> ProjectView::cut() const {
  if (!timeline) return std::nullopt;
  ov_engine::cut::FileRateOf rate_of;
  const model::FrameRate rate = timeline->rate;
  if (file_rate) {
    // Looked up once per file for the cut's life (the look-ahead reads hundreds of frames).
    auto known = std::make_shared<std::map<std::string, std::optional<double>>>();
    rate_of = [this, known](const ov_core::ids::MediaId& id) -> std::optional<double> {
      auto [it, added] = known->try_emplace(id.str());
      if (added) {
        const model::MediaItem* item = media(id);
        if (item != nullptr && item->kind == model::MediaKind::Video) {
          if (auto path = file_of(*item)) it->second = file_rate(*path);
        }
      }
      return it->second;
    };
  } else {
    rate_of = [rate](const ov_core::ids::MediaId&) -> std::optional<double> { return rate.fps(); };
  }
  return ov_engine::cut::Cut(
      timeline->tracks, timeline->clips,
      [this](const ov_core::ids::MediaId& id) -> std::optional<model::MediaKind> {
        const model::MediaItem* item = media(id);
        if (item == nullptr) return std::nullopt;
        return item->kind;
      },
      rate, std::move(rate_of));
}

Source choose_source(const SourceInputs& in) { return choose(in).source; }

bool exact_frame_missing(const SourceInputs& in, const ov_engine::video_io::StreamingFrameCache& cache) {
  const Choice choice = choose(in);
  const auto* media = std::get_if<MediaSource>(&choice.source);
  return media != nullptr && !ov_engine::video_io::is_image_path(media->path) &&
         (!media->counted || !cache.holds_frame(media->path, media->frame));
}

std::vector<ov_engine::video_io::PlannedRun> plan_ahead(const SourceInputs& in, int64_t horizon) {
  std::vector<ov_engine::video_io::PlannedRun> runs;
  if (in.project == nullptr || !in.project->timeline) return runs;
  const ProjectView& project = *in.project;
  const ov_engine::cut::Cut cut = *project.cut();
  // The clip of the last run, while frames follow on in it, and the source frames it shows.
  const Clip* last = nullptr;
  int64_t last_t = 0;
  std::vector<int64_t> shown;
  auto close_run = [&] {
    // Every frame of the stretch is shown (at speeds up to 1): the whole stretch is wanted.
    if (!runs.empty() && last != nullptr && static_cast<int64_t>(shown.size()) != runs.back().count)
      runs.back().only = std::move(shown);
    shown.clear();
    last = nullptr;
  };
  for (int64_t i = 0; i < horizon; ++i) {
    int64_t t = in.frame + i;
    if (in.loop_frames > 0 && t >= in.loop_frames) t %= in.loop_frames;
    const ov_engine::cut::Picture picture = cut.picture_at(t);
    const auto* media = std::get_if<ov_engine::cut::MediaPicture>(&picture);
    // The file's own frames: a file whose rate is not known yet is planned once it is.
    if (media != nullptr && !media->file) media = nullptr;
    if (media != nullptr && media->clip == last && t == last_t + 1) {
      if (media->file->frame != shown.back()) {
        shown.push_back(media->file->frame);
        // Saturated: a clip of an infinite speed jumps to the largest frame.
        runs.back().count = static_cast<int64_t>(
            std::min<__int128>(static_cast<__int128>(media->file->frame) - runs.back().first + 1, INT64_MAX));
      }
      last_t = t;
      continue;
    }
    close_run();
    if (media == nullptr) continue;
    const model::MediaItem* item = project.media(media->media_id);
    if (item == nullptr) continue;
    auto path = project.file_of(*item);
    if (!path || ov_engine::video_io::is_image_path(*path)) continue;
    ov_engine::video_io::PlannedRun run;
    run.path = std::move(*path);
    run.first = media->file->frame;
    run.count = 1;
    run.shot_end = saturating_next(media->file->last);
    run.shot_ahead = i > 0 && t == media->clip->start_frame;
    run.due = in.frame + i;
    runs.push_back(std::move(run));
    shown.assign({media->file->frame});
    last = media->clip;
    last_t = t;
  }
  close_run();
  return runs;
}

std::vector<std::filesystem::path> cut_files(const ProjectView& project) {
  std::vector<std::filesystem::path> files;
  if (!project.timeline) return files;
  const TimelineView& tl = *project.timeline;
  std::vector<const Clip*> clips;
  for (const Clip& clip : tl.clips) {
    auto track = std::ranges::find_if(tl.tracks, [&](const Track& t) { return t.id == clip.track_id; });
    if (track != tl.tracks.end() && track->kind == TrackKind::Video && std::holds_alternative<source::Media>(clip.source))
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
                        std::string_view title_sig, float still_zoom) {
  // Shortest round-trip texts: two values differ in the key exactly when they differ.
  return fmt::format("{}|{}x{}|{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}|{},{},{},{},{},{},{}|{}|{}|z{}", serial,
                     width, height, g.exposure, g.contrast, g.saturation, g.temperature, g.tint, g.lift[0], g.lift[1],
                     g.lift[2], g.gamma[0], g.gamma[1], g.gamma[2], g.gain[0], g.gain[1], g.gain[2], g.vignette,
                     k.enabled, k.color[0], k.color[1], k.color[2], k.tolerance, k.softness, k.spill, plugin_sig,
                     title_sig, still_zoom);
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

bool update_3d_picture(ViewerState& state, const PictureContext& ctx, const SourceInputs& in,
                       const ov_engine::cut::ScenePicture& scene, const std::vector<TitleItem>& titles) {
  const Clip& clip = *scene.clip;
  const float t = static_cast<float>(static_cast<double>(scene.frames_in) / std::max(in.fps, 1.0));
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

// The grade a picture is shown with: a clip of the cut the cut frame's grade, unless the live
// grade previews on it; a focused bin item none, unless the live grade previews on no clip.
ov_engine::grade::GradeParams grade_of(const PictureSettings& settings, const Clip* clip,
                                       const ov_engine::cut::Frame& frame) {
  const std::optional<LiveGrade>& live = settings.live_grade;
  if (clip == nullptr) return live && !live->clip ? live->grade : ov_engine::grade::GradeParams{};
  if (live && live->clip == clip->id) return live->grade;
  return frame.grade;
}

}  // namespace

namespace {

// While nothing of the shot under the playhead is decoded, a dark empty picture of the last
// size stands there instead of a picture of another shot.
void show_no_picture_of(ViewerState& state, const PictureContext& ctx, const MediaSource& media) {
  auto shot = std::tuple{media.path, media.first, media.end};
  if (state.shown_shot == shot) return;
  const uint32_t w = std::max<uint32_t>(state.frame_width, 2);
  const uint32_t h = std::max<uint32_t>(state.frame_height, 2);
  std::vector<uint8_t> dark(static_cast<size_t>(w) * h * 4, 0);
  for (size_t i = 3; i < dark.size(); i += 4) dark[i] = 255;
  store_picture(state, ctx, w, h, std::move(dark), fmt::format("none|{}|{}", media.label, media.first), media.label);
  state.shown_shot = std::move(shot);
}

PictureStep picture_step(ViewerState& state, const PictureContext& ctx, const PictureSettings& settings,
                         const SourceInputs& in) {
  PictureStep step;
  Choice choice = choose(in);
  step.source = choice.source;
  static const ov_engine::cut::Frame kNoFrame;
  const ov_engine::cut::Frame& cut_frame = choice.frame ? *choice.frame : kNoFrame;
  if (std::holds_alternative<Clip3DSource>(step.source) && cut_frame.scene) {
    step.processed = update_3d_picture(state, ctx, in, *cut_frame.scene, cut_frame.titles);
    if (step.processed) state.shown_shot.reset();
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
      // A picture of another shot does not stand in while the still decodes.
      if (answer.pending && state.shown_shot) show_no_picture_of(state, ctx, *media);
      step.waiting = answer.pending;
      step.awaited = answer.pending;
      return step;
    }
    frame = std::move(answer.frame);
  } else if (!media->counted) {
    // Which frame of the file shows waits for its rate: the cache probes it and wakes the loop.
    ctx.cache->probe_ahead(std::span(&media->path, 1));
    step.waiting = !ctx.cache->known_to_fail(media->path);
    step.awaited = step.waiting;
    show_no_picture_of(state, ctx, *media);
    return step;
  } else {
    frame = ctx.cache->get_frame_nonblocking(media->path, media->frame, media->first, media->end);
    if (!frame) {
      step.waiting = ctx.cache->loads_in_flight() > 0;
      step.awaited = step.waiting;
      show_no_picture_of(state, ctx, *media);
      return step;
    }
    step.awaited = !ctx.cache->holds_frame(media->path, media->frame) && ctx.cache->loads_in_flight() > 0;
  }

  const std::vector<TitleItem>& titles = cut_frame.titles;
  static const std::vector<PluginItem> kNoBands;
  const std::vector<PluginItem>& bands = settings.bypass_plugins ? kNoBands : cut_frame.bands;
  static const PluginParams kNoParams;
  const PluginParams& params = settings.plugin_params ? *settings.plugin_params : kNoParams;
  const ov_engine::grade::GradeParams grade = grade_of(settings, choice.clip, cut_frame);
  // A still of the cut drifts over its clip as the export draws it; a focused one stays put.
  const bool drifts = choice.still_zoom != 1.0f && ov_engine::video_io::is_image_path(media->path);
  const float zoom = drifts ? choice.still_zoom : 1.0f;
  const std::string key = picture_key(frame->serial, frame->width, frame->height, grade, settings.key,
                                      plugin_signature(bands, in.frame, settings.bypass_plugins, params),
                                      title_signature(titles), zoom);
  if (key == state.texture_key) return step;

  const uint32_t w = frame->width;
  const uint32_t h = frame->height;
  std::vector<uint8_t> drifted;
  if (drifts) {
    const ov_engine::image::RgbaImage still{w, h, frame->rgba};
    drifted = ov_engine::video_io::render_still_ken_burns_rgba8(still, w, h, zoom, 0.0f);
  }
  const std::vector<uint8_t>& picture = drifts ? drifted : frame->rgba;
  std::vector<uint8_t> bytes;
  if (ctx.engine != nullptr) {
    auto graded = ctx.engine->process(w, h, picture, grade, settings.key);
    bytes = graded ? std::move(*graded) : picture;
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
    bytes = picture;
  }
  for (const TitleItem& t : titles) ov_engine::titles::draw_title_overlay(bytes, w, h, t.text, t.opacity);

  store_picture(state, ctx, w, h, std::move(bytes), key, media->label);
  state.shown_shot = std::tuple{media->path, media->first, media->end};
  step.processed = true;
  return step;
}

}  // namespace

PictureStep update_picture(ViewerState& state, const PictureContext& ctx, const PictureSettings& settings,
                           const SourceInputs& in) {
  // Before the playhead's own ask: after a jump the new plan first stops the loads the old one
  // no longer wants, so that the ask finds their decoders coming free rather than opening
  // another for the same file; and the ask then finds the plan's load of its frame and takes it
  // over rather than asking twice.
  if (ctx.cache != nullptr) {
    // Far enough ahead for the slowest file the cut holds to start in time.
    const double secs = std::max(kLookAheadSecs, ctx.cache->look_ahead_secs(in.fps));
    const int64_t horizon = static_cast<int64_t>(std::ceil(secs * std::max(in.fps, 1.0)));
    ctx.cache->look_ahead(in.playing ? plan_ahead(in, horizon) : std::vector<ov_engine::video_io::PlannedRun>{},
                          in.frame, in.fps);
  }
  return picture_step(state, ctx, settings, in);
}

}  // namespace ov_app::viewer
