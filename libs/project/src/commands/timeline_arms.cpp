#include <cmath>

#include <fmt/format.h>

#include "arms.hpp"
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
  auto w = a.store().update_clip(after);
  if (!w) return std::unexpected(w.error());
  return ArmResult{std::move(summary), json::to_value(after), inv::RestoreClip{before}};
}

}  // namespace

CoreResult<ArmResult> run(ArmCtx& a, const c::CreateTimeline& cmd) {
  if (text::trim(cmd.name).empty()) return std::unexpected(CoreError::validation("Timeline name cannot be empty"));
  model::Timeline t{a.mint<ids::TimelineId>(), cmd.name, cmd.fps_num, cmd.fps_den, cmd.width, cmd.height, a.now};
  auto w = a.store().insert_timeline(t);
  if (!w) return std::unexpected(w.error());
  return ArmResult{fmt::format("Created timeline '{}'", cmd.name), json::to_value(t), inv::DeleteTimeline{t.id}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::AddTrack& cmd) {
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
  bool before = t.muted;
  auto w = a.store().set_track_muted(cmd.track_id, cmd.muted);
  if (!w) return std::unexpected(w.error());
  t.muted = cmd.muted;
  return ArmResult{fmt::format("{} track '{}'", cmd.muted ? "Muted" : "Enabled", t.name), json::to_value(t),
                   inv::SetTrackMuted{cmd.track_id, before}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::AddClip& cmd) {
  if (cmd.duration_frames < 1) return std::unexpected(CoreError::validation("Clip duration must be positive"));
  model::Clip clip;
  clip.id = a.mint<ids::ClipId>();
  clip.track_id = cmd.track_id;
  clip.name = cmd.name;
  clip.source = cmd.source;
  clip.start_frame = cmd.start_frame;
  clip.duration_frames = cmd.duration_frames;
  clip.source_in_frame = cmd.source_in_frame;
  clip.speed = cmd.speed;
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
  model::Clip after = *clip;
  after.start_frame = cmd.new_start_frame;
  return update_and_report(a, *clip, after, fmt::format("Moved clip '{}' to frame {}", clip->name, cmd.new_start_frame));
}

CoreResult<ArmResult> run(ArmCtx& a, const c::TrimClip& cmd) {
  if (cmd.new_duration_frames < 1) return std::unexpected(CoreError::validation("duration_frames must be positive"));
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  model::Clip after = *clip;
  after.duration_frames = cmd.new_duration_frames;
  if (cmd.new_source_in_frame) after.source_in_frame = std::max<int64_t>(*cmd.new_source_in_frame, 0);
  return update_and_report(a, *clip, after,
                           fmt::format("Trimmed clip '{}' to {} frames", clip->name, cmd.new_duration_frames));
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SplitClip& cmd) {
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  int64_t start = clip->start_frame;
  int64_t end = start + clip->duration_frames;
  if (!(start < cmd.at_frame && cmd.at_frame < end))
    return std::unexpected(CoreError::validation("Split frame must be strictly inside the clip bounds"));
  model::Clip left = *clip;
  left.duration_frames = cmd.at_frame - start;
  auto w = a.store().update_clip(left);
  if (!w) return std::unexpected(w.error());
  model::Clip right;
  right.id = a.mint<ids::ClipId>();
  right.track_id = clip->track_id;
  right.name = fmt::format("{} (B)", clip->name);
  right.source = clip->source;
  right.start_frame = cmd.at_frame;
  right.duration_frames = end - cmd.at_frame;
  right.source_in_frame = clip->source_in_frame + (cmd.at_frame - start);
  right.speed = clip->speed;
  right.grade_json = clip->grade_json;
  right.created_by = a.ctx.actor;
  auto w2 = a.store().insert_clip(right);
  if (!w2) return std::unexpected(w2.error());
  json::Value data = json::Value::object();
  data["left"] = json::to_value(left);
  data["right"] = json::to_value(right);
  return ArmResult{fmt::format("Split clip '{}' at frame {}", clip->name, cmd.at_frame), std::move(data),
                   inv::RestoreSplitClip{*clip, right.id}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::DeleteClip& cmd) {
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  auto w = a.store().delete_clip(cmd.clip_id);
  if (!w) return std::unexpected(w.error());
  json::Value data = json::Value::object();
  data["deleted_clip_id"] = cmd.clip_id.str();
  return ArmResult{fmt::format("Deleted clip '{}'", clip->name), std::move(data), inv::RestoreClip{*clip}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipSpeed& cmd) {
  // Written so that a speed that is not a number fails the test too.
  if (!(cmd.speed >= 0.25 && cmd.speed <= 4.0))
    return std::unexpected(CoreError::validation("Speed must be between 0.25x and 4.0x"));
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  model::Clip after = *clip;
  after.speed = cmd.speed;
  return update_and_report(a, *clip, after, fmt::format("Set clip '{}' speed to {:.2f}x", clip->name, cmd.speed));
}

CoreResult<ArmResult> run(ArmCtx& a, const c::FreezeFrame& cmd) {
  if (cmd.hold_frames < 1) return std::unexpected(CoreError::validation("hold_frames must be positive"));
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  model::Clip freeze;
  freeze.id = a.mint<ids::ClipId>();
  freeze.track_id = clip->track_id;
  freeze.name = fmt::format("{} (Freeze)", clip->name);
  freeze.source = clip->source;
  freeze.start_frame = cmd.at_frame;
  freeze.duration_frames = cmd.hold_frames;
  freeze.source_in_frame = clip->source_in_frame + std::max<int64_t>(cmd.at_frame - clip->start_frame, 0);
  freeze.speed = 0.0;
  freeze.grade_json = clip->grade_json;
  freeze.created_by = a.ctx.actor;
  auto w = a.store().insert_clip(freeze);
  if (!w) return std::unexpected(w.error());
  return ArmResult{fmt::format("Inserted {}-frame freeze on '{}'", cmd.hold_frames, clip->name),
                   json::to_value(freeze), inv::DeleteClip{freeze.id}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipGrade& cmd) {
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  model::Clip after = *clip;
  after.grade_json = cmd.grade_json;
  return update_and_report(a, *clip, after, fmt::format("Updated grade on clip '{}'", clip->name));
}

CoreResult<ArmResult> run(ArmCtx& a, const c::AddMarker& cmd) {
  model::Marker m{a.mint<ids::MarkerId>(), cmd.timeline_id, cmd.frame, cmd.label, cmd.color, a.now};
  auto w = a.store().insert_marker(m);
  if (!w) return std::unexpected(w.error());
  return ArmResult{fmt::format("Added marker '{}' at frame {}", cmd.label, cmd.frame), json::to_value(m),
                   inv::DeleteMarker{m.id}};
}

}  // namespace ov_core::arms
