// The editing operations: trims, rolls, slips, slides, ripple deletes, gaps closed, insert and
// overwrite, lift and extract, and several clips moved or deleted at once. Each works on a copy
// of its timeline (TimelineEdit) and writes it in one go, so one undo takes all of it back.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "timeline_edit.hpp"

namespace ov_core::arms {

namespace {

using edit::end_frame;
using edit::TimelineEdit;

// Frame counts beyond any cut: refused before they can overflow a sum.
constexpr int64_t kLargestEdit = int64_t{1} << 40;

CoreResult<void> require_sane(int64_t frames) {
  // Both limits are themselves allowed. Adding an accepted count to a frame number of like size
  // stays far below 2^63, where int64_t would overflow.
  if (frames > kLargestEdit || frames < -kLargestEdit)
    return std::unexpected(CoreError::validation(fmt::format("An edit of {} frames is out of range", frames)));
  return {};
}

// The acting tracks: those named and the clips' own.
CoreResult<std::vector<ids::TrackId>> acting(const TimelineEdit& e, std::vector<ids::TrackId> named,
                                             std::initializer_list<ids::TrackId> own) {
  // The clips' own tracks go in front of the named ones; a track that is both stands in the list
  // twice when acting_tracks receives it.
  named.insert(named.begin(), own.begin(), own.end());
  return e.acting_tracks(named);
}

// The sign does not count and zero takes the plural: "-1 frame", "0 frames".
std::string frames_word(int64_t n) { return n == 1 || n == -1 ? "frame" : "frames"; }

// The clip's track, unlocked.
CoreResult<void> require_clip_track_unlocked(const TimelineEdit& e, const model::Clip& c) {
  // Serves the edits that leave other tracks alone (roll, slip, slide), so the lock of this one
  // track is all that is asked about.
  auto t = e.require_track(c.track_id);
  if (!t) return std::unexpected(t.error());
  return e.require_unlocked(**t);
}

// Every clip named, found in the one timeline they must share.
CoreResult<std::pair<TimelineEdit, std::vector<size_t>>> load_clips(ArmCtx& a, const std::vector<ids::ClipId>& ids) {
  if (ids.empty()) return std::unexpected(CoreError::validation("Name at least one clip"));
  // The first clip decides the timeline; the other ids must then be found in that same copy.
  auto e = TimelineEdit::load_for_clip(a, ids.front());
  if (!e) return std::unexpected(e.error());
  std::vector<size_t> at;
  for (const auto& id : ids) {
    auto i = e->find(id);
    if (!i) {
      // The store is asked in order to tell two failures apart: a clip that exists elsewhere gives
      // a validation error with its name, one that exists nowhere gives NotFound.
      auto elsewhere = a.store().get_clip(id);
      if (!elsewhere) return std::unexpected(elsewhere.error());
      if (*elsewhere)
        return std::unexpected(
            CoreError::validation(fmt::format("Clip '{}' is on another timeline than the others", (*elsewhere)->name)));
      return std::unexpected(CoreError::not_found(fmt::format("Clip {}", id.str())));
    }
    // A clip named twice is kept once, so MoveClips shifts it once and the summaries count
    // distinct clips.
    if (std::find(at.begin(), at.end(), *i) == at.end()) at.push_back(*i);
  }
  return std::pair{std::move(*e), std::move(at)};
}

// The source range of an insert or overwrite, fitted to the timeline: its In, its length in
// frames, and the point it goes to.
struct Placement {
  // The In counts from the start of the media, the point from the start of the timeline. One
  // length serves both because source_edit gives its clips speed 1.0.
  int64_t source_in = 0;
  int64_t length = 0;
  int64_t point = 0;
};

// Settles the point first, from at_frame or else the In mark, then the length. The timeline is
// only read here, so a refusal leaves the copy unaltered too.
CoreResult<Placement> place_source(ArmCtx& a, TimelineEdit& e, const model::MediaItem& item,
                                   std::optional<int64_t> source_in, std::optional<int64_t> source_out,
                                   std::optional<int64_t> at_frame) {
  const model::Timeline& tl = e.timeline();
  Placement p;
  p.source_in = source_in.value_or(0);
  if (p.source_in < 0) return std::unexpected(CoreError::validation("The source In cannot lie before its first frame"));
  // The Out is exclusive: In 10 with Out 11 is one frame, and Out 10 is refused as empty.
  if (source_out && *source_out <= p.source_in)
    return std::unexpected(CoreError::validation("The source Out must come after the source In"));
  if (at_frame) {
    p.point = *at_frame;
  } else if (tl.mark_in) {
    p.point = *tl.mark_in;
  } else {
    return std::unexpected(CoreError::validation(
        fmt::format("Give at_frame, or set an In mark on timeline '{}' to say where the source goes", tl.name)));
  }
  if (p.point < 0) return std::unexpected(CoreError::validation("A source cannot go before frame 0"));
  // The lengths that can bound it: the source's own range and, placed at the In mark, the
  // timeline's marked stretch. The shorter wins, as in a three-point edit.
  std::optional<int64_t> length;
  // A given Out settles the end by itself; the media's extent is asked for only without one, and
  // only for video and audio. An unknown extent is refused, one in seconds is turned into frames
  // at the timeline's rate, and any other kind leaves the end open.
  std::optional<int64_t> end = source_out;
  if (!end && (item.kind == model::MediaKind::Video || item.kind == model::MediaKind::Audio)) {
    const MediaExtent extent = a.engine.media_extent(item);
    if (extent.kind == MediaExtent::Kind::Unknown)
      return std::unexpected(CoreError::validation("The length of a media file is not known yet"));
    if (extent.kind == MediaExtent::Kind::Seconds) end = media_frames(extent.seconds, e.fps());
  }
  if (end) {
    if (*end <= p.source_in)
      return std::unexpected(CoreError::validation(
          fmt::format("The source In ({}) lies at or past the end of its media ({} frames)", p.source_in, *end)));
    length = *end - p.source_in;
  }
  // With at_frame given the marks play no part, not even for the length. Otherwise a source ending
  // at 240 with its In at 24 offers 216 frames, marks at 100 and 196 offer 96, and 96 wins.
  // Without a source length the marked stretch alone decides.
  if (!at_frame && tl.mark_in && tl.mark_out) length = std::min(length.value_or(*tl.mark_out - *tl.mark_in), *tl.mark_out - *tl.mark_in);
  // A still has no length of its own: four seconds, as a clip of it is given.
  p.length = length.value_or(std::max<int64_t>(1, std::llround(4.0 * e.fps())));
  // Checked once the length is final, since it may come from the caller's Out, the media or the
  // marks, and source_edit goes on to add it to the point.
  if (auto r = require_sane(p.length); !r) return std::unexpected(r.error());
  return p;
}

// The clip's name for a source: the given one, else the file's name without its extension.
std::string source_clip_name(const model::MediaItem& item, const std::optional<std::string>& name) {
  if (name) return *name;
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is taken
  // as the file name.
  std::string file = item.rel_path.substr(item.rel_path.find_last_of('/') + 1);
  const auto dot = file.find_last_of('.');
  // Only the last extension goes: "take.01.mov" becomes "take.01". A dot in first place stays, or
  // ".mov" would become an empty name.
  if (dot != std::string::npos && dot > 0) file.resize(dot);
  return file;
}

// Insert (pushing the cut along) or overwrite (over what was there).
template <class Cmd>
CoreResult<ArmResult> source_edit(ArmCtx& a, const Cmd& cmd, bool insert) {
  if (cmd.track_ids.empty()) return std::unexpected(CoreError::validation("Name at least one track to edit into"));
  auto item = a.store().get_media(cmd.media_id);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::unexpected(CoreError::not_found(fmt::format("Media {}", cmd.media_id.str())));
  // The first named track picks the timeline. The edits below are made to the copy, so an early
  // return writes none of them.
  auto e = TimelineEdit::load_for_track(a, cmd.track_ids.front());
  if (!e) return std::unexpected(e.error());
  auto tracks = e->acting_tracks(cmd.track_ids);
  if (!tracks) return std::unexpected(tracks.error());
  auto p = place_source(a, *e, **item, cmd.source_in, cmd.source_out, cmd.at_frame);
  if (!p) return std::unexpected(p.error());
  if (insert) {
    // Insert makes room of the source's length on the acting tracks; overwrite empties the same
    // stretch and shifts nothing. For 96 frames at frame 100, what started at 100 goes to 196 in
    // the first case, and frames 100 to 195 are cleared in the second.
    if (auto r = e->ripple(a, p->point, p->length, *tracks); !r) return std::unexpected(r.error());
  } else {
    for (const auto& t : *tracks) e->clear(a, t, p->point, p->point + p->length);
  }
  const std::string name = source_clip_name(**item, cmd.name);
  for (const auto& t : *tracks) {
    model::Clip c;
    // Redo hands out the first run's identifiers in the order they were minted, so the order of
    // the tracks decides which track's clip gets which one.
    c.id = a.mint<ids::ClipId>();
    c.track_id = t;
    c.name = name;
    c.source = model::clip_source::Media{cmd.media_id};
    c.start_frame = p->point;
    c.duration_frames = p->length;
    c.source_in_frame = p->source_in;
    c.speed = 1.0;
    c.created_by = a.ctx.actor;
    e->add(std::move(c));
  }
  return e->commit(a, insert ? fmt::format("Inserted '{}' ({} frames) at frame {}", name, p->length, p->point)
                             : fmt::format("Overwrote {} frames at frame {} with '{}'", p->length, p->point, name));
}

// Lift or extract: the marked stretch cleared on the named tracks, and for extract closed.
template <class Cmd>
CoreResult<ArmResult> marked_stretch(ArmCtx& a, const Cmd& cmd, bool close) {
  if (cmd.track_ids.empty()) return std::unexpected(CoreError::validation("Name at least one track"));
  auto e = TimelineEdit::load(a, cmd.timeline_id);
  if (!e) return std::unexpected(e.error());
  const model::Timeline& tl = e->timeline();
  if (!tl.mark_in || !tl.mark_out)
    return std::unexpected(CoreError::validation(
        fmt::format("Set both the In and the Out mark of timeline '{}' to mark the stretch", tl.name)));
  // The Out mark is exclusive: marks at 100 and 150 cover fifty frames, reported as 100 to 149.
  const int64_t from = *tl.mark_in, to = *tl.mark_out;
  auto tracks = e->acting_tracks(cmd.track_ids);
  if (!tracks) return std::unexpected(tracks.error());
  // Clearing comes before the ripple, so that the stretch is empty when extract brings what
  // started at 150 back to 100. Lift stops after the clearing and leaves the gap.
  for (const auto& t : *tracks) e->clear(a, t, from, to);
  if (close)
    if (auto r = e->ripple(a, from, -(to - from), *tracks); !r) return std::unexpected(r.error());
  return e->commit(a, fmt::format("{} frames {} to {}", close ? "Extracted" : "Lifted", from, to - 1));
}

}  // namespace

CoreResult<ArmResult> run(ArmCtx& a, const c::RippleTrim& cmd) {
  if (auto r = require_sane(cmd.delta_frames); !r) return std::unexpected(r.error());
  auto e = TimelineEdit::load_for_clip(a, cmd.clip_id);
  if (!e) return std::unexpected(e.error());
  const size_t i = *e->require_clip(cmd.clip_id);
  // A copy, because the edge, track and name wanted below are those from before the edit, while
  // the clip in `e` changes on the way.
  const model::Clip c = e->clip(i);
  auto tracks = acting(*e, cmd.track_ids, {c.track_id});
  if (!tracks) return std::unexpected(tracks.error());
  const bool at_end = cmd.edge == model::ClipEdge::End;
  const int64_t edge_frame = at_end ? end_frame(c) : c.start_frame;
  // The edit point is the same on every named track: a clip with an edge there (the picture's
  // own sound, say) is trimmed with it.
  std::vector<size_t> trimmed{i};
  // The clip's own track is passed over, as its clip is already listed. On another track the first
  // clip with the same edge on that frame joins; a track without one still takes part in the
  // ripple.
  for (const auto& t : *tracks) {
    if (t == c.track_id) continue;
    for (size_t j : e->on_track(t)) {
      const model::Clip& other = e->clip(j);
      if ((at_end ? end_frame(other) : other.start_frame) == edge_frame) {
        trimmed.push_back(j);
        break;
      }
    }
  }
  const int64_t d = cmd.delta_frames;
  // All the clips are checked before the first is changed. A positive delta lengthens at the end
  // but shortens at the start: for a 50-frame clip, -50 at the end and +50 at the start are
  // refused, while -49 and +49 leave one frame.
  for (size_t j : trimmed) {
    const model::Clip& x = e->clip(j);
    if ((at_end ? x.duration_frames + d : x.duration_frames - d) < 1)
      return std::unexpected(CoreError::validation(fmt::format("Clip '{}' is {} frames long: trimming {} frames off "
                                                               "its {} leaves none",
                                                               x.name, x.duration_frames, at_end ? -d : d,
                                                               at_end ? "end" : "start")));
  }
  if (at_end) {
    if (d > 0) {
      // For a clip from 100 to 150 and +10, what follows is first pushed from 150 to 160, then the
      // clip grows into the room. The trimmed clips are passed along because they keep their
      // place. Their indices are used again afterwards, so ripple must not renumber them.
      if (auto r = e->ripple(a, edge_frame, d, *tracks, trimmed); !r) return std::unexpected(r.error());
      for (size_t j : trimmed) e->clip(j).duration_frames += d;
    } else {
      // With -10 the same clip ends at 140 before the ripple, which works from that new end and
      // brings what started at 150 back to it.
      for (size_t j : trimmed) e->clip(j).duration_frames += d;
      if (auto r = e->ripple(a, edge_frame + d, d, *tracks, trimmed); !r) return std::unexpected(r.error());
    }
  } else if (d > 0) {
    // The heads go, and the clips with everything after them close up to where they started.
    for (size_t j : trimmed) e->trim_head(j, d);
    // With +10 a clip from 100 to 150 has just become 110 to 150; the ripple from 100 brings its
    // start back to 100. The trimmed clips are not named to ripple here, since they must move too.
    if (auto r = e->ripple(a, edge_frame, -d, *tracks); !r) return std::unexpected(r.error());
  } else {
    // The heads come back before the clips, pushing them and everything after them along.
    if (auto r = e->ripple(a, edge_frame, -d, *tracks); !r) return std::unexpected(r.error());
    // With -10 the ripple has taken the clip from 100 to 110; ten frames given back at its head
    // return the start to 100, and it is now 60 frames long.
    for (size_t j : trimmed) e->trim_head(j, d);
  }
  return e->commit(a, fmt::format("Ripple-trimmed the {} of clip '{}' by {} {}", at_end ? "end" : "start", c.name, d,
                                  frames_word(d)));
}

CoreResult<ArmResult> run(ArmCtx& a, const c::RollEdit& cmd) {
  if (auto r = require_sane(cmd.delta_frames); !r) return std::unexpected(r.error());
  auto e = TimelineEdit::load_for_clip(a, cmd.clip_id);
  if (!e) return std::unexpected(e.error());
  const size_t i = *e->require_clip(cmd.clip_id);
  const model::Clip out = e->clip(i);
  if (auto r = require_clip_track_unlocked(*e, out); !r) return std::unexpected(r.error());
  auto next = e->next_adjacent(i);
  if (!next)
    return std::unexpected(CoreError::validation(fmt::format(
        "No clip starts where clip '{}' ends, so there is no cut to roll; trim the clip instead", out.name)));
  const model::Clip in = e->clip(*next);
  const int64_t d = cmd.delta_frames;
  // Only the cut moves, so the two lengths keep their sum: 50 and 30 frames rolled by 10 become 60
  // and 20. For that pair the delta may run from -49 to 29.
  if (out.duration_frames + d < 1 || in.duration_frames - d < 1)
    return std::unexpected(CoreError::validation(fmt::format(
        "Rolling the cut between '{}' and '{}' by {} frames would leave one of them without frames", out.name, in.name,
        d)));
  e->clip(i).duration_frames += d;
  e->trim_head(*next, d);
  return e->commit(a, fmt::format("Rolled the cut between '{}' and '{}' by {} {}", out.name, in.name, d, frames_word(d)));
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SlipClip& cmd) {
  if (auto r = require_sane(cmd.delta_frames); !r) return std::unexpected(r.error());
  auto e = TimelineEdit::load_for_clip(a, cmd.clip_id);
  if (!e) return std::unexpected(e.error());
  const size_t i = *e->require_clip(cmd.clip_id);
  model::Clip& c = e->clip(i);
  if (auto r = require_clip_track_unlocked(*e, c); !r) return std::unexpected(r.error());
  // The timeline frames' worth of source; a hold shows one frame, and slips a frame at a time.
  const int64_t shift = !model::is_hold(c) ? model::source_advance(c, cmd.delta_frames) : cmd.delta_frames;
  // Place and length on the timeline stay as they are; only the part of the source that shows
  // changes, so no neighbour is touched.
  c.source_in_frame += shift;
  const std::string name = c.name;
  return e->commit(a, fmt::format("Slipped clip '{}' by {} {}", name, cmd.delta_frames, frames_word(cmd.delta_frames)));
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SlideClip& cmd) {
  if (auto r = require_sane(cmd.delta_frames); !r) return std::unexpected(r.error());
  auto e = TimelineEdit::load_for_clip(a, cmd.clip_id);
  if (!e) return std::unexpected(e.error());
  const size_t i = *e->require_clip(cmd.clip_id);
  const model::Clip c = e->clip(i);
  if (auto r = require_clip_track_unlocked(*e, c); !r) return std::unexpected(r.error());
  // Clips at 0 to 50, 50 to 80 and 80 to 120, with the middle one slid by 10, become 0 to 60, 60
  // to 90 and 90 to 120. The outer ends hold, so nothing further along moves.
  const int64_t d = cmd.delta_frames;
  // The neighbours it touches give and take the frames; a gap on either side does instead.
  if (auto before = e->previous_adjacent(i)) {
    if (e->clip(*before).duration_frames + d < 1)
      return std::unexpected(CoreError::validation(
          fmt::format("Sliding clip '{}' by {} frames would leave clip '{}' without frames", c.name, d,
                      e->clip(*before).name)));
    e->clip(*before).duration_frames += d;
  }
  if (auto after = e->next_adjacent(i)) {
    // A refusal here comes after the clip before has changed its length, but only in the copy,
    // which is then dropped. The slid clip itself moves last, so that both neighbours are found
    // from its old place.
    if (e->clip(*after).duration_frames - d < 1)
      return std::unexpected(CoreError::validation(fmt::format(
          "Sliding clip '{}' by {} frames would leave clip '{}' without frames", c.name, d, e->clip(*after).name)));
    e->trim_head(*after, d);
  }
  e->clip(i).start_frame += d;
  return e->commit(a, fmt::format("Slid clip '{}' by {} {}", c.name, d, frames_word(d)));
}

CoreResult<ArmResult> run(ArmCtx& a, const c::RippleDelete& cmd) {
  auto loaded = load_clips(a, cmd.clip_ids);
  if (!loaded) return std::unexpected(loaded.error());
  auto& [e, at] = *loaded;
  // Each stretch the clips leave, with the tracks it is closed on.
  struct Stretch {
    int64_t from, to;
    std::vector<ids::TrackId> tracks;
  };
  std::vector<Stretch> stretches;
  for (size_t i : at) {
    const model::Clip& c = e.clip(i);
    stretches.push_back({c.start_frame, end_frame(c), {c.track_id}});
  }
  // The indices in `at` are used again for the summary, so remove must neither renumber the clips
  // nor lose their names.
  for (size_t i : at) e.remove(i);
  std::sort(stretches.begin(), stretches.end(), [](const Stretch& x, const Stretch& y) { return x.from < y.from; });
  std::vector<Stretch> merged;
  for (auto& s : stretches) {
    // Stretches that overlap or just touch become one, across tracks as well: 10 to 20 on one
    // track and 15 to 30 on another give 10 to 30 with both tracks. Sorting by start lets a look
    // at the last merged stretch suffice.
    if (!merged.empty() && s.from <= merged.back().to) {
      merged.back().to = std::max(merged.back().to, s.to);
      merged.back().tracks.insert(merged.back().tracks.end(), s.tracks.begin(), s.tracks.end());
    } else {
      merged.push_back(std::move(s));
    }
  }
  // The latest first, so that each closes where it lies.
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
    auto tracks = acting(e, cmd.track_ids, {});
    if (!tracks) return std::unexpected(tracks.error());
    // The command's named tracks are used for every stretch; the track of a deleted clip is added
    // for the stretch it belonged to, unless the list already holds it.
    auto own = e.acting_tracks(it->tracks);
    if (!own) return std::unexpected(own.error());
    for (const auto& t : *own)
      if (std::find(tracks->begin(), tracks->end(), t) == tracks->end()) tracks->push_back(t);
    // With stretches 10 to 30 and 40 to 50, closing the first one first would bring the second to
    // 20 and make its stored 40 wrong. Going from the back, the earlier frames still hold.
    if (auto r = e.ripple(a, it->from, -(it->to - it->from), *tracks); !r) return std::unexpected(r.error());
  }
  const std::string summary = at.size() == 1 ? fmt::format("Ripple-deleted clip '{}'", e.clip(at.front()).name)
                                             : fmt::format("Ripple-deleted {} clips", at.size());
  return e.commit(a, summary);
}

CoreResult<ArmResult> run(ArmCtx& a, const c::CloseGap& cmd) {
  auto e = TimelineEdit::load_for_track(a, cmd.track_id);
  if (!e) return std::unexpected(e.error());
  auto tracks = acting(*e, cmd.track_ids, {cmd.track_id});
  if (!tracks) return std::unexpected(tracks.error());
  const model::Track& track = **e->require_track(cmd.track_id);
  // Zero is the start of the timeline: with no clip before the frame, the gap runs from there.
  int64_t gap_from = 0;
  std::optional<int64_t> gap_to;
  for (size_t i : e->on_track(cmd.track_id)) {
    const model::Clip& c = e->clip(i);
    if (c.start_frame <= cmd.frame && cmd.frame < end_frame(c))
      return std::unexpected(CoreError::validation(
          fmt::format("Frame {} of track '{}' lies in clip '{}', not in a gap", cmd.frame, track.name, c.name)));
    // A clip over the frame was refused above, so each one here lies wholly before or after it,
    // and the nearest end and start are found whatever the order. Clips at 0 to 20 and 50 to 80
    // with frame 30 give a gap from 20 to 50, closed by a ripple of -30 at 20.
    if (end_frame(c) <= cmd.frame) gap_from = std::max(gap_from, end_frame(c));
    else if (!gap_to || c.start_frame < *gap_to) gap_to = c.start_frame;
  }
  if (!gap_to)
    return std::unexpected(CoreError::validation(
        fmt::format("No clip follows frame {} on track '{}': there is no gap to close", cmd.frame, track.name)));
  const int64_t length = *gap_to - gap_from;
  if (auto r = e->ripple(a, gap_from, -length, *tracks); !r) return std::unexpected(r.error());
  return e->commit(a, fmt::format("Closed a {}-frame gap on track '{}'", length, track.name));
}

CoreResult<ArmResult> run(ArmCtx& a, const c::InsertEdit& cmd) { return source_edit(a, cmd, true); }

CoreResult<ArmResult> run(ArmCtx& a, const c::OverwriteEdit& cmd) { return source_edit(a, cmd, false); }

CoreResult<ArmResult> run(ArmCtx& a, const c::Lift& cmd) { return marked_stretch(a, cmd, false); }

CoreResult<ArmResult> run(ArmCtx& a, const c::Extract& cmd) { return marked_stretch(a, cmd, true); }

CoreResult<ArmResult> run(ArmCtx& a, const c::MoveClips& cmd) {
  if (auto r = require_sane(cmd.delta_frames); !r) return std::unexpected(r.error());
  auto loaded = load_clips(a, cmd.clip_ids);
  if (!loaded) return std::unexpected(loaded.error());
  auto& [e, at] = *loaded;
  // All are moved in the copy before the one commit, so with clips at 0 to 10 and 10 to 20 moved
  // by 10, the first may land where the second has yet to leave.
  for (size_t i : at) e.clip(i).start_frame += cmd.delta_frames;
  return e.commit(a, fmt::format("Moved {} clip{} by {} {}", at.size(), at.size() == 1 ? "" : "s", cmd.delta_frames,
                                 frames_word(cmd.delta_frames)));
}

CoreResult<ArmResult> run(ArmCtx& a, const c::DeleteClips& cmd) {
  auto loaded = load_clips(a, cmd.clip_ids);
  if (!loaded) return std::unexpected(loaded.error());
  auto& [e, at] = *loaded;
  // Nothing closes up here, unlike the ripple delete: the clips leave gaps and the rest stays in
  // place.
  for (size_t i : at) e.remove(i);
  return e.commit(a, fmt::format("Deleted {} clip{}", at.size(), at.size() == 1 ? "" : "s"));
}

}  // namespace ov_core::arms
