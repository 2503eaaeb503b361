/*
 * Works out what a timeline shows at a given frame: the picture, its grade, any blend with another
 * shot, titles, plugin bands and a 3D scene. The constructor sorts the unmuted video tracks into
 * layers and files the visible clips under them; the queries then search from layer 0, the front,
 * and the first layer with a covering clip supplies the picture. That layer's index also decides
 * which titles are hidden and where a fading clip looks for what lies below. The free functions
 * map timeline frames to source frames and are shared by the picture and transition code. Pictures
 * point at the clips rather than copying them.
 */
#include "ov/engine/cut.hpp"

#include "ov/core/model/effect.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace ov_engine::cut {

namespace source = model::clip_source;
using model::TrackKind;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::string_view kPluginPrefix = "plugin:";

// Sums and differences of two 64-bit frames are taken in 128 bits, where they cannot overflow, and
// then pinned to the range: kMax + 1 comes back as kMax.
std::int64_t saturate(__int128 v) { return static_cast<std::int64_t>(std::clamp<__int128>(v, kMin, kMax)); }

// floor(d x speed) for d >= 0 and a speed above 0, saturated; a product that is not a number
// (0 x infinity) counts as 0.
std::int64_t scaled_offset(std::int64_t d, double speed) {
  // A frame before the clip's start therefore maps to the in-point; source_frame_beyond handles
  // that side separately.
  if (d <= 0) return 0;
  const double x = std::floor(static_cast<double>(d) * speed);
  // Written as a negation so that NaN, which fails every comparison, lands here too.
  if (!(x > 0.0)) return 0;
  // 2^63 is the first double past the range.
  if (x >= 9223372036854775808.0) return kMax;
  // Casting a double outside the integer range is undefined, so both checks above must come first.
  // Example: 5 frames at speed 0.5 give floor(2.5) = 2.
  return static_cast<std::int64_t>(x);
}

bool draws_titles(TrackKind kind) {
  return kind == TrackKind::Plugins || kind == TrackKind::Titles || kind == TrackKind::Video;
}

}  // namespace

// The end is exclusive: a start of 100 and a duration of 50 give 150, with 149 the last frame
// covered. A negative duration counts as empty.
std::int64_t clip_end(const model::Clip& clip) {
  return saturate(static_cast<__int128>(clip.start_frame) + std::max<std::int64_t>(clip.duration_frames, 0));
}

// A held clip stays on its in-point. Otherwise the offset from the start is scaled by the speed
// and added to the in-point: start 100, in-point 10, speed 0.5 and f = 105 give 10 + 2 = 12. The
// clip's end is not checked, so frames past it keep counting on, which transitions rely on.
std::int64_t source_frame(const model::Clip& clip, std::int64_t f) {
  if (is_hold(clip)) return std::max<std::int64_t>(clip.source_in_frame, 0);
  const std::int64_t d = saturate(static_cast<__int128>(f) - clip.start_frame);
  const __int128 k = static_cast<__int128>(clip.source_in_frame) + scaled_offset(d, clip.speed);
  return static_cast<std::int64_t>(std::clamp<__int128>(k, 0, kMax));
}

std::int64_t first_source_frame(const model::Clip& clip) { return source_frame(clip, clip.start_frame); }

// Steps back one from the exclusive end. An empty clip has no last frame and falls back to its
// start, so the result equals the first source frame.
std::int64_t last_source_frame(const model::Clip& clip) {
  const std::int64_t end = clip_end(clip);
  return source_frame(clip, end > clip.start_frame ? end - 1 : clip.start_frame);
}

// Finds the first timeline frame, at or after f, whose source frame is greater than `source`, or
// the clip's end if there is none. Example: start 0, in-point 0, duration 10, speed 0.5, source 2:
// frames 4 and 5 show 2 and frame 6 shows 3, so the halving ends on 6.
std::int64_t next_frame_past(const model::Clip& clip, std::int64_t f, std::int64_t source) {
  const std::int64_t end = clip_end(clip);
  f = std::max(f, clip.start_frame);
  if (f >= end) return end;
  // Besides answering early, this establishes what the search needs: lo starts on a frame that
  // shows at most `source`.
  if (source_frame(clip, f) > source) return f;
  // A hold shows one source frame throughout, so if f does not pass `source`, no later frame will.
  if (is_hold(clip)) return end;
  // The source frame grows with f: the answer is the first f whose source frame passes
  // `source`. Found by halving [f, end), so that a slow clip or a long one costs a few steps.
  std::int64_t lo = f;  // shows at most `source`
  std::int64_t hi = end;  // past the last frame, or shows more
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (source_frame(clip, mid) > source) hi = mid;
    else lo = mid;
  }
  return hi;
}

// Like source_frame, but frames before the start run back ahead of the in-point instead of
// sticking to it. An outgoing shot past its end needs no special case, as source_frame already
// counts on.
std::int64_t source_frame_beyond(const model::Clip& clip, std::int64_t f) {
  if (f >= clip.start_frame || is_hold(clip)) return source_frame(clip, f);
  // Before the start: back from the in-point by the frames x speed, as far as the file goes.
  const std::int64_t back = model::source_advance(clip, saturate(static_cast<__int128>(f) - clip.start_frame));
  // With an in-point of 5 and an advance of -8 the sum is -3, which becomes 0, the first frame of
  // the file.
  return saturate(std::max<__int128>(static_cast<__int128>(clip.source_in_frame) + back, 0));
}

// With no known file rate the frame is rescaled to the timeline's own rate.
std::int64_t file_frame(std::int64_t n, model::FrameRate rate, std::optional<model::FrameRate> file_rate) {
  return rate.rescale(n, file_rate.value_or(rate));
}

std::int64_t file_frame_at(double secs, std::optional<model::FrameRate> file_rate) {
  return file_rate ? file_rate->frame_at(secs) : 0;
}

// A missing grade and one that fails to parse both give the default parameters; the failure is not
// reported.
grade::GradeParams saved_grade(const model::Clip& clip) {
  if (!clip.grade_json) return {};
  auto read = grade::GradeParams::deserialize(*clip.grade_json);
  return read ? *read : grade::GradeParams{};
}

// A slow push-in from 1.0 towards 1.06 over the clip: 25 frames into a 50-frame clip gives 1.03.
// The progress is clamped because transitions ask for frames outside the clip, and the duration is
// at least 1 to avoid dividing by zero.
float still_zoom(const model::Clip& clip, std::int64_t f) {
  const float t = std::min(std::max(static_cast<float>(static_cast<__int128>(f) - clip.start_frame) /
                                        static_cast<float>(std::max<std::int64_t>(clip.duration_frames, 1)),
                                    0.0f),
                           1.0f);
  return 1.0f + 0.06f * t;
}

Cut::Cut(std::span<const model::Track> tracks, std::span<const model::Clip> clips, MediaKindOf kind_of,
         std::span<const model::Transition> transitions, model::FrameRate rate, FileRateOf file_rate)
    : tracks_(tracks),
      clips_(clips),
      kind_of_(std::move(kind_of)),
      transitions_(transitions),
      rate_(rate),
      file_rate_(std::move(file_rate)) {
  for (const model::Track& t : tracks_) {
    if (t.kind == TrackKind::Video && !t.muted) picture_tracks_.push_back(&t);
  }
  // Lowest order_index comes first and is the front layer. The sort is stable, so tracks with
  // equal indexes keep their given order.
  std::ranges::stable_sort(picture_tracks_, {}, [](const model::Track* t) { return t->order_index; });
  // layer_clips_ runs parallel to picture_tracks_: the same index means the same track. Each list
  // keeps the order of clips_, which settles overlaps later.
  layer_clips_.resize(picture_tracks_.size());
  for (std::size_t i = 0; i < clips_.size(); ++i) {
    const model::Clip& clip = clips_[i];
    if (!clip.enabled) continue;  // switched off: kept on its track, never seen
    if (std::holds_alternative<source::Title>(clip.source)) continue;  // drawn over, never the picture
    if (const auto* media = std::get_if<source::Media>(&clip.source); media && kind_of_) {
      // Without this, an audio clip on a video track would hide the layers below it. Media of
      // unknown kind is kept and shows up with in_bin false.
      if (kind_of_(media->media_id) == model::MediaKind::Audio) continue;  // heard, not seen
    }
    // Clips on muted tracks or tracks of another kind have no layer and are dropped here.
    if (auto layer = layer_of(clip)) layer_clips_[*layer].push_back(i);
  }
}

const model::Track* Cut::track_of(const model::Clip& clip) const {
  auto it = std::ranges::find_if(tracks_, [&](const model::Track& t) { return t.id == clip.track_id; });
  return it == tracks_.end() ? nullptr : &*it;
}

std::optional<std::size_t> Cut::layer_of(const model::Clip& clip) const {
  for (std::size_t i = 0; i < picture_tracks_.size(); ++i) {
    if (picture_tracks_[i]->id == clip.track_id) return i;
  }
  return std::nullopt;
}

// Returns the picture with the index of the layer it came from; from_layer lets a fade search only
// what lies beneath its own clip.
std::pair<Picture, std::optional<std::size_t>> Cut::picture_and_layer(std::int64_t f, std::size_t from_layer) const {
  for (std::size_t layer = from_layer; layer < layer_clips_.size(); ++layer) {
    const model::Clip* shown = nullptr;
    for (std::size_t i : layer_clips_[layer]) {
      const model::Clip& clip = clips_[i];
      if (!model::covers(clip, f)) continue;
      // Where clips on one track overlap, the first in clip order wins, unless a held clip also
      // covers the frame: the first hold takes over and ends the search.
      if (shown == nullptr) shown = &clip;
      if (is_hold(clip)) {
        shown = &clip;
        break;
      }
    }
    if (shown == nullptr) continue;
    const auto* media = std::get_if<source::Media>(&shown->source);
    // A clip without media still occupies its layer, so the search stops here and nothing below
    // shows through.
    if (media == nullptr) return {NoPicture{shown}, layer};
    MediaPicture p;
    p.clip = shown;
    p.media_id = media->media_id;
    p.source_frame = source_frame(*shown, f);
    p.shot_first = first_source_frame(*shown);
    p.shot_last = last_source_frame(*shown);
    p.hold = is_hold(*shown);
    p.still_zoom = still_zoom(*shown, f);
    p.in_bin = !kind_of_ || kind_of_(media->media_id).has_value();
    // Source frames are counted at the timeline's rate, so that rate turns them into seconds; the
    // file's own numbering is derived separately below.
    p.secs = rate_.instant(p.source_frame);
    if (file_rate_) {
      if (const std::optional<model::FrameRate> file = file_rate_(media->media_id)) {
        p.file = FileFrames{*file, file_frame(p.source_frame, rate_, file), file_frame(p.shot_first, rate_, file),
                            file_frame(p.shot_last, rate_, file)};
      }
    }
    return {std::move(p), layer};
  }
  // No clip at all is distinct from NoPicture: mix_of fades to black only in this case.
  return {std::monostate{}, std::nullopt};
}

Picture Cut::picture_at(std::int64_t f) const { return picture_and_layer(f).first; }

// The first match in clip order wins; track order plays no part. The scene's frame counts from the
// clip's start, without in-point or speed.
std::optional<ScenePicture> Cut::scene_at(std::int64_t f) const {
  for (const model::Clip& clip : clips_) {
    if (!std::holds_alternative<source::ThreeDScene>(clip.source) || !clip.enabled || !model::covers(clip, f)) continue;
    const model::Track* track = track_of(clip);
    if (track == nullptr || track->kind != TrackKind::ThreeD || track->muted) continue;
    return ScenePicture{&clip, saturate(static_cast<__int128>(f) - clip.start_frame)};
  }
  return std::nullopt;
}

namespace {

// Titles on picture tracks below `covering` (the picture's own track's place) are covered by it.
std::vector<Title> titles_over(std::span<const model::Clip> clips, const auto& track_of, const auto& layer_of,
                               std::optional<std::size_t> covering, std::int64_t f) {
  std::vector<Title> out;
  for (const model::Clip& clip : clips) {
    const auto* title = std::get_if<source::Title>(&clip.source);
    if (title == nullptr || !clip.enabled || !model::covers(clip, f)) continue;
    const model::Track* track = track_of(clip);
    if (track == nullptr || track->muted || !draws_titles(track->kind)) continue;
    // Texts with these prefixes are markers rather than words to draw; bands_at picks up the
    // plugin ones.
    if (title->text.starts_with(kPluginPrefix) || title->text.starts_with("sfx:")) continue;
    // Larger layer numbers lie further back. With the picture on layer 1, a title on layer 2 is
    // dropped while those on layers 0 and 1 stay. Titles on other track kinds skip this test, and
    // with no picture nothing is covered.
    if (track->kind == TrackKind::Video && covering) {
      auto layer = layer_of(clip);
      if (layer && *layer > *covering) continue;
    }
    out.push_back({title->text, model::title_opacity(clip, f)});
  }
  return out;
}

}  // namespace

std::vector<Title> Cut::titles_at(std::int64_t f) const {
  return titles_over(
      clips_, [this](const model::Clip& c) { return track_of(c); }, [this](const model::Clip& c) { return layer_of(c); },
      picture_and_layer(f).second, f);
}

std::vector<PluginBand> Cut::bands_at(std::int64_t f) const {
  std::vector<PluginBand> out;
  for (const model::Clip& clip : clips_) {
    const auto* title = std::get_if<source::Title>(&clip.source);
    if (title == nullptr || !clip.enabled || !model::covers(clip, f)) continue;
    const model::Track* track = track_of(clip);
    if (track == nullptr || track->muted || track->kind != TrackKind::Plugins) continue;
    if (!title->text.starts_with(kPluginPrefix)) continue;
    // Repeated prefixes are all stripped, so "plugin:plugin:x" yields "x". The view refers to the
    // title's text and is copied into the band.
    std::string_view id = title->text;
    while (id.starts_with(kPluginPrefix)) id.remove_prefix(kPluginPrefix.size());
    PluginBand band{clip.id.str(), std::string(id), {}, std::nullopt};
    // A stored effect that does not read (written by hand into the project) counts as none.
    if (clip.effect_json) {
      if (auto effect = model::read_effect(*clip.effect_json)) {
        band.values = std::move(effect->values);
        if (effect->key) band.key = Key{effect->key->color, effect->key->tolerance, effect->key->softness,
                                        effect->key->spill};
      }
    }
    out.push_back(std::move(band));
  }
  return out;
}

namespace {

const model::Clip* clip_of(const Picture& picture) {
  if (const auto* media = std::get_if<MediaPicture>(&picture)) return media->clip;
  if (const auto* none = std::get_if<NoPicture>(&picture)) return none->clip;
  return nullptr;
}

// A clip's picture at f, which may lie past its edges (a transition's other shot).
Picture picture_beyond(const model::Clip& clip, std::int64_t f, const MediaKindOf& kind_of, model::FrameRate rate,
                       const FileRateOf& file_rate) {
  const auto* media = std::get_if<source::Media>(&clip.source);
  if (media == nullptr) return NoPicture{&clip};
  MediaPicture p;
  p.clip = &clip;
  p.media_id = media->media_id;
  p.source_frame = source_frame_beyond(clip, f);
  // Beyond its edges the clip shows frames outside its usual range, so the shot's bounds are
  // widened to keep source_frame within them.
  p.shot_first = std::min(first_source_frame(clip), p.source_frame);
  p.shot_last = std::max(last_source_frame(clip), p.source_frame);
  p.hold = is_hold(clip);
  p.still_zoom = still_zoom(clip, f);
  p.in_bin = !kind_of || kind_of(media->media_id).has_value();
  p.secs = rate.instant(p.source_frame);
  if (file_rate) {
    if (const std::optional<model::FrameRate> file = file_rate(media->media_id)) {
      p.file = FileFrames{*file, file_frame(p.source_frame, rate, file), file_frame(p.shot_first, rate, file),
                          file_frame(p.shot_last, rate, file)};
    }
  }
  return p;
}

grade::GradeParams grade_of(const Picture& picture) {
  const auto* media = std::get_if<MediaPicture>(&picture);
  return media != nullptr ? saved_grade(*media->clip) : grade::GradeParams{};
}

}  // namespace

const model::Clip* Cut::clip_by_id(const ov_core::ids::ClipId& id) const {
  auto it = std::ranges::find_if(clips_, [&](const model::Clip& c) { return c.id == id; });
  return it == clips_.end() ? nullptr : &*it;
}

// Says how the shown clip blends at f. The first transition that matches wins and replaces the
// clip's own fades. In the result, `amount` is the share of `other` over the shown clip, and
// `level` is the brightness against black.
std::optional<Mix> Cut::mix_of(const model::Clip& shown, std::size_t layer, std::int64_t f) const {
  // A transition at one of the clip's cuts reaching over f.
  for (const model::Transition& t : transitions_) {
    // Skipping empty transitions also keeps the divisions by length below away from zero.
    if (model::is_sound_transition(t.kind) || t.duration_frames <= 0) continue;
    if (t.from_clip_id != shown.id && t.to_clip_id != shown.id) continue;
    const model::Clip* from = clip_by_id(t.from_clip_id);
    const model::Clip* to = clip_by_id(t.to_clip_id);
    // A transition into or out of a clip switched off is not seen either.
    if (from == nullptr || to == nullptr || !from->enabled || !to->enabled) continue;
    const model::TransitionSpan span = model::transition_span(t.alignment, t.duration_frames);
    // The transition is placed by the incoming clip's start, the cut, less the part that comes
    // before it.
    const std::int64_t first = saturate(static_cast<__int128>(to->start_frame) - span.before);
    const __int128 k = static_cast<__int128>(f) - first;
    if (k < 0 || k >= t.duration_frames) continue;
    // The shown clip may be on either side of the cut; `other` is whichever one is not shown.
    const bool outgoing = t.from_clip_id == shown.id;
    const model::Clip& other = outgoing ? *to : *from;
    const float length = static_cast<float>(t.duration_frames);
    // Sampling mid-frame keeps the ramp symmetric and off its extremes: four frames give shares of
    // 0.125, 0.375, 0.625 and 0.875.
    const float at = static_cast<float>(k) + 0.5f;  // the middle of frame k
    Mix mix;
    if (t.kind == model::TransitionKind::CrossDissolve) {
      const float a = at / length;  // the incoming shot's share
      mix.other = picture_beyond(other, f, kind_of_, rate_, file_rate_);
      mix.other_grade = grade_of(mix.other);
      // The share is turned round when the shown clip is the incoming one: at k = 0 of 4 the
      // outgoing shot still has 0.875.
      mix.amount = outgoing ? a : 1.0f - a;
      return mix;
    }
    // A dip: the outgoing shot goes down to black by the middle, the incoming one comes up.
    const float half = length / 2.0f;
    // Over four frames the level runs 0.75, 0.25, 0.25, 0.75.
    const bool first_half = at < half;
    const float level = first_half ? 1.0f - at / half : (at - half) / half;
    mix.level = std::clamp(level, 0.0f, 1.0f);
    // The first half belongs to the outgoing shot and the second to the incoming one. If the shown
    // clip is the wrong one for this half, the other replaces it entirely.
    if (first_half != outgoing) {
      // The shot of this half is the other one, shown past its edge.
      mix.other = picture_beyond(other, f, kind_of_, rate_, file_rate_);
      mix.other_grade = grade_of(mix.other);
      mix.amount = 1.0f;
    }
    return mix;
  }
  // The clip's own fades, to what lies below or to black.
  const std::int64_t length = std::max<std::int64_t>(shown.duration_frames, 0);
  // Fades longer than the clip are cut to its length.
  const std::int64_t fade_in = std::clamp<std::int64_t>(shown.fade_in_frames, 0, length);
  const std::int64_t fade_out = std::clamp<std::int64_t>(shown.fade_out_frames, 0, length);
  if (fade_in == 0 && fade_out == 0) return std::nullopt;
  float level = 1.0f;
  const __int128 from_start = static_cast<__int128>(f) - shown.start_frame;
  // Frames left after f, so the clip's last frame gives 0 and the fade-out mirrors the fade-in.
  // Where the two overlap, the lower level wins.
  const __int128 to_end = static_cast<__int128>(clip_end(shown)) - 1 - f;
  if (from_start >= 0 && from_start < fade_in)
    level = std::min(level, (static_cast<float>(from_start) + 0.5f) / static_cast<float>(fade_in));
  if (to_end >= 0 && to_end < fade_out)
    level = std::min(level, (static_cast<float>(to_end) + 0.5f) / static_cast<float>(fade_out));
  if (level >= 1.0f) return std::nullopt;
  Mix mix;
  // Searches from the next layer down. The picture found is taken plain, without any fade or
  // transition of its own.
  Picture below = picture_and_layer(f, layer + 1).first;
  if (std::holds_alternative<std::monostate>(below)) {
    mix.level = level;
  } else {
    // With something below, the fade becomes a blend: a level of 0.25 gives the lower picture a
    // share of 0.75, and `level` is left alone.
    mix.other = std::move(below);
    mix.other_grade = grade_of(mix.other);
    mix.amount = 1.0f - level;
  }
  return mix;
}

std::optional<Mix> Cut::mix_at(std::int64_t f) const {
  auto [picture, layer] = picture_and_layer(f);
  const model::Clip* shown = clip_of(picture);
  if (shown == nullptr || !layer) return std::nullopt;
  return mix_of(*shown, *layer, f);
}

// Looks the picture up once and reuses its layer for the mix and the titles, so these agree with
// what mix_at and titles_at return for the same frame.
Frame Cut::frame_at(std::int64_t f) const {
  Frame out;
  out.frame = f;
  auto [picture, layer] = picture_and_layer(f);
  out.picture = std::move(picture);
  if (const model::Clip* shown = clip_of(out.picture); shown != nullptr && layer) out.mix = mix_of(*shown, *layer, f);
  if (const auto* media = std::get_if<MediaPicture>(&out.picture)) out.grade = saved_grade(*media->clip);
  out.scene = scene_at(f);
  out.titles = titles_over(
      clips_, [this](const model::Clip& c) { return track_of(c); }, [this](const model::Clip& c) { return layer_of(c); },
      layer, f);
  out.bands = bands_at(f);
  return out;
}

// Lists the frames before `end` where a layered clip starts or stops, sorted and without repeats.
// Clips 0–50 and 50–80 with an end of 80 give 0 and 50. Frame 0 is always present, and edges
// hidden behind a nearer layer are included, so the picture need not differ at each one.
std::vector<std::int64_t> Cut::picture_changes(std::int64_t end) const {
  std::vector<std::int64_t> changes{0};
  for (const auto& layer : layer_clips_) {
    for (std::size_t i : layer) {
      const model::Clip& clip = clips_[i];
      for (std::int64_t f : {clip.start_frame, clip_end(clip)}) {
        if (f > 0 && f < end) changes.push_back(f);
      }
    }
  }
  std::ranges::sort(changes);
  // std::unique removes adjacent repeats only, so the sort must come first.
  changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
  return changes;
}

}  // namespace ov_engine::cut
