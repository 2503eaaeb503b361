/*
 * Loads a timeline's tracks, clips, markers and transitions into memory, lets edit operations
 * change them there, and writes the difference back in one commit. Stored clips and transitions
 * sit in slots beside a copy of how they were loaded, and slots are flagged deleted rather than
 * erased, so an index stays good for the life of the edit. Load comes first, then the operations,
 * then commit, which drops or refuses what no longer fits, writes through the store and returns an
 * undo record. Ripples also log their shifts, so commit can move whole tracks with one statement
 * and write only the exceptions by themselves. restore_edit later plays the undo record back, in
 * an order that matters.
 */
#include "timeline_edit.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "ov/core/json_value.hpp"

namespace ov_core::arms::edit {

namespace inv = commands::inv;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Callers add in 128 bits and clamp here, so a sum past the 64-bit range stops at its edge instead
// of overflowing: kMax + 5 gives kMax.
int64_t saturate(__int128 v) {
  return static_cast<int64_t>(std::clamp<__int128>(v, std::numeric_limits<int64_t>::min(), kMax));
}

using model::is_hold;

// The source frames the clip shows, first and last (a hold shows its one frame throughout).
struct SourceRange {
  int64_t first = 0;
  int64_t last = 0;
};
// Both ends are inclusive. With source_in_frame 20, 50 frames and a source that advances one frame
// per timeline frame, the last offset is 49 and the range is 20 to 69. A clip without frames is
// treated as showing its first one.
SourceRange source_range(const model::Clip& c) {
  if (is_hold(c)) return {c.source_in_frame, c.source_in_frame};
  const int64_t last_offset = c.duration_frames > 0 ? c.duration_frames - 1 : 0;
  return {c.source_in_frame, saturate(static_cast<__int128>(c.source_in_frame) + model::source_advance(c, last_offset))};
}

// Whether two clips' spans share a frame.
bool overlap(const model::Clip& a, const model::Clip& b) {
  // Spans are half-open, so clips at 0 to 50 and 50 to 80 only touch and do not overlap. The
  // duration tests keep a clip of no length from counting as an overlap when it lies inside
  // another.
  return a.start_frame < end_frame(b) && b.start_frame < end_frame(a) && a.duration_frames > 0 &&
         b.duration_frames > 0;
}

// Only its start differs.
bool only_moved(const model::Clip& now, const model::Clip& before) {
  // Copying the whole clip and evening out the start makes the comparison cover whatever the
  // clip's equality covers, with no list of fields to keep up here.
  model::Clip same = now;
  same.start_frame = before.start_frame;
  return same == before;
}

// Fades within the clip's length: the fade in first, the fade out in what remains.
void fit_fades(model::Clip& c) {
  // The fade in has priority: with 10 frames left, fades of 8 and 6 become 8 and 2. Clamping in
  // this order keeps their sum within the length, and a negative length counts as 0.
  const int64_t len = std::max<int64_t>(c.duration_frames, 0);
  c.fade_in_frames = std::clamp<int64_t>(c.fade_in_frames, 0, len);
  c.fade_out_frames = std::clamp<int64_t>(c.fade_out_frames, 0, len - c.fade_in_frames);
}

// The largest n in [0, limit] for which `fits(n)` holds, `fits` holding for every smaller n
// too; -1 when it holds for none.
template <class Fits>
int64_t largest_fitting(int64_t limit, Fits&& fits) {
  // The search below takes for granted that 0 fits, so that case has to be settled first. Callers
  // turn the -1 into 0 where "nothing fits" and "no room" mean the same.
  if (!fits(0)) return -1;
  int64_t lo = 0, hi = limit;
  while (lo < hi) {
    // Rounding up is what ends the loop: with lo 3 and hi 4 the middle is 4, so either lo rises or
    // hi falls. Rounded down it would be 3, and lo = mid would repeat for ever.
    const int64_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) lo = mid;
    else hi = mid - 1;
  }
  // lo has been tested at each point it took, starting with the check of 0, so the answer needs no
  // further test.
  return lo;
}

}  // namespace

// The end is exclusive: a clip at 100 lasting 50 ends at 150, which is where an adjacent clip
// starts. A negative duration counts as 0, so the end never comes before the start.
int64_t end_frame(const model::Clip& c) {
  return saturate(static_cast<__int128>(c.start_frame) + std::max<int64_t>(c.duration_frames, 0));
}

// ---- Loading ----

CoreResult<TimelineEdit> TimelineEdit::load(ArmCtx& a, const ids::TimelineId& id) {
  // Store lookups of a single row answer on two levels: the outer result says whether the read
  // worked, the inner optional whether the row exists. Both have to be tested before the row is
  // used, and they give different errors.
  auto& store = a.store();
  auto timeline = store.get_timeline(id);
  if (!timeline) return std::unexpected(timeline.error());
  if (!*timeline) return std::unexpected(CoreError::not_found(fmt::format("Timeline {}", id.str())));
  TimelineEdit e;
  e.timeline_ = std::move(**timeline);
  auto tracks = store.list_tracks_for_timeline(id);
  if (!tracks) return std::unexpected(tracks.error());
  e.tracks_ = std::move(*tracks);
  auto clips = store.list_clips_for_timeline(id);
  if (!clips) return std::unexpected(clips.error());
  // The 8 spare places let a few clips be added by splits without growing the vector. That only
  // saves work; code that adds a clip must still expect references into clips_ to go stale.
  e.clips_.reserve(clips->size() + 8);
  for (auto& c : *clips) {
    e.clip_at_.emplace(c.id.str(), e.clips_.size());
    // The copy has to be taken before the move in the next statement, which empties c. It stays
    // untouched through the edit, as commit's point of comparison and the undo's content.
    model::Clip before = c;
    e.clips_.push_back(ClipSlot{std::move(c), std::move(before), false});
  }
  auto markers = store.list_markers(id);
  if (!markers) return std::unexpected(markers.error());
  e.markers_ = std::move(*markers);
  // marker_before_ runs parallel to markers_, matched by index alone, so neither may be reordered
  // or resized without the other.
  for (const auto& m : e.markers_) e.marker_before_.push_back(m.frame);
  auto transitions = store.list_transitions_for_timeline(id);
  if (!transitions) return std::unexpected(transitions.error());
  for (auto& t : *transitions) {
    model::Transition before = t;
    e.transitions_.push_back(TransitionSlot{std::move(t), std::move(before), false});
  }
  return e;
}

// Works by finding the track's timeline and loading that whole, since ripples and sync locks reach
// beyond the named track.
CoreResult<TimelineEdit> TimelineEdit::load_for_track(ArmCtx& a, const ids::TrackId& id) {
  auto track = a.store().get_track(id);
  if (!track) return std::unexpected(track.error());
  if (!*track) return std::unexpected(CoreError::not_found(fmt::format("Track {}", id.str())));
  return load(a, (*track)->timeline_id);
}

// Goes from clip to track to timeline, so a missing row at any of these steps is reported under
// its own kind and id.
CoreResult<TimelineEdit> TimelineEdit::load_for_clip(ArmCtx& a, const ids::ClipId& id) {
  auto clip = a.store().get_clip(id);
  if (!clip) return std::unexpected(clip.error());
  if (!*clip) return std::unexpected(CoreError::not_found(fmt::format("Clip {}", id.str())));
  return load_for_track(a, (*clip)->track_id);
}

double TimelineEdit::fps() const { return model::FrameRate::of(timeline_).fps(); }

// ---- Tracks ----

const model::Track* TimelineEdit::track(const ids::TrackId& id) const {
  for (const auto& t : tracks_)
    if (t.id == id) return &t;
  return nullptr;
}

CoreResult<const model::Track*> TimelineEdit::require_track(const ids::TrackId& id) const {
  if (const auto* t = track(id)) return t;
  return std::unexpected(CoreError::not_found(fmt::format("Track {}", id.str())));
}

CoreResult<void> TimelineEdit::require_unlocked(const model::Track& t) const {
  if (t.locked) return std::unexpected(CoreError::validation(fmt::format("Track '{}' is locked", t.name)));
  return {};
}

// Keeps the order of first mention and drops repeats. The latter matters to ripple, which starts
// from this kind of list and would shift a track twice if it stood there twice.
CoreResult<std::vector<ids::TrackId>> TimelineEdit::acting_tracks(const std::vector<ids::TrackId>& named) const {
  std::vector<ids::TrackId> out;
  for (const auto& id : named) {
    if (std::find(out.begin(), out.end(), id) != out.end()) continue;
    const model::Track* t = track(id);
    if (!t) {
      // A track of another timeline is named as plainly as a missing one.
      return std::unexpected(
          CoreError::validation(fmt::format("Track {} is not a track of timeline '{}'", id.str(), timeline_.name)));
    }
    if (auto r = require_unlocked(*t); !r) return std::unexpected(r.error());
    out.push_back(id);
  }
  return out;
}

bool TimelineEdit::track_has_clips(const ids::TrackId& id) const {
  for (const auto& s : clips_)
    if (!s.deleted && s.clip.track_id == id) return true;
  return false;
}

// ---- Clips ----

std::optional<size_t> TimelineEdit::find(const ids::ClipId& id) const {
  // The id map keeps its entry after a removal, so the slot's flag has to be looked at too; a
  // removed clip is then the same as an unknown one to callers.
  auto it = clip_at_.find(id.str());
  if (it == clip_at_.end() || clips_[it->second].deleted) return std::nullopt;
  return it->second;
}

CoreResult<size_t> TimelineEdit::require_clip(const ids::ClipId& id) const {
  if (auto i = find(id)) return *i;
  return std::unexpected(CoreError::not_found(fmt::format("Clip {}", id.str())));
}

// Returns indices by value, ordered by start, with ties in slot order. Callers lean on its being a
// snapshot: clear and ripple split clips while walking it, and the new parts must not be visited
// in the same walk.
std::vector<size_t> TimelineEdit::on_track(const ids::TrackId& track) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < clips_.size(); ++i)
    if (!clips_[i].deleted && clips_[i].clip.track_id == track) out.push_back(i);
  std::stable_sort(out.begin(), out.end(),
                   [&](size_t x, size_t y) { return clips_[x].clip.start_frame < clips_[y].clip.start_frame; });
  return out;
}

std::optional<size_t> TimelineEdit::next_adjacent(size_t i) const {
  // Adjacent means no gap at all: the other clip must start exactly on this one's exclusive end.
  // The first slot that matches is returned.
  const model::Clip& c = clips_[i].clip;
  const int64_t end = end_frame(c);
  for (size_t j = 0; j < clips_.size(); ++j)
    if (j != i && !clips_[j].deleted && clips_[j].clip.track_id == c.track_id && clips_[j].clip.start_frame == end)
      return j;
  return std::nullopt;
}

std::optional<size_t> TimelineEdit::previous_adjacent(size_t i) const {
  const model::Clip& c = clips_[i].clip;
  for (size_t j = 0; j < clips_.size(); ++j)
    if (j != i && !clips_[j].deleted && clips_[j].clip.track_id == c.track_id &&
        end_frame(clips_[j].clip) == c.start_frame)
      return j;
  return std::nullopt;
}

// An empty "before" is what marks a clip as new to commit. The push may move the slots in memory,
// so references taken into clips_ earlier are not to be used after this call; indices stay good.
size_t TimelineEdit::add(model::Clip c) {
  clip_at_[c.id.str()] = clips_.size();
  clips_.push_back(ClipSlot{std::move(c), std::nullopt, false});
  return clips_.size() - 1;
}

// Only the flag is set. Erasing the slot would shift the indices held by clip_at_ and by callers,
// and lose the stored copy that commit needs for the undo.
void TimelineEdit::remove(size_t i) { clips_[i].deleted = true; }

// Keeps the left part in slot i under its old id and returns the index of the right part, which
// gets a new one. The cut must fall inside the clip: one at 100 lasting 50, split at 120, becomes
// 100 with 20 frames and 120 with 30. Fades at the new cut are dropped, while the outer ones stay.
size_t TimelineEdit::split(ArmCtx& a, size_t i, int64_t at) {
  model::Clip right = clips_[i].clip;
  const int64_t offset = at - right.start_frame;
  right.id = a.mint<ids::ClipId>();
  right.start_frame = at;
  right.duration_frames = clips_[i].clip.duration_frames - offset;
  right.source_in_frame = saturate(static_cast<__int128>(right.source_in_frame) + model::source_advance(right, offset));
  right.fade_in_frames = 0;
  right.created_by = a.ctx.actor;
  model::Clip& left = clips_[i].clip;
  left.duration_frames = offset;
  left.fade_out_frames = 0;
  // The id is copied because the add below can reallocate clips_, after which the reference to the
  // left part no longer holds.
  const ids::ClipId left_id = left.id;
  const ids::ClipId right_id = right.id;
  const size_t r = add(std::move(right));
  // The cut after the clip is now the right part's.
  for (auto& t : transitions_)
    if (!t.deleted && t.transition.from_clip_id == left_id) t.transition.from_clip_id = right_id;
  return r;
}

// Start and source move together, so the frames that remain show the same picture at the same
// timeline position. Taking off as many frames as the clip has, or more, leaves a length below 1,
// which commit refuses.
void TimelineEdit::trim_head(size_t i, int64_t frames) {
  model::Clip& c = clips_[i].clip;
  c.start_frame += frames;
  c.duration_frames -= frames;
  c.source_in_frame = saturate(static_cast<__int128>(c.source_in_frame) + model::source_advance(c, frames));
}

void TimelineEdit::clear(ArmCtx& a, const ids::TrackId& track, int64_t from, int64_t to) {
  for (size_t i : on_track(track)) {
    const int64_t s = clips_[i].clip.start_frame;
    const int64_t e = end_frame(clips_[i].clip);
    // Both bounds follow the half-open rule: a clip ending at "from" or starting at "to" lies
    // outside the stretch and is left whole.
    if (e <= from || s >= to) continue;
    if (s >= from && e <= to) {
      remove(i);
    } else if (s < from && e > to) {
      // The split must come first, as it copies the tail from the full clip. Clearing 30 to 60
      // from a clip at 0 to 100 makes a new clip at 60 to 100, then the original, cut to 60 frames
      // by the split, is shortened to 30.
      split(a, i, to);
      clips_[i].clip.duration_frames = from - s;
    } else if (s < from) {
      clips_[i].clip.duration_frames = from - s;
    } else {
      // Here the clip starts inside the stretch and ends beyond it, so only its head goes and its
      // end stays where it was.
      trim_head(i, to - s);
    }
  }
}

CoreResult<void> TimelineEdit::ripple(ArmCtx& a, int64_t point, int64_t shift, const std::vector<ids::TrackId>& acting,
                                      const std::vector<size_t>& leave) {
  // A positive shift opens a gap at the point, a negative one closes the stretch of that length
  // after it. Besides the acting tracks it moves the sync-locked, unlocked tracks that hold clips.
  // Each track moved is also logged in shifts_, as commit later repeats the shift over the stored
  // rows.
  if (shift == 0) return {};
  std::vector<ids::TrackId> moving = acting;
  for (const auto& t : tracks_) {
    if (std::find(moving.begin(), moving.end(), t.id) != moving.end()) continue;
    // Only tracks holding clips keep sync; a locked one stays where it is.
    if (t.sync_lock && !t.locked && track_has_clips(t.id)) moving.push_back(t.id);
  }
  // Clips in "leave" keep their place in memory, yet the logged shift covers the track's stored
  // clips without exception. Commit notices the difference and sets such a stored clip's start by
  // itself.
  const auto left_alone = [&](size_t i) { return std::find(leave.begin(), leave.end(), i) != leave.end(); };
  if (shift > 0) {
    for (const auto& id : moving) {
      shifts_.push_back(inv::ClipShift{id, point, shift});
      for (size_t i : on_track(id)) {
        if (left_alone(i)) continue;
        const int64_t s = clips_[i].clip.start_frame;
        if (s >= point) {
          clips_[i].clip.start_frame = saturate(static_cast<__int128>(s) + shift);
        } else if (end_frame(clips_[i].clip) > point) {
          // A clip lying across the point is cut there and only its right part moves. With point
          // 100 and shift 10, a clip at 90 to 120 becomes 90 to 100 and 110 to 130.
          const size_t r = split(a, i, point);
          clips_[r].clip.start_frame = saturate(static_cast<__int128>(point) + shift);
        }
      }
    }
    marker_shifts_.push_back(inv::MarkerShift{timeline_.id, point, shift});
    for (auto& m : markers_)
      if (m.frame >= point) m.frame = saturate(static_cast<__int128>(m.frame) + shift);
    return {};
  }
  const int64_t len = -shift;
  const int64_t stretch_end = saturate(static_cast<__int128>(point) + len);
  // This whole pass runs before anything is moved or logged, so a refusal on the last track leaves
  // the edit as it was on the first. Nothing is cut to make room: a clip that reaches into the
  // stretch refuses the edit.
  for (const auto& id : moving) {
    // A track that was not named but came along through its sync lock gets its own message,
    // because the user may not expect it to matter.
    const bool follows = std::find(acting.begin(), acting.end(), id) == acting.end();
    for (size_t i : on_track(id)) {
      if (left_alone(i)) continue;
      const model::Clip& c = clips_[i].clip;
      if (c.start_frame < stretch_end && end_frame(c) > point) {
        const model::Track& t = *track(id);
        if (follows)
          return std::unexpected(CoreError::validation(fmt::format(
              "Track '{}' keeps sync with this edit, but its clip '{}' lies in the stretch the edit closes "
              "(frames {} to {}); turn the track's sync lock off, or clear that stretch first",
              t.name, c.name, point, stretch_end - 1)));
        return std::unexpected(CoreError::validation(fmt::format(
            "Clip '{}' on track '{}' lies in the stretch the edit closes (frames {} to {})", c.name, t.name, point,
            stretch_end - 1)));
      }
    }
  }
  for (const auto& id : moving) {
    // The logged shift starts at the end of the stretch, not at the point. Closing 20 frames at
    // 100 logs "from 120 by -20", and a clip at 130 goes to 110.
    shifts_.push_back(inv::ClipShift{id, stretch_end, shift});
    for (size_t i : on_track(id)) {
      if (left_alone(i)) continue;
      if (clips_[i].clip.start_frame >= stretch_end) clips_[i].clip.start_frame -= len;
    }
  }
  // Those inside the stretch come to its point one by one.
  marker_shifts_.push_back(inv::MarkerShift{timeline_.id, stretch_end, shift});
  for (auto& m : markers_) {
    // With the same numbers a marker at 125 goes to 105, while one at 110 has lost its frame and
    // lands on 100. The shift alone does not describe the second, so commit sets it by itself.
    if (m.frame >= stretch_end) m.frame -= len;
    else if (m.frame > point) m.frame = point;
  }
  return {};
}

// ---- Transitions ----

std::optional<size_t> TimelineEdit::find_transition(const ids::TransitionId& id) const {
  for (size_t i = 0; i < transitions_.size(); ++i)
    if (!transitions_[i].deleted && transitions_[i].transition.id == id) return i;
  return std::nullopt;
}

std::optional<size_t> TimelineEdit::transition_from(const ids::ClipId& from) const {
  for (size_t i = 0; i < transitions_.size(); ++i)
    if (!transitions_[i].deleted && transitions_[i].transition.from_clip_id == from) return i;
  return std::nullopt;
}

std::optional<size_t> TimelineEdit::transition_to(const ids::ClipId& to) const {
  for (size_t i = 0; i < transitions_.size(); ++i)
    if (!transitions_[i].deleted && transitions_[i].transition.to_clip_id == to) return i;
  return std::nullopt;
}

// As with clips, the empty "before" tells commit to insert this one rather than update it.
size_t TimelineEdit::add_transition(model::Transition t) {
  transitions_.push_back(TransitionSlot{std::move(t), std::nullopt, false});
  return transitions_.size() - 1;
}

int64_t TimelineEdit::media_length(const model::Clip& c, ArmCtx& a) {
  // A positive result is the length in frames at the timeline's rate, 0 means no limit to enforce,
  // and -1 means the length is not known yet. Callers must tell the last two apart: the one lets
  // the edit through, the other makes commit refuse.
  const auto* source = std::get_if<model::clip_source::Media>(&c.source);
  if (!source) return 0;
  auto found = media_.find(source->media_id.str());
  if (found == media_.end()) {
    // A failed or empty lookup is cached as well, so the same item is read from the store at most
    // once per edit.
    auto item = a.store().get_media(source->media_id);
    // An item that can't be read or is gone can't say how long it is.
    found = media_.emplace(source->media_id.str(), item ? std::move(*item) : std::nullopt).first;
  }
  if (!found->second) return 0;
  const model::MediaItem& item = *found->second;
  if (item.kind != model::MediaKind::Video && item.kind != model::MediaKind::Audio) return 0;
  const MediaExtent extent = a.engine.media_extent(item);
  switch (extent.kind) {
    case MediaExtent::Kind::Unlimited: return 0;
    case MediaExtent::Kind::Unknown: return -1;
    case MediaExtent::Kind::Seconds: break;
  }
  return media_frames(extent.seconds, fps());
}

std::optional<TimelineEdit::Handles> TimelineEdit::handles(const model::Clip& c, ArmCtx& a) {
  const int64_t len = media_length(c, a);
  if (len < 0) return std::nullopt;
  // A hold shows one frame however long it is, so it can be lengthened either way without running
  // out of media, just like a clip without a limit.
  if (len == 0 || is_hold(c)) return Handles{kMax, kMax};
  Handles h;
  // How far the clip may run on: its last source frame stays inside the file.
  const int64_t dur = std::max<int64_t>(c.duration_frames, 1);
  // Searching, rather than dividing by a speed, leaves the frame arithmetic to source_range and so
  // agrees with the check in commit. In a file of 100 frames, a clip showing 20 to 69 one for one
  // can run on by 30 and start 20 earlier. A clip already past the end yields -1, which becomes 0.
  h.after = std::max<int64_t>(0, largest_fitting(int64_t{1} << 40, [&](int64_t n) {
                                   model::Clip longer = c;
                                   longer.duration_frames = dur + n;
                                   return source_range(longer).last <= len - 1;
                                 }));
  // How far it may start earlier: its first source frame stays at or after the file's first.
  h.before = std::max<int64_t>(0, largest_fitting(int64_t{1} << 40, [&](int64_t n) {
                                    return static_cast<__int128>(c.source_in_frame) + model::source_advance(c, -n) >= 0;
                                  }));
  return h;
}

std::optional<int64_t> TimelineEdit::transition_limit(const model::Clip& from, const model::Clip& to,
                                                      model::TransitionAlignment alignment, ArmCtx& a) {
  auto out = handles(from, a);
  auto in = handles(to, a);
  if (!out || !in) return std::nullopt;
  // A transition cannot be longer than both clips together, so their sum bounds the search.
  const int64_t room = saturate(static_cast<__int128>(std::max<int64_t>(from.duration_frames, 0)) +
                                std::max<int64_t>(to.duration_frames, 0));
  // Four limits apply at once: each side of the span has to fit in the clip it lies over and in
  // the spare media of the other clip. A span of 5 before and 5 after fails between two 50-frame
  // clips when the outgoing one has only 3 spare frames.
  const int64_t limit = largest_fitting(room, [&](int64_t d) {
    const auto span = model::transition_span(alignment, d);
    // The stretch before the cut lies over the outgoing clip and shows the incoming one's
    // frames from before its start; the stretch after it the other way round.
    return span.before <= from.duration_frames && span.after <= to.duration_frames && span.after <= out->after &&
           span.before <= in->before;
  });
  return std::max<int64_t>(limit, 0);
}

// ---- Writing ----

CoreResult<ArmResult> TimelineEdit::commit(ArmCtx& a, std::string summary, Checks checks) {
  // All checks on the edit come before the first write, so an edit they refuse leaves the store as
  // it was. The checks also settle the final rows, by refitting fades and dropping transitions,
  // which is why the writes must follow them.
  auto& store = a.store();

  // What each clip slot became.
  enum class Change { None, Added, Deleted, Moved, Changed };
  std::vector<Change> change(clips_.size(), Change::None);
  std::set<std::string> touched_tracks;
  for (size_t i = 0; i < clips_.size(); ++i) {
    ClipSlot& s = clips_[i];
    if (!s.before) {
      if (s.deleted) continue;  // made and taken away again within the edit
      fit_fades(s.clip);
      change[i] = Change::Added;
    } else if (s.deleted) {
      change[i] = Change::Deleted;
    } else if (s.clip != *s.before) {
      // Fades are refitted only when the length changed, so that a clip which merely moved is not
      // altered and still counts as moved.
      if (s.clip.duration_frames != s.before->duration_frames) fit_fades(s.clip);
      change[i] = only_moved(s.clip, *s.before) ? Change::Moved : Change::Changed;
    }
    if (change[i] == Change::None) continue;
    touched_tracks.insert(s.clip.track_id.str());
    const model::Track* t = track(s.clip.track_id);
    if (t && t->locked) return std::unexpected(CoreError::validation(fmt::format("Track '{}' is locked", t->name)));
    if (change[i] == Change::Deleted) continue;
    if (s.clip.duration_frames < 1)
      return std::unexpected(CoreError::validation(fmt::format("Clip '{}' would have no frames left", s.clip.name)));
    if (s.clip.start_frame < 0)
      return std::unexpected(CoreError::validation(fmt::format("Clip '{}' would start before frame 0", s.clip.name)));
  }

  if (checks.overlaps) {
    for (const auto& t : tracks_) {
      if (!touched_tracks.contains(t.id.str())) continue;
      const std::vector<size_t> order = on_track(t.id);
      for (size_t k = 0; k < order.size(); ++k) {
        const model::Clip& x = clips_[order[k]].clip;
        const int64_t x_end = end_frame(x);
        // The order is by start, so once a clip starts at or after x_end the later ones do too and
        // the walk can stop. With x at 0 to 50, a clip at 40 is looked at and one at 50 ends the
        // walk.
        for (size_t m = k + 1; m < order.size() && clips_[order[m]].clip.start_frame < x_end; ++m) {
          const size_t i = order[k], j = order[m];
          if (change[i] == Change::None && change[j] == Change::None) continue;
          if (!overlap(x, clips_[j].clip)) continue;
          // Clips that overlapped already (a freeze laid over its shot) may go on doing so.
          if (clips_[i].before && clips_[j].before && overlap(*clips_[i].before, *clips_[j].before)) continue;
          return std::unexpected(CoreError::validation(
              fmt::format("Clips '{}' and '{}' would overlap on track '{}'", x.name, clips_[j].clip.name, t.name)));
        }
      }
    }
  }

  bool length_unknown = false;
  if (checks.media) {
    for (size_t i = 0; i < clips_.size(); ++i) {
      // A clip that only moved shows the same source frames as before, so it needs no look at its
      // media.
      if (change[i] != Change::Added && change[i] != Change::Changed) continue;
      const model::Clip& c = clips_[i].clip;
      const SourceRange now = source_range(c);
      // A new clip is held to its media from its first frame; a changed one may keep frames
      // it already used without media, but not reach further.
      const bool is_new = !clips_[i].before;
      const SourceRange was = is_new ? SourceRange{0, -1} : source_range(*clips_[i].before);
      if (now.first < 0 && (is_new || now.first < was.first))
        return std::unexpected(CoreError::validation(
            fmt::format("Clip '{}' would start before the first frame of its media", c.name)));
      const int64_t len = media_length(c, a);
      if (len < 0) {
        // Noted rather than returned, so that a definite error in another clip or transition is
        // reported ahead of it.
        length_unknown = true;
        continue;
      }
      // Frames count from 0, so with 100 frames a new clip may show up to 99. A stored clip that
      // already reached 105 may be cut back to 103, but not stretched to 106.
      if (len > 0 && now.last >= len && (is_new || now.last > was.last))
        return std::unexpected(CoreError::validation(fmt::format(
            "Clip '{}' would run past the end of its media: its file has {} frames at the timeline's rate, and the "
            "clip would show frame {}",
            c.name, len, now.last)));
    }
  }

  // Transitions: those whose clips no longer meet go; the rest must still fit.
  std::vector<std::string> removed_transitions;
  std::unordered_map<std::string, size_t> live_at;
  // Only live clips are entered, so a transition that names a deleted clip finds nothing below and
  // is dropped. The pointers clip_of gives out stay valid because commit adds no clips.
  for (size_t i = 0; i < clips_.size(); ++i)
    if (!clips_[i].deleted) live_at[clips_[i].clip.id.str()] = i;
  const auto clip_of = [&](const ids::ClipId& id) -> const model::Clip* {
    auto it = live_at.find(id.str());
    return it == live_at.end() ? nullptr : &clips_[it->second].clip;
  };
  // A clip that only moved does not count: its length and source frames are the same, so the room
  // it gives a transition is too.
  const auto reshaped = [&](const ids::ClipId& id) {
    auto it = live_at.find(id.str());
    return it != live_at.end() && (change[it->second] == Change::Changed || change[it->second] == Change::Added);
  };
  for (auto& slot : transitions_) {
    if (slot.deleted) continue;
    model::Transition& t = slot.transition;
    const model::Clip* from = clip_of(t.from_clip_id);
    const model::Clip* to = clip_of(t.to_clip_id);
    // The two clips must still sit on the transition's own track with no gap between them. This
    // runs whatever the checks ask for, as a transition without its cut is not kept.
    if (!from || !to || from->track_id != t.track_id || to->track_id != t.track_id ||
        end_frame(*from) != to->start_frame) {
      const model::Track* tr = track(t.track_id);
      if (tr && tr->locked) return std::unexpected(CoreError::validation(fmt::format("Track '{}' is locked", tr->name)));
      slot.deleted = true;
      // One made within this edit was never stored, so its going is not recorded.
      if (slot.before) removed_transitions.push_back(t.id.str());
      continue;
    }
    const bool changed = !slot.before || t != *slot.before;
    if (!checks.transitions || !(changed || reshaped(t.from_clip_id) || reshaped(t.to_clip_id))) continue;
    auto limit = transition_limit(*from, *to, t.alignment, a);
    if (!limit) {
      length_unknown = true;
      continue;
    }
    if (t.duration_frames > *limit)
      return std::unexpected(CoreError::validation(fmt::format(
          "This edit leaves the transition between '{}' and '{}' without the frames it needs: their media and "
          "lengths allow at most {} frames there, and it is {}",
          from->name, to->name, *limit, t.duration_frames)));
  }
  if (checks.transitions) {
    // A clip's incoming and outgoing transitions may not overlap within it.
    for (const auto& in : transitions_) {
      if (in.deleted) continue;
      const model::Clip* mid = clip_of(in.transition.to_clip_id);
      if (!mid || !reshaped(mid->id)) continue;
      for (const auto& out : transitions_) {
        if (out.deleted || out.transition.from_clip_id != mid->id) continue;
        const auto a_span = model::transition_span(in.transition.alignment, in.transition.duration_frames);
        const auto b_span = model::transition_span(out.transition.alignment, out.transition.duration_frames);
        // The part of the incoming transition after its cut and the part of the outgoing one
        // before its cut share this clip. In 30 frames, 20 and 15 come to 35 and are refused; 15
        // and 15 just fit.
        if (a_span.after + b_span.before > mid->duration_frames)
          return std::unexpected(CoreError::validation(
              fmt::format("The transitions at both ends of clip '{}' would overlap", mid->name)));
      }
    }
  }
  if (length_unknown) return std::unexpected(CoreError::validation("The length of a media file is not known yet"));

  // ---- The writes: the ripples' shifts, what goes, then what changes, then what is new ----
  // Each shift is one statement over the stored clips of its track. Where each stored clip
  // lands is worked out here: only a clip the shifts leave elsewhere than the edit wants is
  // written by itself. The undo takes the shifts back the same way, and puts back by itself any
  // clip that way would not bring back to where it was.
  const auto shifted = [](int64_t v, const inv::ClipShift& sh, const ids::TrackId& track) -> std::optional<int64_t> {
    // Mirrors in memory what a stored shift does to one start: other tracks and starts before
    // from_frame stay put. An empty result means the frame would leave the 64-bit range.
    if (track != sh.track_id || v < sh.from_frame) return v;
    const __int128 moved = static_cast<__int128>(v) + sh.frames;
    if (moved > kMax || moved < std::numeric_limits<int64_t>::min()) return std::nullopt;
    return static_cast<int64_t>(moved);
  };
  std::vector<inv::ClipShift> undo_shifts;
  // Undoing runs the last shift first, each from where its first frame landed. "From 100 by 10" is
  // taken back by "from 110 by -10".
  for (auto it = shifts_.rbegin(); it != shifts_.rend(); ++it) {
    const __int128 from = static_cast<__int128>(it->from_frame) + it->frames;
    if (from > kMax || from < std::numeric_limits<int64_t>::min()) {
      // One shift that cannot be reversed gives up the lot. With both lists empty no statement is
      // run, and each clip is written by itself instead. The loop has to break here, since
      // clearing shifts_ invalidates its iterator.
      undo_shifts.clear();
      shifts_.clear();
      break;
    }
    undo_shifts.push_back(inv::ClipShift{it->track_id, static_cast<int64_t>(from), -it->frames});
  }
  // Where the shifts take each stored clip (none: past the frames a start can hold, and then no
  // shift is written).
  std::vector<int64_t> lands(clips_.size(), 0);
  for (size_t i = 0; i < clips_.size() && !shifts_.empty(); ++i) {
    if (!clips_[i].before) continue;
    std::optional<int64_t> v = clips_[i].before->start_frame;
    for (const auto& sh : shifts_)
      if (v) v = shifted(*v, sh, clips_[i].before->track_id);
    if (!v) {
      shifts_.clear();
      undo_shifts.clear();
      break;
    }
    lands[i] = *v;
  }
  if (shifts_.empty())
    for (size_t i = 0; i < clips_.size(); ++i) lands[i] = clips_[i].before ? clips_[i].before->start_frame : 0;
  // Whether the undo's shifts alone bring clip i back to where it started.
  const auto comes_back = [&](size_t i) {
    std::optional<int64_t> v = clips_[i].clip.start_frame;
    for (const auto& sh : undo_shifts)
      if (v) v = shifted(*v, sh, clips_[i].before->track_id);
    return v == clips_[i].before->start_frame;
  };

  inv::RestoreEdit undo;
  if (!undo_shifts.empty()) undo.clip_shifts = undo_shifts;
  // The shifts run first because they were worked out against the rows as loaded. Run after the
  // inserts, they would also move new clips, which already carry their final starts.
  for (const auto& sh : shifts_)
    if (auto r = store.shift_clips(sh.track_id, sh.from_frame, sh.frames); !r) return std::unexpected(r.error());
  json::Value data = json::Value::object();
  json::Value added = json::Value::array(), changed_clips = json::Value::array(), deleted = json::Value::array(),
              moved = json::Value::array(), markers_moved = json::Value::array(),
              transitions_removed = json::Value::array();
  for (auto& slot : transitions_) {
    if (!slot.deleted || !slot.before) continue;
    if (auto r = store.delete_transition(slot.before->id); !r) return std::unexpected(r.error());
    // The loaded row goes into the undo, not the edited one, whose from_clip_id a split may have
    // pointed at a clip that will be gone after the undo.
    undo.transitions.push_back(*slot.before);
    transitions_removed.push_back(slot.before->id.str());
  }
  std::vector<std::pair<ids::ClipId, int64_t>> starts;
  for (size_t i = 0; i < clips_.size(); ++i) {
    const ClipSlot& s = clips_[i];
    switch (change[i]) {
      case Change::None:
        if (lands[i] != s.clip.start_frame) starts.emplace_back(s.clip.id, s.clip.start_frame);
        if (!comes_back(i)) undo.clip_starts.push_back(inv::ClipStart{s.clip.id, s.before->start_frame});
        break;
      case Change::Deleted:
        if (auto r = store.delete_clip(s.before->id); !r) return std::unexpected(r.error());
        undo.clips.push_back(*s.before);
        deleted.push_back(s.before->id.str());
        break;
      case Change::Changed:
        // The whole row is written with its final start, so where the shift took it makes no
        // difference. The undo likewise puts back the whole old row.
        if (auto r = store.update_clip(s.clip); !r) return std::unexpected(r.error());
        undo.clips.push_back(*s.before);
        changed_clips.push_back(json::value_form(s.clip));
        break;
      case Change::Moved: {
        // A clip the ripple alone accounts for is in neither list. One at 150 under a shift from
        // 100 by 10 lands on 160 as wanted, and the reverse shift from 110 brings it back to 150.
        if (lands[i] != s.clip.start_frame) starts.emplace_back(s.clip.id, s.clip.start_frame);
        if (lands[i] != s.clip.start_frame || !comes_back(i))
          undo.clip_starts.push_back(inv::ClipStart{s.clip.id, s.before->start_frame});
        json::Value m = json::Value::object();
        m["id"] = s.clip.id.str();
        m["start_frame"] = s.clip.start_frame;
        moved.push_back(std::move(m));
        break;
      }
      case Change::Added: break;
    }
  }
  if (auto r = store.set_clip_starts(starts); !r) return std::unexpected(r.error());
  // New clips in the order they were made, which a redo makes them again in.
  for (size_t i = 0; i < clips_.size(); ++i) {
    if (change[i] != Change::Added) continue;
    if (auto r = store.insert_clip(clips_[i].clip); !r) return std::unexpected(r.error());
    undo.added_clip_ids.push_back(clips_[i].clip.id);
    added.push_back(json::value_form(clips_[i].clip));
  }
  // The markers as the clips: each ripple's move one statement, the rest one by one.
  std::vector<std::pair<ids::MarkerId, int64_t>> frames_to_set;
  std::vector<inv::MarkerShift> undo_marker_shifts;
  std::vector<int64_t> marker_lands = marker_before_;
  {
    // The same rule as for clips, without a track to compare, since markers belong to the
    // timeline.
    const auto moved = [](int64_t v, const inv::MarkerShift& sh) -> std::optional<int64_t> {
      if (v < sh.from_frame) return v;
      const __int128 to = static_cast<__int128>(v) + sh.frames;
      if (to > kMax || to < std::numeric_limits<int64_t>::min()) return std::nullopt;
      return static_cast<int64_t>(to);
    };
    bool usable = true;
    for (auto it = marker_shifts_.rbegin(); it != marker_shifts_.rend() && usable; ++it) {
      // Sending the shift's own first frame through the shift always moves it, as it is not below
      // itself. That yields the start of the reverse shift, with the range check included.
      const auto from = moved(it->from_frame, inv::MarkerShift{it->timeline_id, it->from_frame, it->frames});
      usable = from.has_value();
      if (usable) undo_marker_shifts.push_back(inv::MarkerShift{it->timeline_id, *from, -it->frames});
    }
    for (size_t i = 0; i < markers_.size() && usable; ++i) {
      std::optional<int64_t> v = marker_before_[i];
      for (const auto& sh : marker_shifts_)
        if (v) v = moved(*v, sh);
      usable = v.has_value();
      if (usable) marker_lands[i] = *v;
    }
    // Markers fall back on their own: their shifts are dropped and each moved marker is set
    // singly, while the clips' shifts, already written, stand.
    if (!usable) {
      marker_shifts_.clear();
      undo_marker_shifts.clear();
      marker_lands = marker_before_;
    }
    for (const auto& sh : marker_shifts_)
      if (auto r = store.shift_markers(sh.timeline_id, sh.from_frame, sh.frames); !r) return std::unexpected(r.error());
    if (!undo_marker_shifts.empty()) undo.marker_shifts = undo_marker_shifts;
    const auto comes_back = [&](size_t i) {
      std::optional<int64_t> v = markers_[i].frame;
      for (const auto& sh : undo_marker_shifts)
        if (v) v = moved(*v, sh);
      return v == marker_before_[i];
    };
    for (size_t i = 0; i < markers_.size(); ++i) {
      // A marker at 110 in a closed stretch of 100 to 120 is below the shift's start, so it stays
      // at 110 and has to be set to 100. The reverse shift would take it from 100 to 120, so its
      // old frame goes into the undo as well.
      if (markers_[i].frame != marker_lands[i]) frames_to_set.emplace_back(markers_[i].id, markers_[i].frame);
      if (!comes_back(i)) undo.markers.push_back(inv::MarkerFrame{markers_[i].id, marker_before_[i]});
    }
  }
  for (size_t i = 0; i < markers_.size(); ++i) {
    // What is reported is each marker that ended up elsewhere, whether a shift or a single write
    // took it there.
    if (markers_[i].frame == marker_before_[i]) continue;
    json::Value m = json::Value::object();
    m["id"] = markers_[i].id.str();
    m["frame"] = markers_[i].frame;
    markers_moved.push_back(std::move(m));
  }
  if (auto r = store.set_marker_frames(frames_to_set); !r) return std::unexpected(r.error());
  // New and changed transitions wait until the clips are in, because they may name one inserted
  // just above, such as the right part of a split.
  for (auto& slot : transitions_) {
    if (slot.deleted) continue;
    if (!slot.before) {
      if (auto r = store.insert_transition(slot.transition); !r) return std::unexpected(r.error());
      undo.added_transition_ids.push_back(slot.transition.id);
    } else if (slot.transition != *slot.before) {
      if (auto r = store.update_transition(slot.transition); !r) return std::unexpected(r.error());
      undo.transitions.push_back(*slot.before);
    }
  }

  data["clips_added"] = std::move(added);
  data["clips_changed"] = std::move(changed_clips);
  data["clips_deleted"] = std::move(deleted);
  data["clips_moved"] = std::move(moved);
  data["markers_moved"] = std::move(markers_moved);
  data["transitions_removed"] = std::move(transitions_removed);
  return ArmResult{std::move(summary), std::move(data), std::move(undo)};
}

}  // namespace ov_core::arms::edit

namespace ov_core::arms {

// Puts the row back under its own id whether it was changed or deleted since: an existing row is
// overwritten, a missing one inserted.
CoreResult<void> restore_transition(storage::ProjectStore& store, const model::Transition& t) {
  auto current = store.get_transition(t.id);
  if (!current) return std::unexpected(current.error());
  return *current ? store.update_transition(t) : store.insert_transition(t);
}

CoreResult<void> restore_edit(storage::ProjectStore& store, const commands::inv::RestoreEdit& r) {
  // What the edit added goes first, so that the reverse shifts below do not run over clips that
  // are about to disappear.
  for (const auto& id : r.added_transition_ids)
    if (auto d = store.delete_transition(id); !d) return d;
  // A clip's transitions go with it; those that were there before come back below.
  for (const auto& id : r.added_clip_ids)
    if (auto d = store.delete_clip(id); !d) return d;
  // The ripples go back before any clip is put back by itself, so that those land last.
  for (const auto& sh : r.clip_shifts.value_or(std::vector<commands::inv::ClipShift>{}))
    if (auto w = store.shift_clips(sh.track_id, sh.from_frame, sh.frames); !w) return w;
  // The shifts were stored already reversed, last one first, and have to be applied in the order
  // given. An absent list means there are none.
  for (const auto& sh : r.marker_shifts.value_or(std::vector<commands::inv::MarkerShift>{}))
    if (auto w = store.shift_markers(sh.timeline_id, sh.from_frame, sh.frames); !w) return w;
  // These rows carry their old start and track, so writing them whole overrides whatever the
  // shifts did to them. Deleted clips are inserted again under their old id.
  for (const auto& c : r.clips) {
    auto current = store.get_clip(c.id);
    if (!current) return std::unexpected(current.error());
    if (auto w = *current ? store.update_clip(c) : store.insert_clip(c); !w) return w;
  }
  std::vector<std::pair<ids::ClipId, int64_t>> starts;
  starts.reserve(r.clip_starts.size());
  // These are the clips the reverse shifts would leave in the wrong place, so setting them before
  // the shifts would move them off again.
  for (const auto& s : r.clip_starts) starts.emplace_back(s.id, s.start_frame);
  if (auto w = store.set_clip_starts(starts); !w) return w;
  std::vector<std::pair<ids::MarkerId, int64_t>> frames;
  for (const auto& m : r.markers) frames.emplace_back(m.id, m.frame);
  if (auto w = store.set_marker_frames(frames); !w) return w;
  // Transitions come last because they name clips, and those have to be back in the store first.
  for (const auto& t : r.transitions)
    if (auto w = restore_transition(store, t); !w) return w;
  return {};
}

}  // namespace ov_core::arms
