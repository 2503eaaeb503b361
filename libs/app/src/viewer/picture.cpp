#include "ov/app/viewer/picture.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "ov/app/transport.hpp"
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

// `cut`: the project's cut, made once for several frames (none: made here).
Choice choose(const SourceInputs& in, const ov_engine::cut::Cut* cut = nullptr) {
  Choice out;
  const ProjectView* project = in.project;
  if (project == nullptr) return out;
  const model::MediaItem* focused = in.focused ? project->media(*in.focused) : nullptr;
  std::optional<ov_engine::cut::Cut> made;
  if (cut == nullptr) {
    made = project->cut();
    if (made) cut = &*made;
  }
  if (cut != nullptr) out.frame = cut->frame_at(in.frame);

  // 1. The item focused in the canvas or the bin, while nothing plays.
  if ((in.lower_view == kLowerCanvas || in.lower_view == kLowerBin) && !in.playing && focused != nullptr &&
      (focused->kind == model::MediaKind::Image || focused->kind == model::MediaKind::Video)) {
    // At the playhead's frame, so that the keys that step and mark it show what they mark.
    if (auto s = media_source(*project, *focused, std::max<int64_t>(in.frame, 0))) {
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
    auto known = std::make_shared<std::map<std::string, std::optional<model::FrameRate>>>();
    rate_of = [this, known](const ov_core::ids::MediaId& id) -> std::optional<model::FrameRate> {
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
    rate_of = [rate](const ov_core::ids::MediaId&) -> std::optional<model::FrameRate> { return rate; };
  }
  return ov_engine::cut::Cut(
      timeline->tracks, timeline->clips,
      [this](const ov_core::ids::MediaId& id) -> std::optional<model::MediaKind> {
        const model::MediaItem* item = media(id);
        if (item == nullptr) return std::nullopt;
        return item->kind;
      },
      timeline->transitions, rate, std::move(rate_of));
}

Source choose_source(const SourceInputs& in) { return choose(in).source; }

bool exact_frame_missing(const SourceInputs& in, const ov_engine::video_io::StreamingFrameCache& cache) {
  const Choice choice = choose(in);
  const auto* media = std::get_if<MediaSource>(&choice.source);
  return media != nullptr && !ov_engine::video_io::is_image_path(media->path) &&
         (!media->counted || !cache.holds_frame(media->path, media->frame));
}

int64_t shuttle_stride(double play_rate) {
  if (!std::isfinite(play_rate)) return 1;
  return std::clamp<int64_t>(std::llround(std::abs(play_rate)), 1, 64);
}

int64_t shuttle_frame(int64_t frame, double play_rate, int64_t loop_frames) {
  const int64_t n = shuttle_stride(play_rate);
  if (n == 1 || frame < 0) return frame;
  const int64_t down = frame / n * n;
  if (play_rate > 0.0 || down == frame) return down;
  const int64_t up = down + n;
  return loop_frames > 0 && up >= loop_frames ? down : up;
}

namespace {

// The other shots the cut mixes in within the look-ahead (both shots of a dissolve are shown at
// once), one run per stretch of one clip, merged into `runs` in the order they are due.
void add_mix_runs(std::vector<ov_engine::video_io::PlannedRun>& runs, const SourceInputs& in,
                  const ov_engine::cut::Cut& cut, int64_t horizon) {
  const ProjectView& project = *in.project;
  std::vector<ov_engine::video_io::PlannedRun> extra;
  const Clip* last = nullptr;
  int64_t last_t = 0;
  for (int64_t i = 0; i < horizon; ++i) {
    int64_t t = in.frame + i;
    if (in.loop_frames > 0 && t >= in.loop_frames) t %= in.loop_frames;
    const std::optional<ov_engine::cut::Mix> mix = cut.mix_at(t);
    const auto* media =
        mix && mix->amount > 0.0f ? std::get_if<ov_engine::cut::MediaPicture>(&mix->other) : nullptr;
    if (media != nullptr && !media->file) media = nullptr;
    if (media != nullptr && media->clip == last && t == last_t + 1 && media->file->frame >= extra.back().first) {
      extra.back().count = std::max(extra.back().count, media->file->frame - extra.back().first + 1);
      extra.back().shot_end = std::max(extra.back().shot_end, saturating_next(media->file->last));
      last_t = t;
      continue;
    }
    last = nullptr;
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
    run.due = in.frame + i;
    extra.push_back(std::move(run));
    last = media->clip;
    last_t = t;
  }
  if (extra.empty()) return;
  runs.insert(runs.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  std::ranges::stable_sort(runs, {}, &ov_engine::video_io::PlannedRun::due);
}

}  // namespace

std::vector<ov_engine::video_io::PlannedRun> plan_ahead(const SourceInputs& in, int64_t horizon, int64_t group) {
  std::vector<ov_engine::video_io::PlannedRun> runs;
  if (in.project == nullptr || !in.project->timeline) return runs;
  const ProjectView& project = *in.project;
  const ov_engine::cut::Cut cut = *project.cut();
  // The timeline frames shown, one a step: every frame at 1x; at a faster shuttle every n-th,
  // on frames that are multiples of n so that the plan stays the same from one window frame to
  // the next; backwards from the playhead down.
  const int64_t stride = shuttle_stride(in.play_rate);
  const bool backwards = in.play_rate < 0.0;
  const int64_t step = backwards ? -stride : stride;
  const int64_t start = shuttle_frame(in.frame, in.play_rate, in.loop_frames);
  // Backwards, a run is cut where the file's groups of frames are, so each is decoded once and
  // its frames shown last first.
  const int64_t chunk = std::max<int64_t>(group, 1);
  // The clip of the last run, while frames follow on in it, and the source frames it shows.
  const Clip* last = nullptr;
  int64_t last_t = 0;
  std::vector<int64_t> shown;
  auto close_run = [&] {
    if (!runs.empty() && last != nullptr) {
      if (backwards) {
        std::ranges::reverse(shown);
        runs.back().first = shown.front();
        runs.back().count = shown.back() - shown.front() + 1;
      }
      // Every frame of the stretch is shown (at speeds up to 1): the whole stretch is wanted.
      if (static_cast<int64_t>(shown.size()) != runs.back().count) runs.back().only = std::move(shown);
    }
    shown.clear();
    last = nullptr;
  };
  for (int64_t i = 0; i < horizon; ++i) {
    int64_t t = start + i * step;
    if (in.loop_frames > 0 && (t >= in.loop_frames || t < 0)) t = ((t % in.loop_frames) + in.loop_frames) % in.loop_frames;
    if (t < 0) break;
    const ov_engine::cut::Picture picture = cut.picture_at(t);
    const auto* media = std::get_if<ov_engine::cut::MediaPicture>(&picture);
    // The file's own frames: a file whose rate is not known yet is planned once it is.
    if (media != nullptr && !media->file) media = nullptr;
    if (media != nullptr && media->clip == last && t == last_t + step &&
        (!backwards || media->file->frame / chunk == shown.front() / chunk)) {
      if (media->file->frame != shown.back()) {
        shown.push_back(media->file->frame);
        // Saturated: a clip of an infinite speed jumps to the largest frame.
        if (!backwards)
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
    run.shot_ahead = !backwards && i > 0 && t == media->clip->start_frame;
    run.backwards = backwards;
    // Due by steps of the window's clock, whatever the shuttle's rate.
    run.due = in.frame + i;
    runs.push_back(std::move(run));
    shown.assign({media->file->frame});
    last = media->clip;
    last_t = t;
  }
  close_run();
  add_mix_runs(runs, in, cut, horizon);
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

std::string plugin_signature(std::span<const PluginItem> items, int64_t frame, bool bypass) {
  if (bypass || items.empty()) return "no_plugins";
  std::string out = fmt::format("f{}|", frame);
  bool first = true;
  for (const PluginItem& item : items) {
    if (!first) out += ';';
    first = false;
    std::string values = "-";
    if (!item.values.empty()) {
      values.clear();
      for (const auto& [k, v] : item.values) {
        if (!values.empty()) values += ',';
        values += fmt::format("{}={}", k, v);
      }
    }
    std::string key = "-";
    if (item.key) {
      const ov_engine::cut::Key& k = *item.key;
      key = fmt::format("{},{},{},{},{},{}", k.color[0], k.color[1], k.color[2], k.tolerance, k.softness, k.spill);
    }
    out += fmt::format("{}={}:{}:{}", item.clip_id, item.plugin_id, values, key);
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

namespace {

// The size a picture of w x h is composed at: fitted into the room it is shown in, or its own
// without one. The texture then goes to the screen pixel for pixel.
std::pair<uint32_t, uint32_t> shown_size(const ViewerState& state, uint32_t w, uint32_t h) {
  if (!state.room || w == 0 || h == 0) return {std::max(w, 1u), std::max(h, 1u)};
  const double scale =
      std::min(static_cast<double>(state.room->first) / w, static_cast<double>(state.room->second) / h);
  return {std::max<uint32_t>(static_cast<uint32_t>(std::lround(w * scale)), 1),
          std::max<uint32_t>(static_cast<uint32_t>(std::lround(h * scale)), 1)};
}

// The frame a bin item shown on its own is: its picture, graded by nothing but a live grade
// that names no clip.
ov_engine::cut::Frame item_frame(const SourceInputs& in) {
  ov_engine::cut::Frame frame;
  frame.frame = in.frame;
  ov_engine::cut::MediaPicture picture;
  if (in.focused) picture.media_id = *in.focused;
  frame.picture = picture;
  return frame;
}

ov_engine::compose::Source source_of(const ov_engine::video_io::SharedFrame& frame, std::optional<float> drift) {
  return ov_engine::compose::Source{ov_engine::compose::Image{frame->width, frame->height, frame->rgba}, drift};
}

// What a picture of the viewer is composed from: the frame (its grades as shown), its decoded
// pictures and whether the bands are left out.
struct ComposedFrom {
  ov_engine::cut::Frame frame;
  ov_engine::video_io::SharedFrame picture;
  ov_engine::video_io::SharedFrame other;
  std::optional<float> drift;  // a still of the cut drifting at this zoom
  std::optional<float> other_drift;
  std::shared_ptr<const std::vector<uint8_t>> scene;  // a 3D clip's render, k3dWidth x k3dHeight
  bool bypass_plugins = false;
};

// Composes `from` at w x h: with the picture engine, or, when it fails, without it (the
// picture unprocessed, titled).
std::vector<uint8_t> compose_from(const PictureContext& ctx, const ComposedFrom& from, uint32_t w, uint32_t h) {
  ov_engine::compose::Sources sources;
  if (from.picture) sources.picture = source_of(from.picture, from.drift);
  if (from.other) sources.other = source_of(from.other, from.other_drift);
  if (from.scene) sources.scene = ov_engine::compose::Image{k3dWidth, k3dHeight, *from.scene};
  const ov_engine::compose::Settings settings{w, h, std::nullopt, from.bypass_plugins};
  auto made = ov_engine::compose::Compositor(ctx.engine, ctx.plugins).compose(from.frame, sources, settings);
  if (made) return std::move(*made);
  auto plain = ov_engine::compose::Compositor(nullptr, nullptr).compose(from.frame, sources, settings);
  return plain ? std::move(*plain) : std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 0);
}

// The picture under `key`: the one composed ahead when there is one, else composed here.
std::vector<uint8_t> composed(ViewerState& state, const PictureContext& ctx, const std::string& key,
                              const ComposedFrom& from, uint32_t w, uint32_t h) {
  if (ctx.ahead != nullptr)
    if (auto ready = ctx.ahead->take(key)) return std::move(*ready);
  ++state.composed_here;
  return compose_from(ctx, from, w, h);
}

// What a picture was composed from and its size before it was fitted to the viewer.
struct OwnSize {
  const ComposedFrom* from = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
};

void store_picture(ViewerState& state, const PictureContext& ctx, uint32_t w, uint32_t h, std::vector<uint8_t> bytes,
                   std::string key, std::string what, OwnSize own = {}) {
  if (ctx.textures != nullptr) {
    // One texture under one name: replaced in place while the size stays the same.
    auto uploaded = ctx.textures->upload(kViewerTexture, w, h, bytes);
    if (uploaded) state.texture = *uploaded;
  }
  state.frame_width = w;
  state.frame_height = h;
  state.last_frame = LastFrame{w, h, std::move(bytes), std::move(what)};
  if (own.from != nullptr && (own.width != w || own.height != h)) {
    // Composed only when asked for (a still exported, a note's picture): the viewer's frames
    // pay for nothing but keeping the decoded pictures they were made of.
    state.last_frame.at_own_size = [from = *own.from, own](PictureOps* engine, const ov_plugins::PluginRegistry* plugins) {
      PictureContext c;
      c.engine = engine;
      c.plugins = plugins;
      return compose_from(c, from, own.width, own.height);
    };
    state.last_frame.own_width = own.width;
    state.last_frame.own_height = own.height;
  }
  state.texture_key = std::move(key);
  state.edit_awaits = false;
}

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

// The frame as shown: the live grade put in place of the saved one it stands for, so that the
// description alone says what the picture is.
ov_engine::cut::Frame as_shown(ov_engine::cut::Frame frame, const PictureSettings& settings) {
  frame.grade = ov_engine::compose::picture_grade(frame, settings.live_grade);
  if (frame.mix) frame.mix->other_grade = ov_engine::compose::other_grade(frame, settings.live_grade);
  return frame;
}

std::string frame_signature(const ov_engine::cut::Frame& frame, const PictureSettings& settings) {
  const auto& bands = frame.bands;
  const auto key = ov_engine::compose::key_params(ov_engine::compose::frame_key(frame, settings.bypass_plugins));
  std::string out = picture_key(0, 0, 0, frame.grade, key, plugin_signature(bands, frame.frame, settings.bypass_plugins),
                                title_signature(frame.titles));
  if (frame.mix) {
    const auto& g = frame.mix->other_grade;
    out += fmt::format("|mix{}|{}", frame.mix->amount, picture_key(0, 0, 0, g, {}, "", ""));
  }
  return out;
}

// The key of a picture of a media file (and the other shot it mixes with) composed at w x h.
std::string media_key(const ov_engine::video_io::SharedFrame& frame, const ov_engine::video_io::SharedFrame& other,
                      uint32_t w, uint32_t h, std::optional<float> drift, const ov_engine::cut::Frame& described,
                      const PictureSettings& settings) {
  return fmt::format("{}|{}|{}x{}|{}x{}|z{}|{}", frame->serial, other ? other->serial : 0, frame->width, frame->height,
                     w, h, drift.value_or(1.0f), frame_signature(described, settings));
}
// The decoded picture a media_key names (its first field): two keys that share it differ only
// in how the picture looks.
std::string_view decoded_picture_of(std::string_view media_key) { return media_key.substr(0, media_key.find('|')); }

std::string nothing_key(uint32_t w, uint32_t h, const ov_engine::cut::Frame& frame, const PictureSettings& settings) {
  return fmt::format("nothing|{}x{}|{}", w, h, frame_signature(frame, settings));
}

// The frame's description without the clips it points into: a worker composing it must not
// read the project's copy, which the window replaces when the project changes.
ov_engine::cut::Frame detached(ov_engine::cut::Frame frame) {
  auto clear = [](ov_engine::cut::Picture& p) {
    if (auto* m = std::get_if<ov_engine::cut::MediaPicture>(&p)) m->clip = nullptr;
    if (auto* n = std::get_if<ov_engine::cut::NoPicture>(&p)) n->clip = nullptr;
  };
  clear(frame.picture);
  if (frame.mix) clear(frame.mix->other);
  if (frame.scene) frame.scene->clip = nullptr;
  return frame;
}

// A 3D clip's time at the frame it shows.
float rail_secs(const ov_engine::cut::Frame& frame, double fps) {
  const int64_t frames_in = frame.scene ? frame.scene->frames_in : 0;
  return static_cast<float>(static_cast<double>(frames_in) / std::max(fps, 1.0));
}

std::string rail_key(const Clip3DSource& rail, float t, const PictureContext& ctx, uint32_t w, uint32_t h,
                     const ov_engine::cut::Frame& frame, const PictureSettings& settings) {
  return fmt::format("3drail|{}|{:.3f}|{}|{}x{}|{}", rail.clip->id.str(), t, ctx.render_3d_signature, w, h,
                     frame_signature(frame, settings));
}

constexpr std::size_t kRailBytes = std::size_t{k3dWidth} * k3dHeight * 4;

// A 3D clip's picture composed ahead carries the render it was composed from after its own
// bytes (a still exported at its own size is composed again from it); a worker whose render
// failed hands over nothing, and the window renders the picture itself.
std::vector<uint8_t> rail_picture_ahead(const PictureContext& ctx, ComposedFrom from, uint32_t w, uint32_t h,
                                        const std::function<std::optional<std::vector<uint8_t>>(float)>& render,
                                        float t) {
  auto pixels = render(t);
  if (!pixels || pixels->size() != kRailBytes) return {};
  auto scene = std::make_shared<const std::vector<uint8_t>>(std::move(*pixels));
  from.scene = scene;
  std::vector<uint8_t> out = compose_from(ctx, from, w, h);
  out.insert(out.end(), scene->begin(), scene->end());
  return out;
}

// The render of the 3D rail a frame's new jobs share: made on the first ask.
struct RailRenderOnce {
  const PictureContext& ctx;
  std::function<std::optional<std::vector<uint8_t>>(float)> made;
  const std::function<std::optional<std::vector<uint8_t>>(float)>& get() {
    if (!made && ctx.render_3d_ahead) made = ctx.render_3d_ahead();
    return made;
  }
};

// The job that composes the cut's picture at `in.frame` ahead of the playhead, when every
// picture it needs is decoded already (a picture of nothing but titles needs none): video
// frames and kept stills; a 3D clip's through a render a worker may call.
std::optional<ComposeAhead::Job> ahead_job(const ViewerState& state, const PictureContext& ctx,
                                           const PictureSettings& settings, const SourceInputs& in,
                                           const ov_engine::cut::Cut& cut, RailRenderOnce& rail_render) {
  const Choice choice = choose(in, &cut);
  if (!choice.frame) return std::nullopt;
  auto job = [&](std::string key, ComposedFrom from, uint32_t w, uint32_t h) {
    ComposeAhead::Job out;
    out.key = std::move(key);
    if (!ctx.ahead->knows(out.key)) {
      from.frame = detached(std::move(from.frame));
      out.make = [from = std::move(from), w, h, engine = ctx.ahead_engine, plugins = ctx.plugins] {
        PictureContext c;
        c.engine = engine;
        c.plugins = plugins;
        return compose_from(c, from, w, h);
      };
    }
    return out;
  };
  if (const auto* rail = std::get_if<Clip3DSource>(&choice.source)) {
    if (!ctx.render_3d_ahead || !ctx.render_3d) return std::nullopt;
    const ov_engine::cut::Frame frame = as_shown(*choice.frame, settings);
    const float t = rail_secs(frame, in.fps);
    const auto [w, h] = shown_size(state, k3dWidth, k3dHeight);
    ComposeAhead::Job out;
    out.key = rail_key(*rail, t, ctx, w, h, frame, settings);
    if (!ctx.ahead->knows(out.key)) {
      const auto& render = rail_render.get();
      if (!render) return std::nullopt;
      ComposedFrom from{detached(frame), nullptr, nullptr, std::nullopt, std::nullopt, nullptr, settings.bypass_plugins};
      out.make = [from = std::move(from), w, h, t, render, engine = ctx.ahead_engine, plugins = ctx.plugins] {
        PictureContext c;
        c.engine = engine;
        c.plugins = plugins;
        return rail_picture_ahead(c, from, w, h, render, t);
      };
    }
    return out;
  }
  if (std::holds_alternative<std::monostate>(choice.source)) {
    if (choice.frame->titles.empty()) return std::nullopt;
    const ov_engine::cut::Frame frame = as_shown(*choice.frame, settings);
    const auto [w, h] = shown_size(state, kNothingWidth, kNothingHeight);
    return job(nothing_key(w, h, frame, settings),
               ComposedFrom{frame, nullptr, nullptr, std::nullopt, std::nullopt, nullptr, settings.bypass_plugins}, w,
               h);
  }
  const auto* media = std::get_if<MediaSource>(&choice.source);
  if (media == nullptr || choice.clip == nullptr) return std::nullopt;
  // A still of the cut once it is kept (drifting as its clip goes on), a video frame once decoded.
  const bool still = ov_engine::video_io::is_image_path(media->path);
  if (!still && !media->counted) return std::nullopt;
  ov_engine::video_io::SharedFrame frame =
      still ? ctx.cache->peek_still(media->path) : ctx.cache->peek_frame(media->path, media->frame);
  if (!frame) return std::nullopt;
  std::optional<float> drift;
  if (still) drift = choice.still_zoom;
  const ov_engine::cut::Frame described = as_shown(*choice.frame, settings);
  ov_engine::video_io::SharedFrame other;
  std::optional<float> other_drift;
  if (described.mix && described.mix->amount > 0.0f) {
    const auto* mixed = std::get_if<ov_engine::cut::MediaPicture>(&described.mix->other);
    const model::MediaItem* item = mixed != nullptr ? in.project->media(mixed->media_id) : nullptr;
    if (auto path = item != nullptr ? in.project->file_of(*item) : std::nullopt) {
      if (ov_engine::video_io::is_image_path(*path)) {
        other = ctx.cache->peek_still(*path);
        other_drift = mixed->still_zoom;
      } else if (mixed->file) {
        other = ctx.cache->peek_frame(*path, mixed->file->frame);
      }
      if (!other) return std::nullopt;
    }
  }
  const auto [w, h] = shown_size(state, frame->width, frame->height);
  return job(media_key(frame, other, w, h, drift, described, settings),
             ComposedFrom{described, frame, other, drift, other_drift, nullptr, settings.bypass_plugins}, w, h);
}

// Names the composer the pictures of the frames `frames` (timeline frames, soonest first); the
// number of them whose decoded pictures are not all there yet.
std::size_t compose_frames(const ViewerState& state, const PictureContext& ctx, const PictureSettings& settings,
                           const SourceInputs& in, std::span<const int64_t> frames) {
  std::vector<ComposeAhead::Job> jobs;
  std::size_t lacking = 0;
  bool asked_still = false;
  if (in.project != nullptr && !frames.empty()) {
    if (const std::optional<ov_engine::cut::Cut> cut = in.project->cut()) {
      SourceInputs at = in;
      RailRenderOnce rail_render{ctx, {}};
      for (int64_t t : frames) {
        at.frame = t;
        auto j = ahead_job(state, ctx, settings, at, *cut, rail_render);
        if (!j) {
          const Choice choice = choose(at, &*cut);
          const auto* media = std::get_if<MediaSource>(&choice.source);
          if (media == nullptr || choice.clip == nullptr) continue;
          if (ov_engine::video_io::is_image_path(media->path)) {
            // A still the playhead reaches next is decoded before it gets there (the still
            // under the playhead, asked for after this, goes first).
            if (ctx.stills != nullptr && !asked_still && !ctx.cache->peek_still(media->path)) {
              (void)ctx.stills->get(media->path);
              asked_still = true;
            }
            continue;
          }
          lacking += media->counted;
          continue;
        }
        if (j->key != state.texture_key) jobs.push_back(std::move(*j));
      }
    }
  }
  // Paused, what an edit under the playhead brings is made once the frame answering it is drawn.
  ctx.ahead->want(std::move(jobs), in.playing ? std::chrono::milliseconds(0) : kPausedStartAfter);
  return lacking;
}

// The first still the cut shows within `horizon` frames of the playhead that is not kept yet is
// asked of the still loader, so that it is decoded before the playhead gets there.
void ask_stills_ahead(const PictureContext& ctx, const SourceInputs& in, int64_t horizon) {
  if (ctx.stills == nullptr || ctx.cache == nullptr || in.project == nullptr) return;
  const std::optional<ov_engine::cut::Cut> cut = in.project->cut();
  if (!cut) return;
  const model::Clip* last = nullptr;
  for (int64_t i = 1; i < horizon; ++i) {
    int64_t t = in.frame + (in.play_rate < 0.0 ? -i : i);
    if (in.loop_frames > 0) t = ((t % in.loop_frames) + in.loop_frames) % in.loop_frames;
    if (t < 0) break;
    const ov_engine::cut::Picture picture = cut->picture_at(t);
    const auto* media = std::get_if<ov_engine::cut::MediaPicture>(&picture);
    if (media == nullptr || media->clip == last) continue;
    last = media->clip;
    const model::MediaItem* item = in.project->media(media->media_id);
    auto path = item != nullptr ? in.project->file_of(*item) : std::nullopt;
    if (!path || !ov_engine::video_io::is_image_path(*path) || ctx.cache->peek_still(*path)) continue;
    (void)ctx.stills->get(*path);
    return;
  }
}

// The frames a paused playhead may jump to next: the edit points nearest it on the timeline's
// tracks, as Down and Up find them, two each way, the nearest first.
std::vector<int64_t> edit_points_near(const SourceInputs& in) {
  std::vector<int64_t> out;
  if (in.project == nullptr || !in.project->timeline) return out;
  const TimelineView& tl = *in.project->timeline;
  int64_t ahead = in.frame, behind = in.frame;
  for (int n = 0; n < kEditPointsEachWay; ++n) {
    if (auto p = transport::edit_point(tl.tracks, tl.clips, ahead, true)) out.push_back(ahead = *p);
    if (auto p = transport::edit_point(tl.tracks, tl.clips, behind, false)) out.push_back(behind = *p);
  }
  return out;
}

// The file frames the cut shows at `points`, a few frames of each, in the order given.
std::vector<ov_engine::video_io::PlannedRun> edit_point_runs(const SourceInputs& in, std::span<const int64_t> points) {
  std::vector<ov_engine::video_io::PlannedRun> runs;
  if (points.empty()) return runs;
  const std::optional<ov_engine::cut::Cut> cut = in.project->cut();
  if (!cut) return runs;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const ov_engine::cut::Picture picture = cut->picture_at(points[i]);
    const auto* media = std::get_if<ov_engine::cut::MediaPicture>(&picture);
    if (media == nullptr || !media->file) continue;
    const model::MediaItem* item = in.project->media(media->media_id);
    if (item == nullptr) continue;
    auto path = in.project->file_of(*item);
    if (!path || ov_engine::video_io::is_image_path(*path)) continue;
    ov_engine::video_io::PlannedRun run;
    run.path = std::move(*path);
    run.first = media->file->frame;
    run.count = 1;
    run.shot_end = std::min(saturating_next(media->file->last), media->file->frame + kEditPointFrames);
    run.due = in.frame + static_cast<int64_t>(i);
    runs.push_back(std::move(run));
  }
  return runs;
}

// `in_place`: paused where the viewer drew last, so what changed is the cut, not the playhead (an
// edit, an undo that brings another decoded picture under it). That picture is then left to the
// composer's workers, handed it first, and the one shown stays until it is made: the frame
// answering the edit is not held up composing it. A step or a jump still shows its own picture
// in the frame it arrives.
PictureStep picture_step(ViewerState& state, const PictureContext& ctx, const PictureSettings& settings,
                         const SourceInputs& in, bool in_place = false) {
  PictureStep step;
  Choice choice = choose(in);
  step.source = choice.source;

  if (const auto* rail = std::get_if<Clip3DSource>(&step.source)) {
    const ov_engine::cut::Frame frame = as_shown(*choice.frame, settings);
    const float t = rail_secs(frame, in.fps);
    const auto [w, h] = shown_size(state, k3dWidth, k3dHeight);
    std::string key = rail_key(*rail, t, ctx, w, h, frame, settings);
    if (key == state.texture_key || !ctx.render_3d) return step;
    ComposedFrom from{frame, nullptr, nullptr, std::nullopt, std::nullopt, nullptr, settings.bypass_plugins};
    std::vector<uint8_t> picture;
    const std::size_t picture_bytes = std::size_t{w} * h * 4;
    if (ctx.ahead != nullptr) {
      if (auto ready = ctx.ahead->take(key); ready && ready->size() == picture_bytes + kRailBytes) {
        from.scene = std::make_shared<const std::vector<uint8_t>>(ready->begin() + static_cast<std::ptrdiff_t>(picture_bytes),
                                                                  ready->end());
        ready->resize(picture_bytes);
        picture = std::move(*ready);
      }
    }
    if (!from.scene) {
      auto pixels = ctx.render_3d(t);
      if (!pixels || pixels->size() != kRailBytes) return step;
      from.scene = std::make_shared<const std::vector<uint8_t>>(std::move(*pixels));
      picture = compose_from(ctx, from, w, h);
      ++state.composed_here;
    }
    store_picture(state, ctx, w, h, std::move(picture), std::move(key), "3d_clip:" + rail->clip->id.str(),
                  OwnSize{&from, k3dWidth, k3dHeight});
    state.source_width = k3dWidth;
    state.source_height = k3dHeight;
    state.shown_shot.reset();
    step.processed = true;
    return step;
  }
  if (std::holds_alternative<std::monostate>(step.source) && choice.frame && !choice.frame->titles.empty()) {
    // Titles over nothing: on black, as every export shows them.
    const ov_engine::cut::Frame frame = as_shown(*choice.frame, settings);
    const auto [w, h] = shown_size(state, kNothingWidth, kNothingHeight);
    std::string key = nothing_key(w, h, frame, settings);
    step.titles_only = true;
    if (key == state.texture_key) return step;
    ComposedFrom from{frame, nullptr, nullptr, std::nullopt, std::nullopt, nullptr, settings.bypass_plugins};
    store_picture(state, ctx, w, h, composed(state, ctx, key, from, w, h), std::move(key), "titles",
                  OwnSize{&from, kNothingWidth, kNothingHeight});
    state.source_width = kNothingWidth;
    state.source_height = kNothingHeight;
    state.shown_shot.reset();
    step.processed = true;
    return step;
  }
  const auto* media = std::get_if<MediaSource>(&step.source);
  if (media == nullptr || ctx.cache == nullptr) return step;

  state.media_path = media->label;
  ov_engine::video_io::SharedFrame frame;
  if (ov_engine::video_io::is_image_path(media->path)) {
    // A picture kept already shows at once; one not yet decoded can take seconds: the loader's
    // thread does it and wakes the loop.
    if (ctx.stills == nullptr) return step;
    StillLoader::Answer answer{ctx.cache->peek_still(media->path)};
    if (!answer.frame) answer = ctx.stills->get(media->path);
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
    // An edit's frame that is on its way: a nearer frame of the shot composed now would cost the
    // frame answering the edit its composing, to show a picture the editor never asked for.
    if (in_place && step.awaited && !state.texture_key.empty()) {
      state.edit_awaits = true;
      step.waiting = true;
      return step;
    }
  }

  // A clip of the cut is composed as the cut describes its frame; a bin item on its own is a
  // frame of nothing but its picture.
  const ov_engine::cut::Frame described =
      as_shown(choice.clip != nullptr ? *choice.frame : item_frame(in), settings);
  // A still of the cut drifts over its clip as the export draws it; a focused one stays put.
  std::optional<float> drift;
  if (choice.clip != nullptr && ov_engine::video_io::is_image_path(media->path)) drift = choice.still_zoom;

  // The other shot of a mix (a dissolve's, or what a fade shows through). Until it is decoded
  // the picture shown stays; a file that gives none mixes in black.
  ov_engine::video_io::SharedFrame other;
  std::optional<float> other_drift;
  const auto* mixed = described.mix && described.mix->amount > 0.0f
                          ? std::get_if<ov_engine::cut::MediaPicture>(&described.mix->other)
                          : nullptr;
  const model::MediaItem* other_item = mixed != nullptr ? in.project->media(mixed->media_id) : nullptr;
  if (auto other_path = other_item != nullptr ? in.project->file_of(*other_item) : std::nullopt) {
    if (ov_engine::video_io::is_image_path(*other_path)) {
      StillLoader::Answer answer{ctx.cache->peek_still(*other_path)};
      if (!answer.frame && ctx.stills != nullptr) answer = ctx.stills->get(*other_path);
      other = std::move(answer.frame);
      other_drift = mixed->still_zoom;
      if (!other && answer.pending) {
        step.waiting = true;
        return step;
      }
    } else {
      // The other shot's file frame at the same instant, as the look-ahead planned it.
      if (mixed->file)
        other = ctx.cache->get_frame_nonblocking(*other_path, mixed->file->frame, mixed->file->first,
                                                 saturating_next(mixed->file->last));
      if (!other && ctx.cache->loads_in_flight() > 0) {
        step.waiting = true;
        step.awaited = true;
        return step;
      }
    }
  }

  const auto [w, h] = shown_size(state, frame->width, frame->height);
  const std::string key = media_key(frame, other, w, h, drift, described, settings);
  if (key == state.texture_key) return step;
  std::optional<std::vector<uint8_t>> made;
  // Only another decoded picture is left to them: a change of look alone (a grade being dragged)
  // shows in the frame it is made in.
  if (in_place && ctx.ahead != nullptr && !state.texture_key.empty() &&
      decoded_picture_of(key) != decoded_picture_of(state.texture_key) && ctx.ahead->knows(key)) {
    made = ctx.ahead->take_ready(key);
    if (!made) {
      step.waiting = true;
      step.composing = true;
      return step;
    }
  }

  ComposedFrom from{described, frame, other, drift, other_drift, nullptr, settings.bypass_plugins};
  store_picture(state, ctx, w, h, made ? std::move(*made) : composed(state, ctx, key, from, w, h), key, media->label,
                OwnSize{&from, frame->width, frame->height});
  state.source_width = frame->width;
  state.source_height = frame->height;
  state.shown_shot = std::tuple{media->path, media->first, media->end};
  step.processed = true;
  return step;
}

}  // namespace

LastFrame own_size_picture(const LastFrame& shown, PictureOps* engine, const ov_plugins::PluginRegistry* plugins) {
  if (!shown.at_own_size) return LastFrame{shown.width, shown.height, shown.rgba, shown.source};
  return LastFrame{shown.own_width, shown.own_height, shown.at_own_size(engine, plugins), shown.source};
}

PictureStep update_picture(ViewerState& state, const PictureContext& ctx, const PictureSettings& settings,
                           const SourceInputs& in) {
  // Before the playhead's own ask: after a jump the new plan first stops the loads the old one
  // no longer wants, so that the ask finds their decoders coming free rather than opening
  // another for the same file; and the ask then finds the plan's load of its frame and takes it
  // over rather than asking twice.
  // Paused on the cut's own picture (not while a scrub or a jump waits for its frame): the
  // frames the playhead may jump to next are made ready, as the look-ahead does while playing.
  const bool focus_shown = (in.lower_view == kLowerCanvas || in.lower_view == kLowerBin) && in.focused;
  if (in.playing || focus_shown || !state.drawn || state.drawn->frame != in.frame) state.edit_awaits = false;
  const bool settled = !in.playing && !focus_shown && state.drawn && state.drawn->frame == in.frame &&
                       (!state.drawn->awaited || state.edit_awaits);
  // Settled, what is asked is asked because the cut changed (an edit, an undo) or for the jumps
  // to come: it is decoded once the frame answering the change is drawn, as it is composed.
  struct StartDelay {
    ov_engine::video_io::StreamingFrameCache* cache;
    ~StartDelay() {
      if (cache != nullptr) cache->set_start_delay(std::chrono::milliseconds(0));
    }
  } start_delay{settled ? ctx.cache : nullptr};
  if (start_delay.cache != nullptr) start_delay.cache->set_start_delay(kPausedStartAfter);
  const std::vector<int64_t> points = settled ? edit_points_near(in) : std::vector<int64_t>{};
  // Paused and moved (a step, a jump, a scrub): what was made ready stays while the playhead is
  // among it, and goes once it leaves.
  const bool among_ready = !state.ready_points.empty() && in.frame >= state.ready_points.front() &&
                           in.frame <= state.ready_points.back();
  if (ctx.cache != nullptr) {
    if (in.playing) {
      // Far enough ahead for the slowest file the cut holds to start in time.
      const double secs = std::max(kLookAheadSecs, ctx.cache->look_ahead_secs(in.fps));
      const int64_t horizon = static_cast<int64_t>(std::ceil(secs * std::max(in.fps, 1.0)));
      ctx.cache->look_ahead(plan_ahead(in, horizon, ctx.cache->window()), in.frame, in.fps);
      ask_stills_ahead(ctx, in, horizon);
    } else if (settled || !among_ready) {
      ctx.cache->look_ahead_paused(edit_point_runs(in, points));
    }
  }
  if (in.playing || settled || !among_ready) {
    state.ready_points = points;
    std::ranges::sort(state.ready_points);
  }
  std::size_t lacking = 0;
  if (ctx.ahead != nullptr && ctx.cache != nullptr && (in.playing || settled || !among_ready)) {
    std::vector<int64_t> frames;
    if (in.playing) {
      // The pictures of the frames the playhead reaches next, each composed as soon as its
      // decoded frame is there: at a shuttle's speed the frames it shows (every n-th), forwards
      // or backwards.
      const int64_t stride = shuttle_stride(in.play_rate);
      const int64_t step = in.play_rate < 0.0 ? -stride : stride;
      const int64_t start = shuttle_frame(in.frame, in.play_rate, in.loop_frames);
      for (int64_t i = 0; i < kComposeAheadFrames; ++i) {
        int64_t t = start + i * step;
        if (in.loop_frames > 0) t = ((t % in.loop_frames) + in.loop_frames) % in.loop_frames;
        if (t < 0) break;
        frames.push_back(t);
      }
    } else if (settled) {
      // The picture here when the cut changed under the playhead, a step either way, then the
      // edit points.
      frames.push_back(in.frame);
      frames.push_back(in.frame + 1);
      if (in.frame > 0) frames.push_back(in.frame - 1);
      frames.insert(frames.end(), points.begin(), points.end());
    }
    lacking = compose_frames(state, ctx, settings, in, frames);
  }
  auto finish = [&](PictureStep step) {
    // Paused, the frames still decoding for those pictures do not wake the window: it looks
    // again shortly while a decoder works on them.
    step.ahead_pending = settled && lacking > 0 && ctx.cache->loads_in_flight() > 0;
    return step;
  };
  if (in.playing && shuttle_stride(in.play_rate) > 1) {
    // A fast shuttle shows the frames the plan brings, not the ones between them.
    SourceInputs shown = in;
    shown.frame = shuttle_frame(in.frame, in.play_rate, in.loop_frames);
    return finish(picture_step(state, ctx, settings, shown));
  }
  return finish(picture_step(state, ctx, settings, in, settled));
}

}  // namespace ov_app::viewer
