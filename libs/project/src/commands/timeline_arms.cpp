/*
 * Carries out the basic timeline commands: making timelines, tracks, clips and markers, and
 * moving, trimming, splitting, freezing, grading, switching or deleting clips. A command checks
 * its input, writes through the store, and returns a summary, the new data as JSON and an inverse
 * action for undo. Commands that change a clip edit a copy and keep the clip as read for that
 * inverse. Moving, trimming, splitting or deleting can also affect the transitions at the clip's
 * ends, and then the single-clip inverse is widened to one that holds those transitions as well.
 * The transition check reads clips back from the store, so it must come after the clip is written.
 */
#include <cmath>

#include <fmt/format.h>

#include "arms.hpp"
#include "ov/core/model/grade_check.hpp"
#include "ov/core/text.hpp"

namespace ov_core::arms {

namespace inv = commands::inv;

namespace {

CoreError clip_not_found(const ids::ClipId& id) { return CoreError::not_found(fmt::format("Clip {}", id.str())); }

CoreResult<model::Clip> require_clip(ArmCtx& a, const ids::ClipId& id) {
  auto clip = a.store().get_clip(id);
  if (!clip) return std::unexpected(clip.error());
  if (!*clip) return std::unexpected(clip_not_found(id));
  return std::move(**clip);
}

// Writes a changed clip and reports it, keeping the clip as it was for undo.
CoreResult<ArmResult> update_and_report(ArmCtx& a, const model::Clip& before, const model::Clip& after,
                                        std::string summary) {
  // The inverse is built after the write has succeeded, from the clip as it was read. Callers that
  // also change transitions adjust the inverse in the returned result.
  auto w = a.store().update_clip(after);
  if (!w) return std::unexpected(w.error());
  return ArmResult{std::move(summary), json::to_value(after), inv::RestoreClip{before}};
}

// No edit changes a locked track's clips. A track that does not exist is left to the write,
// which fails on it as it always has.
CoreResult<void> require_unlocked(ArmCtx& a, const ids::TrackId& id) {
  auto track = a.store().get_track(id);
  if (!track) return std::unexpected(track.error());
  if (*track && (*track)->locked)
    return std::unexpected(CoreError::validation(fmt::format("Track '{}' is locked", (*track)->name)));
  return {};
}

// The inverse of a single-clip change widened to hold the transitions it changed or removed as
// well, so that its undo brings them back.
inv::RestoreEdit widened(InverseAction inverse) {
  // The three inverses handled here are a changed or deleted clip, a split, and an edit that is
  // already wide, which passes through as it is. Other kinds would come out as an empty edit, so a
  // command that starts from another inverse needs its own branch here first.
  inv::RestoreEdit out;
  if (auto* r = std::get_if<inv::RestoreClip>(&inverse)) {
    out.clips.push_back(std::move(r->clip));
  } else if (auto* s = std::get_if<inv::RestoreSplitClip>(&inverse)) {
    // A split needs both parts for its undo: the original clip to put back, and the id of the
    // right half, which did not exist before.
    out.clips.push_back(std::move(s->original));
    out.added_clip_ids.push_back(std::move(s->right_id));
  } else if (auto* e = std::get_if<inv::RestoreEdit>(&inverse)) {
    out = std::move(*e);
  }
  return out;
}

// After a clip moved or changed length: its transitions whose clips no longer meet go, kept in
// the result's inverse.
CoreResult<void> drop_parted_transitions(ArmCtx& a, const ids::ClipId& id, ArmResult& result) {
  // Must run after the changed clip is written, because the positions compared below are read from
  // the store. Run earlier, it would see the old cut and keep everything.
  auto transitions = a.store().list_transitions_for_clip(id);
  if (!transitions) return std::unexpected(transitions.error());
  std::vector<model::Transition> parted;
  for (auto& t : *transitions) {
    auto from = a.store().get_clip(t.from_clip_id);
    if (!from) return std::unexpected(from.error());
    auto to = a.store().get_clip(t.to_clip_id);
    if (!to) return std::unexpected(to.error());
    // Clips meet when they share a track and the first one's end, its start plus its length, is
    // the second one's start. A clip at 0 with 50 frames meets one at 50; moved to 10 it ends at
    // 60, and the transition goes. A missing clip counts as not meeting.
    const bool meet = *from && *to && (*from)->track_id == (*to)->track_id &&
                      (*from)->start_frame + (*from)->duration_frames == (*to)->start_frame;
    if (meet) continue;
    if (auto d = a.store().delete_transition(t.id); !d) return std::unexpected(d.error());
    // The record is moved out after its id has been used for the delete, so the full transition is
    // still there for undo.
    parted.push_back(std::move(t));
  }
  // With nothing removed, the result keeps its simple single-clip inverse.
  if (parted.empty()) return {};
  inv::RestoreEdit undo = widened(std::move(result.inverse));
  // Appended rather than assigned, so transitions already held by a wide inverse are not lost.
  undo.transitions.insert(undo.transitions.end(), parted.begin(), parted.end());
  result.inverse = std::move(undo);
  return {};
}

}  // namespace

CoreResult<ArmResult> run(ArmCtx& a, const c::CreateTimeline& cmd) {
  // Trimming is for the test alone: a name of nothing but spaces is refused, while an accepted
  // name is stored with its spaces as given.
  if (text::trim(cmd.name).empty()) return std::unexpected(CoreError::validation("Timeline name cannot be empty"));
  model::Timeline t{a.mint<ids::TimelineId>(), cmd.name, cmd.fps_num, cmd.fps_den, cmd.width, cmd.height, a.now};
  auto w = a.store().insert_timeline(t);
  if (!w) return std::unexpected(w.error());
  return ArmResult{fmt::format("Created timeline '{}'", cmd.name), json::to_value(t), inv::DeleteTimeline{t.id}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::AddTrack& cmd) {
  // The values are matched to the track's fields by position, so reordering the fields of the
  // model changes what is stored here.
  model::Track t{a.mint<ids::TrackId>(), cmd.timeline_id, cmd.name, cmd.kind, cmd.order_index, false};
  auto w = a.store().insert_track(t);
  if (!w) return std::unexpected(w.error());
  return ArmResult{fmt::format("Added track '{}'", cmd.name), json::to_value(t), inv::DeleteTrack{t.id}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SetTrackMuted& cmd) {
  auto track = a.store().get_track(cmd.track_id);
  if (!track) return std::unexpected(track.error());
  if (!*track) return std::unexpected(CoreError::not_found(fmt::format("Track {}", cmd.track_id.str())));
  model::Track t = std::move(**track);
  // Saved before the flag is overwritten below. The inverse sets just this flag back, so other
  // fields of the track are not part of the undo.
  bool before = t.muted;
  auto w = a.store().set_track_muted(cmd.track_id, cmd.muted);
  if (!w) return std::unexpected(w.error());
  t.muted = cmd.muted;
  return ArmResult{fmt::format("{} track '{}'", cmd.muted ? "Muted" : "Enabled", t.name), json::to_value(t),
                   inv::SetTrackMuted{cmd.track_id, before}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::AddClip& cmd) {
  // The shortest clip is one frame. The length and the lock are tested before an id is minted.
  if (cmd.duration_frames < 1) return std::unexpected(CoreError::validation("Clip duration must be positive"));
  if (auto r = require_unlocked(a, cmd.track_id); !r) return std::unexpected(r.error());
  model::Clip clip;
  clip.id = a.mint<ids::ClipId>();
  clip.track_id = cmd.track_id;
  clip.name = cmd.name;
  clip.source = cmd.source;
  clip.start_frame = cmd.start_frame;
  clip.duration_frames = cmd.duration_frames;
  clip.source_in_frame = cmd.source_in_frame;
  clip.speed = cmd.speed;
  // A new clip starts without a grade; SetClipGrade adds one later.
  clip.grade_json = std::nullopt;
  clip.created_by = a.ctx.actor;
  auto w = a.store().insert_clip(clip);
  if (!w) return std::unexpected(w.error());
  return ArmResult{fmt::format("Added clip '{}'", cmd.name), json::to_value(clip), inv::DeleteClip{clip.id}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::MoveClip& cmd) {
  if (cmd.new_start_frame < 0) return std::unexpected(CoreError::validation("start_frame cannot be negative"));
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  if (auto r = require_unlocked(a, clip->track_id); !r) return std::unexpected(r.error());
  model::Clip after = *clip;
  // Just the start changes: the clip stays on its track and keeps its length and source position.
  after.start_frame = cmd.new_start_frame;
  auto result =
      update_and_report(a, *clip, after, fmt::format("Moved clip '{}' to frame {}", clip->name, cmd.new_start_frame));
  // Runs on success alone, when the new position is in the store. It may replace the inverse
  // inside the result, so the result is passed by reference and returned afterwards.
  if (result)
    if (auto r = drop_parted_transitions(a, cmd.clip_id, *result); !r) return std::unexpected(r.error());
  return result;
}

CoreResult<ArmResult> run(ArmCtx& a, const c::TrimClip& cmd) {
  if (cmd.new_duration_frames < 1) return std::unexpected(CoreError::validation("duration_frames must be positive"));
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  if (auto r = require_unlocked(a, clip->track_id); !r) return std::unexpected(r.error());
  model::Clip after = *clip;
  after.duration_frames = cmd.new_duration_frames;
  // A source position below 0 is raised to 0 instead of being refused, and without one the clip
  // keeps its current position.
  if (cmd.new_source_in_frame) after.source_in_frame = std::max<int64_t>(*cmd.new_source_in_frame, 0);
  // Fades stay within the clip.
  after.fade_in_frames = std::min(after.fade_in_frames, after.duration_frames);
  // The fade in has first claim on the shortened clip, and the fade out gets what is left. With
  // fades of 30 and 20, a trim to 40 frames gives 30 and 10, and a trim to 25 gives 25 and 0.
  after.fade_out_frames = std::min(after.fade_out_frames, after.duration_frames - after.fade_in_frames);
  auto result = update_and_report(a, *clip, after,
                                  fmt::format("Trimmed clip '{}' to {} frames", clip->name, cmd.new_duration_frames));
  if (result)
    if (auto r = drop_parted_transitions(a, cmd.clip_id, *result); !r) return std::unexpected(r.error());
  return result;
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SplitClip& cmd) {
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  int64_t start = clip->start_frame;
  int64_t end = start + clip->duration_frames;
  // Both ends are excluded so that each half has at least one frame. A clip from 100 to 150 can be
  // split at 101 to 149; at 120 the halves are 20 and 30 frames long.
  if (!(start < cmd.at_frame && cmd.at_frame < end))
    return std::unexpected(CoreError::validation("Split frame must be strictly inside the clip bounds"));
  if (auto r = require_unlocked(a, clip->track_id); !r) return std::unexpected(r.error());
  model::Clip left = *clip;
  left.duration_frames = cmd.at_frame - start;
  // The cut between the halves is hard: the left half keeps the fade in, the right the fade out.
  left.fade_in_frames = std::min(left.fade_in_frames, left.duration_frames);
  left.fade_out_frames = 0;
  // The left half keeps the original's id, so it is an update, and transitions that refer to this
  // clip still find it. The right half is a new clip.
  auto w = a.store().update_clip(left);
  if (!w) return std::unexpected(w.error());
  model::Clip right;
  right.id = a.mint<ids::ClipId>();
  right.track_id = clip->track_id;
  right.name = fmt::format("{} (B)", clip->name);
  right.source = clip->source;
  right.start_frame = cmd.at_frame;
  // Measured from the original end, so the two lengths add up to the old one and no frame is lost
  // or doubled at the split.
  right.duration_frames = end - cmd.at_frame;
  // The right half goes on from the source frame the left one reached: the frames it covers
  // times the clip's speed (a hold stays on its one frame).
  right.source_in_frame = clip->source_in_frame + model::source_advance(*clip, cmd.at_frame - start);
  right.speed = clip->speed;
  right.grade_json = clip->grade_json;
  right.effect_json = clip->effect_json;
  right.enabled = clip->enabled;
  right.created_by = a.ctx.actor;
  right.gain_db = clip->gain_db;
  right.fade_in_frames = 0;
  // The fade out is cut down to the right half if it was longer: a fade of 40 frames in a half of
  // 30 becomes 30.
  right.fade_out_frames = std::min(clip->fade_out_frames, right.duration_frames);
  auto w2 = a.store().insert_clip(right);
  if (!w2) return std::unexpected(w2.error());
  json::Value data = json::Value::object();
  data["left"] = json::to_value(left);
  data["right"] = json::to_value(right);
  ArmResult result{fmt::format("Split clip '{}' at frame {}", clip->name, cmd.at_frame), std::move(data),
                   inv::RestoreSplitClip{*clip, right.id}};
  // The cut after the clip is now the right half's: its transition goes with it.
  auto transitions = a.store().list_transitions_for_clip(clip->id);
  if (!transitions) return std::unexpected(transitions.error());
  std::vector<model::Transition> moved;
  for (auto& t : *transitions) {
    // A transition into the clip stays with the left half, which still has the same id and start.
    // Just those going out of it are moved on.
    if (t.from_clip_id != clip->id) continue;
    model::Transition after = t;
    after.from_clip_id = right.id;
    if (auto u = a.store().update_transition(after); !u) return std::unexpected(u.error());
    // The copy with the new clip id is what was stored; the record kept here still names the
    // original clip, as undo needs it.
    moved.push_back(std::move(t));
  }
  if (!moved.empty()) {
    inv::RestoreEdit undo = widened(std::move(result.inverse));
    // Plain assignment is enough, because an inverse widened from a split holds no transitions
    // yet.
    undo.transitions = std::move(moved);
    result.inverse = std::move(undo);
  }
  return result;
}

CoreResult<ArmResult> run(ArmCtx& a, const c::DeleteClip& cmd) {
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  if (auto r = require_unlocked(a, clip->track_id); !r) return std::unexpected(r.error());
  // The clip's transitions go with it (the database removes them); undo brings them back too.
  auto transitions = a.store().list_transitions_for_clip(cmd.clip_id);
  // The list has to be read before the clip is deleted, since afterwards there would be nothing
  // left to keep for undo.
  if (!transitions) return std::unexpected(transitions.error());
  auto w = a.store().delete_clip(cmd.clip_id);
  if (!w) return std::unexpected(w.error());
  json::Value data = json::Value::object();
  data["deleted_clip_id"] = cmd.clip_id.str();
  // Undoing a delete uses the same inverse as undoing a change: the whole clip, under its own id.
  // It is widened below just when the clip had transitions.
  InverseAction undo = inv::RestoreClip{*clip};
  if (!transitions->empty()) {
    inv::RestoreEdit with = widened(std::move(undo));
    with.transitions = std::move(*transitions);
    undo = std::move(with);
  }
  return ArmResult{fmt::format("Deleted clip '{}'", clip->name), std::move(data), std::move(undo)};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipSpeed& cmd) {
  // Written so that a speed that is not a number fails the test too.
  if (!(cmd.speed >= 0.25 && cmd.speed <= 4.0))
    return std::unexpected(CoreError::validation("Speed must be between 0.25x and 4.0x"));
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  if (auto r = require_unlocked(a, clip->track_id); !r) return std::unexpected(r.error());
  model::Clip after = *clip;
  // The clip keeps its length on the timeline, so its cuts stay where they are. The range above
  // leaves out 0, the speed that FreezeFrame gives to a hold.
  after.speed = cmd.speed;
  return update_and_report(a, *clip, after, fmt::format("Set clip '{}' speed to {:.2f}x", clip->name, cmd.speed));
}

CoreResult<ArmResult> run(ArmCtx& a, const c::FreezeFrame& cmd) {
  if (cmd.hold_frames < 1) return std::unexpected(CoreError::validation("hold_frames must be positive"));
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  if (auto r = require_unlocked(a, clip->track_id); !r) return std::unexpected(r.error());
  model::Clip freeze;
  freeze.id = a.mint<ids::ClipId>();
  freeze.track_id = clip->track_id;
  freeze.name = fmt::format("{} (Freeze)", clip->name);
  freeze.source = clip->source;
  // The hold is a clip of its own on the same track, starting at the given frame. The source clip
  // is read but not changed or split.
  freeze.start_frame = cmd.at_frame;
  freeze.duration_frames = cmd.hold_frames;
  // The frame the clip shows at `at_frame`: its timeline frames times its speed.
  freeze.source_in_frame =
      clip->source_in_frame + model::source_advance(*clip, std::max<int64_t>(cmd.at_frame - clip->start_frame, 0));
  // Speed 0 makes the clip a hold on the source frame worked out above. A frame before the clip's
  // start counts as offset 0 there, so the hold then shows the clip's first frame.
  freeze.speed = 0.0;
  freeze.grade_json = clip->grade_json;
  freeze.gain_db = clip->gain_db;
  freeze.enabled = clip->enabled;
  freeze.created_by = a.ctx.actor;
  auto w = a.store().insert_clip(freeze);
  if (!w) return std::unexpected(w.error());
  // Since the original clip was left alone, undo needs no more than to delete the new one.
  return ArmResult{fmt::format("Inserted {}-frame freeze on '{}'", cmd.hold_frames, clip->name),
                   json::to_value(freeze), inv::DeleteClip{freeze.id}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipGrade& cmd) {
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  // A grade is stored whole or not at all: one the viewer and the exports would read otherwise
  // than it was meant is refused. Null takes the grade away.
  if (!cmd.grade_json.is_null()) {
    // The check returns a message when it finds a problem and nothing when the grade is
    // acceptable. It runs before the copy is changed, so a refused grade leaves the stored one in
    // place.
    if (auto problem = model::grade_problem(cmd.grade_json)) return std::unexpected(CoreError::validation(*problem));
  }
  model::Clip after = *clip;
  after.grade_json = cmd.grade_json;
  return update_and_report(a, *clip, after, fmt::format("Updated grade on clip '{}'", clip->name));
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipEnabled& cmd) {
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  if (auto r = require_unlocked(a, clip->track_id); !r) return std::unexpected(r.error());
  model::Clip after = *clip;
  // The clip keeps its place and length when it is disabled, so its transitions need no check
  // here.
  after.enabled = cmd.enabled;
  return update_and_report(a, *clip, after,
                           fmt::format("{} clip '{}'", cmd.enabled ? "Enabled" : "Disabled", clip->name));
}

CoreResult<ArmResult> run(ArmCtx& a, const c::AddMarker& cmd) {
  // The fields are filled by position, as for a new track. The id minted here is also what the
  // inverse uses to delete the marker.
  model::Marker m{a.mint<ids::MarkerId>(), cmd.timeline_id, cmd.frame, cmd.label, cmd.color, a.now};
  auto w = a.store().insert_marker(m);
  if (!w) return std::unexpected(w.error());
  return ArmResult{fmt::format("Added marker '{}' at frame {}", cmd.label, cmd.frame), json::to_value(m),
                   inv::DeleteMarker{m.id}};
}

}  // namespace ov_core::arms
