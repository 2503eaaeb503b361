/*
 * Answers the timeline's questions about plain data: which clips, cut or gap are chosen, where
 * rails and cards sit, which frame a time falls on and where a dragged card snaps. The selection
 * methods keep one primary clip apart from the other chosen ones, and the free functions read that
 * state beside the clip list without changing it. Chosen clips and cuts are stored as ids, so
 * selected_cut_of and selected_clips check them against the current clips at each call. Positions
 * are whole frames; conversions from double handle NaN and huge values before casting, and
 * compute_layout turns frames into points.
 */
#include "ov/views/timeline/state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ov/views/timeline/preview_cache.hpp"

namespace ov_app::timeline_view {

using model::TrackKind;

TimelineUiState::TimelineUiState() : previews(std::make_unique<PreviewCache>()) {}
TimelineUiState::~TimelineUiState() = default;
// The move takes the cache pointer along, so a moved-from state holds a null previews;
// draw_timeline_view makes a new cache when it finds that.
TimelineUiState::TimelineUiState(TimelineUiState&&) noexcept = default;
TimelineUiState& TimelineUiState::operator=(TimelineUiState&&) noexcept = default;

bool TimelineUiState::clip_selected(std::string_view clip_id) const {
  return (selected_clip && selected_clip->str() == clip_id) || also_selected.contains(clip_id);
}

// Replaces the whole selection. The argument must not refer to this state's own selected_clip,
// which is reset before the copy is made.
void TimelineUiState::select_clip(const ov_core::ids::ClipId& clip) {
  clear_selection();
  selected_clip = clip;
}

// Adds or removes one clip; the clip added last becomes the primary one. With A chosen, toggling B
// gives primary B and also_selected {A}; toggling B again makes A primary. The primary id is never
// kept in also_selected as well, which selected_cut_of relies on when it counts.
void TimelineUiState::toggle_clip(const ov_core::ids::ClipId& clip) {
  selected_cut.reset();
  selected_gap.reset();
  selected_transition.reset();
  if (!clip_selected(clip.str())) {
    if (selected_clip) also_selected.insert(selected_clip->str());
    selected_clip = clip;
    also_selected.erase(clip.str());
    return;
  }
  if (auto it = also_selected.find(clip.str()); it != also_selected.end()) {
    also_selected.erase(it);
    return;
  }
  // The inspector's clip leaves: another chosen one takes its place.
  selected_clip.reset();
  if (!also_selected.empty()) {
    // The id is copied out of the set before its element is erased.
    selected_clip = ov_core::ids::ClipId(*also_selected.begin());
    also_selected.erase(also_selected.begin());
  }
}

void TimelineUiState::clear_selection() {
  selected_clip.reset();
  also_selected.clear();
  selected_cut.reset();
  selected_gap.reset();
  selected_transition.reset();
}

// Finds the cut an edit should act on: the one chosen directly, or else the meeting point of
// exactly two chosen clips. A stored cut whose clips were moved apart or removed gives nothing,
// and the stored value is left as it is.
std::optional<CutPoint> selected_cut_of(const TimelineUiState& state, std::span<const model::Clip> clips) {
  auto meet = [](const model::Clip& a, const model::Clip& b) {
    return a.track_id == b.track_id && a.start_frame + a.duration_frames == b.start_frame;
  };
  if (state.selected_cut) {
    const model::Clip* from = nullptr;
    const model::Clip* to = nullptr;
    for (const auto& c : clips) {
      if (c.id == state.selected_cut->from) from = &c;
      else if (c.id == state.selected_cut->to) to = &c;
    }
    if (from && to && meet(*from, *to)) return state.selected_cut;
    return std::nullopt;
  }
  if (state.also_selected.size() != 1 || !state.selected_clip) return std::nullopt;
  const auto ids = selected_clips(state, clips);
  if (ids.size() != 2) return std::nullopt;
  const model::Clip* a = nullptr;
  const model::Clip* b = nullptr;
  for (const auto& c : clips) {
    if (c.id == ids[0]) a = &c;
    else if (c.id == ids[1]) b = &c;
  }
  if (!a || !b) return std::nullopt;
  // The list order need not be the time order, so both directions are tried; the clip that ends at
  // the cut goes first.
  if (meet(*a, *b)) return CutPoint{a->id, b->id};
  if (meet(*b, *a)) return CutPoint{b->id, a->id};
  return std::nullopt;
}

// Narrows the gap around the frame from both sides, so the clips may come in any order, but they
// must all be of one track. With clips over 0-50 and 80-100, frames 50 to 79 give the gap 50-80,
// while frame 80 is inside a clip. Space after the last clip has no right edge and is no gap.
std::optional<GapSpan> gap_at(std::span<const model::Clip* const> track_clips, int64_t frame) {
  int64_t from = 0;
  std::optional<int64_t> to;
  for (const model::Clip* c : track_clips) {
    const int64_t end = c->start_frame + c->duration_frames;
    if (c->start_frame <= frame && frame < end) return std::nullopt;
    if (end <= frame) from = std::max(from, end);
    else if (!to || c->start_frame < *to) to = c->start_frame;
  }
  if (!to) return std::nullopt;
  return GapSpan{from, *to};
}

// The floor of 1 keeps later divisions by the rate away from zero.
double timeline_rate(model::FrameRate rate) { return std::max(rate.fps(), 1.0); }

double timeline_rate(const model::Timeline& timeline) { return timeline_rate(model::FrameRate::of(timeline)); }

// Gives a whole rate of at least 1: 23.976 becomes 24, while 0.3 rounds to 0 and is raised to 1.
int64_t whole_rate(double fps) {
  if (!std::isfinite(fps)) return 1;
  return std::max<int64_t>(round_frames(fps), 1);
}

// Rounds halves away from zero (2.5 to 3, -2.5 to -3). The limits are tested first because llround
// has no defined result for values beyond int64_t.
int64_t round_frames(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kMax = 9.2e18;
  if (v >= kMax) return std::numeric_limits<int64_t>::max();
  if (v <= -kMax) return std::numeric_limits<int64_t>::min();
  return std::llround(v);
}

// The frame that holds a time, rounded down. The tolerance repairs products that land just under a
// whole frame: 0.29 s at 100 fps computes as 28.999999999999996 and must give 29.
int64_t frame_at(double secs, double fps) {
  constexpr double kTolerance = 1e-6;  // of a frame; far above the error of secs x fps
  const double f = std::floor(secs * fps + kTolerance);
  if (!(f > 0.0)) return 0;  // negative, or NaN
  if (f >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(f);
}

// Among unmuted video tracks the lowest order_index wins, and within a track the first covering
// clip in the list.
const model::Clip* active_video_clip_at_frame(std::span<const model::Track> tracks,
                                              std::span<const model::Clip> clips, int64_t frame) {
  std::vector<const model::Track*> video;
  for (const auto& t : tracks)
    if (t.kind == TrackKind::Video && !t.muted) video.push_back(&t);
  std::stable_sort(video.begin(), video.end(),
                   [](const model::Track* a, const model::Track* b) { return a->order_index < b->order_index; });
  for (const model::Track* t : video)
    for (const auto& c : clips)
      if (c.track_id == t->id && model::covers(c, frame)) return &c;
  return nullptr;
}

int rail_group(TrackKind kind) {
  switch (kind) {
    case TrackKind::Plugins: return 0;
    case TrackKind::Titles: return 1;
    case TrackKind::Video: return 2;
    case TrackKind::ThreeD: return 3;
    case TrackKind::Dialogue:
    case TrackKind::Narration: return 4;
    case TrackKind::Music: return 5;
    case TrackKind::Audio:
    case TrackKind::Sfx:
    case TrackKind::Ambience: return 6;
    case TrackKind::Captions: return 7;
  }
  // Reached for a value that no case names; such a track sorts with the captions.
  return 7;
}

float rail_height(TrackKind kind, bool expanded) {
  switch (kind) {
    case TrackKind::Video: return expanded ? 78.0f : 46.0f;
    case TrackKind::Plugins:
    case TrackKind::Titles: return expanded ? 46.0f : 28.0f;
    case TrackKind::ThreeD:
    case TrackKind::Captions: return expanded ? 52.0f : 30.0f;
    default: return expanded ? 74.0f : 38.0f;
  }
}

// The latest clip end plus the tail, or kEmptyLengthFrames plus the tail without clips, and at
// least min_length. Sums that overflow stop at the largest int64_t instead of wrapping to a
// negative length.
int64_t timeline_length_frames(std::span<const model::Clip> clips, int64_t min_length) {
  int64_t end = clips.empty() ? kEmptyLengthFrames : std::numeric_limits<int64_t>::min();
  for (const auto& c : clips) {
    int64_t e = 0;
    if (__builtin_add_overflow(c.start_frame, c.duration_frames, &e)) e = std::numeric_limits<int64_t>::max();
    end = std::max(end, e);
  }
  int64_t len = 0;
  if (__builtin_add_overflow(end, kTailFrames, &len)) len = std::numeric_limits<int64_t>::max();
  return std::max(len, min_length);
}

Layout compute_layout(std::span<const model::Track> tracks, std::span<const model::Clip> clips,
                      const TimelineUiState& state, float available_width) {
  Layout l;
  l.length_frames = timeline_length_frames(clips, state.min_length_frames);
  l.content_width = std::max(state.px_per_frame * static_cast<float>(l.length_frames), available_width - kWidthSlack);
  std::vector<size_t> order(tracks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Groups come first, then order_index; the stable sort keeps list order for equal tracks, so
  // rails don't swap between frames.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int ga = rail_group(tracks[a].kind), gb = rail_group(tracks[b].kind);
    if (ga != gb) return ga < gb;
    return tracks[a].order_index < tracks[b].order_index;
  });
  float top = kRulerHeight + kFirstRailOffset;
  float sum = 0.0f;
  l.rails.reserve(order.size());
  for (size_t i : order) {
    const bool expanded = state.expanded_rails.contains(tracks[i].id.str());
    const float h = rail_height(tracks[i].kind, expanded);
    l.rails.push_back(RailLayout{i, top, h, expanded});
    top += h + kRailGap;
    sum += h + kRailGap;
  }
  l.content_height = std::max(sum + kRulerHeight + kBottomMargin, kMinContentHeight);
  return l;
}

// Zero and the playhead lead the list because snap_card takes the first target in reach, not the
// nearest.
std::vector<int64_t> snap_targets(std::span<const model::Clip> clips, int64_t playhead) {
  std::vector<int64_t> t;
  t.reserve(2 + clips.size() * 2);
  t.push_back(0);
  t.push_back(playhead);
  for (const auto& c : clips) {
    t.push_back(c.start_frame);
    t.push_back(c.start_frame + c.duration_frames);
  }
  return t;
}

// Moves x so that the card's left or right edge lies on a target, the left being tried first. At 2
// points a frame a 50-frame card is 100 wide; with its left at 297 and a target at 400, its right
// edge is 3 short, so x becomes 300 if that is within kSnapDistance. The card's own edges are
// skipped, or it would cling to where it started.
SnapResult snap_card(float x, float dx, float px_per_frame, int64_t duration_frames, int64_t own_start,
                     int64_t own_end, std::span<const int64_t> targets, float content_left, bool snap_on) {
  SnapResult r{x, std::nullopt};
  if (!snap_on || std::abs(dx) <= 0.1f || targets.empty()) return r;
  const float w = std::max(px_per_frame * static_cast<float>(duration_frames), kMinCardWidth);
  for (int64_t t : targets) {
    if (t == own_start || t == own_end) continue;
    const float tx = content_left + px_per_frame * static_cast<float>(t);
    if (std::abs(x - tx) < kSnapDistance) {
      r.x = tx;
    } else if (std::abs(x + w - tx) < kSnapDistance) {
      r.x = tx - w;
    } else {
      continue;
    }
    r.guide = tx;
    break;
  }
  return r;
}

// Returns the chosen clips in list order and drops ids that no longer name a clip.
std::vector<ov_core::ids::ClipId> selected_clips(const TimelineUiState& state, std::span<const model::Clip> clips) {
  std::vector<ov_core::ids::ClipId> out;
  if (!state.selected_clip && state.also_selected.empty()) return out;
  for (const model::Clip& c : clips)
    if (state.clip_selected(c.id.str())) out.push_back(c.id);
  return out;
}

}  // namespace ov_app::timeline_view
