// Levels, fades, track flags, the timeline's marks and transitions: each changes one record,
// and its undo puts that record back as it was.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "timeline_edit.hpp"

namespace ov_core::arms {

namespace inv = commands::inv;

namespace {

// The store answers in two layers: an error when the read fails, and an empty optional when there
// is no such clip. Both become errors here, so callers hold a real clip from then on. They get
// their own copy, which they keep unchanged as the undo state.
CoreResult<model::Clip> require_clip(ArmCtx& a, const ids::ClipId& id) {
  auto clip = a.store().get_clip(id);
  if (!clip) return std::unexpected(clip.error());
  if (!*clip) return std::unexpected(CoreError::not_found(fmt::format("Clip {}", id.str())));
  return std::move(**clip);
}

// Works as require_clip does, for tracks. The lock flag is left to the caller, because the command
// that unlocks a track must be able to read a locked one.
CoreResult<model::Track> require_track(ArmCtx& a, const ids::TrackId& id) {
  auto track = a.store().get_track(id);
  if (!track) return std::unexpected(track.error());
  if (!*track) return std::unexpected(CoreError::not_found(fmt::format("Track {}", id.str())));
  return std::move(**track);
}

// Both limits are themselves allowed. Callers run this before they read the clip or track, so a
// bad gain is refused without touching the store.
CoreResult<void> require_gain(double gain_db) {
  // Written so that a gain that is not a number fails too.
  if (!(gain_db >= model::kClipGainMinDb && gain_db <= model::kClipGainMaxDb))
    return std::unexpected(CoreError::validation("Gain must be between -60 dB (silent) and +24 dB"));
  return {};
}

// Shared by clip pan and track pan, so the two keep the same range. The limits are included, and
// the value is refused rather than clamped.
CoreResult<void> require_pan(double pan) {
  // Written so that a pan that is not a number fails too.
  if (!(pan >= model::kPanLeft && pan <= model::kPanRight))
    return std::unexpected(CoreError::validation("Pan must be between -100 (left) and +100 (right)"));
  return {};
}

// The sign moves into the word and the number is printed without it: -35 reads "35 left" and 35
// reads "35 right". An exact zero, of either sign, is the centre.
std::string pan_words(double pan) {
  if (pan == 0.0) return "centre";
  return fmt::format("{:.0f} {}", std::fabs(pan), pan < 0.0 ? "left" : "right");
}

// A changed track written and reported, the track as it was kept for undo.
CoreResult<ArmResult> update_track(ArmCtx& a, const model::Track& before, const model::Track& after,
                                   std::string summary) {
  // The whole track is written, and the inverse holds the whole earlier track, so pan, gain, solo,
  // sync lock and lock can share this one path. `before` must be the track as it was read, not the
  // edited copy, or undo would restore the new value.
  if (auto w = a.store().update_track(after); !w) return std::unexpected(w.error());
  return ArmResult{std::move(summary), json::to_value(after), inv::RestoreTrack{before}};
}

// The enum value is the index into the names table, so the table must list the names in the order
// of the enumerators. The underscores become spaces for the summary: cross_dissolve reads "cross
// dissolve".
std::string kind_words(model::TransitionKind k) {
  std::string name(json::EnumNames<model::TransitionKind>::names[static_cast<size_t>(k)]);
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

// A picture track takes the picture transitions, a sound track the sound ones.
CoreResult<void> require_kind_fits(const model::Track& track, model::TransitionKind kind) {
  // The two tests mirror each other, and which one can fire depends on the track. A default kind
  // chosen by AddTransition passes, but a kind given in a command, there or in SetTransition, may
  // not.
  const bool sound = model::is_sound_track(track.kind);
  if (sound && !model::is_sound_transition(kind))
    return std::unexpected(CoreError::validation(fmt::format(
        "Track '{}' holds sound: its transitions are equal_power or constant_gain, not {}", track.name,
        json::EnumNames<model::TransitionKind>::names[static_cast<size_t>(kind)])));
  if (!sound && model::is_sound_transition(kind))
    return std::unexpected(CoreError::validation(fmt::format(
        "Track '{}' holds pictures: its transitions are cross_dissolve or dip_to_black, not {}", track.name,
        json::EnumNames<model::TransitionKind>::names[static_cast<size_t>(kind)])));
  return {};
}

// Checks a transition (new or changed) at its cut: its clips meet on its track, the clips'
// media and lengths allow its length, and it keeps clear of the transitions at the clips' other
// ends. `self` is the transition's own slot when it is already stored.
CoreResult<void> require_transition_fits(ArmCtx& a, edit::TimelineEdit& e, const model::Transition& t,
                                         std::optional<size_t> self) {
  // The checks go from the clips to the track and then to the length, because the later ones rely
  // on the earlier. The limit and the overlap tests make sense only once both clips are known to
  // share a track and touch at one frame.
  auto from_at = e.require_clip(t.from_clip_id);
  if (!from_at) return std::unexpected(from_at.error());
  auto to_at = e.require_clip(t.to_clip_id);
  if (!to_at) return std::unexpected(to_at.error());
  const model::Clip& from = e.clip(*from_at);
  const model::Clip& to = e.clip(*to_at);
  if (from.track_id != to.track_id)
    return std::unexpected(
        CoreError::validation(fmt::format("Clips '{}' and '{}' are not on the same track", from.name, to.name)));
  // The end is compared for exact equality with the next start, so a gap or an overlap of a single
  // frame is refused. A clip that ends at frame 150 needs its partner to start at 150.
  if (edit::end_frame(from) != to.start_frame)
    return std::unexpected(CoreError::validation(
        fmt::format("Clips '{}' and '{}' don't meet at a cut: '{}' ends at frame {} and '{}' starts at frame {}",
                    from.name, to.name, from.name, edit::end_frame(from), to.name, to.start_frame)));
  const model::Track* track = e.track(from.track_id);
  if (!track) return std::unexpected(CoreError::not_found(fmt::format("Track {}", from.track_id.str())));
  if (auto r = e.require_unlocked(*track); !r) return r;
  if (auto r = require_kind_fits(*track, t.kind); !r) return r;
  // Repeated here although both commands test a length they are given: when none is given, the
  // length comes from the frame rate or from the stored record, and it has to pass as well.
  if (t.duration_frames < 1) return std::unexpected(CoreError::validation("Transition length must be positive"));
  // A cut can be taken from either side: by a transition leaving the first clip or by one arriving
  // at the second. The transition's own slot is skipped, since otherwise changing it would clash
  // with itself. For a new one `self` is empty, so a transition found on either side counts as a
  // clash.
  for (auto other : {e.transition_from(from.id), e.transition_to(to.id)})
    if (other && other != self)
      return std::unexpected(CoreError::validation(
          fmt::format("The cut between '{}' and '{}' already has a transition", from.name, to.name)));
  // The limit depends on the alignment too, so changing just the alignment of a stored transition
  // can make its old length too long. Without a known media length there is no limit to compare
  // with, and the transition is refused.
  auto limit = e.transition_limit(from, to, t.alignment, a);
  if (!limit) return std::unexpected(CoreError::validation("The length of a media file is not known yet"));
  if (t.duration_frames > *limit)
    return std::unexpected(CoreError::validation(fmt::format(
        "The media of '{}' and '{}' allow a transition of at most {} {} at their cut ({} asked): a transition "
        "uses frames beyond the end of the outgoing clip and before the start of the incoming one",
        from.name, to.name, *limit, *limit == 1 ? "frame" : "frames", t.duration_frames)));
  // The length is divided into the frames before the cut, which lie in the outgoing clip, and
  // those after it, which lie in the incoming clip. The two overlap tests below each need one of
  // these parts.
  const auto span = model::transition_span(t.alignment, t.duration_frames);
  // The outgoing clip may also have a transition at its start, which uses frames after that
  // earlier cut. The two parts together must fit in the clip: in a 30-frame clip, 12 frames used
  // at the start leave room for 18 here, and 19 is refused.
  if (auto in = e.transition_to(from.id)) {
    const auto& other = e.transition_slot(*in).transition;
    if (model::transition_span(other.alignment, other.duration_frames).after + span.before > from.duration_frames)
      return std::unexpected(CoreError::validation(
          fmt::format("The transition would overlap the one at the start of clip '{}'", from.name)));
  }
  // The same test at the far end of the incoming clip: the part of this transition after the cut
  // and the part of the next one before its own cut may fill the clip exactly, but not more.
  if (auto out = e.transition_from(to.id)) {
    const auto& other = e.transition_slot(*out).transition;
    if (span.after + model::transition_span(other.alignment, other.duration_frames).before > to.duration_frames)
      return std::unexpected(
          CoreError::validation(fmt::format("The transition would overlap the one at the end of clip '{}'", to.name)));
  }
  return {};
}

// The names of a transition's clips, for summaries (their ids when they are gone).
std::pair<std::string, std::string> clip_names(ArmCtx& a, const model::Transition& t) {
  // A failed read is treated like a missing clip and gives the id. The names serve just the
  // summary, so a problem here must not turn an otherwise good command into an error.
  auto name = [&](const ids::ClipId& id) {
    auto c = a.store().get_clip(id);
    return c && *c ? (*c)->name : id.str();
  };
  return {name(t.from_clip_id), name(t.to_clip_id)};
}

// Frame 0 is a real mark and prints as "0"; "none" stands for an absent one.
std::string mark_text(const std::optional<int64_t>& mark) { return mark ? fmt::format("{}", *mark) : "none"; }

}  // namespace

// ---- Clip levels and fades ----

CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipGain& cmd) {
  if (auto r = require_gain(cmd.gain_db); !r) return std::unexpected(r.error());
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  // The edit is made on a second copy, while `*clip` stays as it was read for the inverse below.
  // The other clip commands here follow the same pattern.
  model::Clip after = *clip;
  after.gain_db = cmd.gain_db;
  if (auto w = a.store().update_clip(after); !w) return std::unexpected(w.error());
  return ArmResult{fmt::format("Set clip '{}' gain to {:.1f} dB", clip->name, cmd.gain_db), json::to_value(after),
                   inv::RestoreClip{*clip}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipFades& cmd) {
  // A fade left out of the command counts as 0 in this test and passes. Its real value comes from
  // the stored clip further down.
  if (cmd.fade_in_frames.value_or(0) < 0 || cmd.fade_out_frames.value_or(0) < 0)
    return std::unexpected(CoreError::validation("Fade lengths cannot be negative"));
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  model::Clip after = *clip;
  // A fade that is not given keeps its stored length, while an explicit 0 removes it. That is why
  // the sum has to be tested after the merge and not on the command alone.
  after.fade_in_frames = cmd.fade_in_frames.value_or(clip->fade_in_frames);
  after.fade_out_frames = cmd.fade_out_frames.value_or(clip->fade_out_frames);
  // The sum is taken in 128 bits, so two huge lengths cannot wrap around and slip through. The
  // fades may meet but not cross: in a 48-frame clip with a stored fade out of 20, a fade in of 28
  // is accepted and 29 is refused.
  if (static_cast<__int128>(after.fade_in_frames) + after.fade_out_frames > clip->duration_frames)
    return std::unexpected(CoreError::validation(
        fmt::format("Fades of {} and {} frames don't fit in clip '{}', which is {} frames long", after.fade_in_frames,
                    after.fade_out_frames, clip->name, clip->duration_frames)));
  if (auto w = a.store().update_clip(after); !w) return std::unexpected(w.error());
  return ArmResult{fmt::format("Set the fades of clip '{}' to {} frames in and {} frames out", clip->name,
                               after.fade_in_frames, after.fade_out_frames),
                   json::to_value(after), inv::RestoreClip{*clip}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipPan& cmd) {
  // The value is checked before the clip is read, and the summary can then print it as a plain
  // side and amount.
  if (auto r = require_pan(cmd.pan); !r) return std::unexpected(r.error());
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  model::Clip after = *clip;
  after.pan = cmd.pan;
  if (auto w = a.store().update_clip(after); !w) return std::unexpected(w.error());
  return ArmResult{fmt::format("Panned clip '{}' {}", clip->name, pan_words(cmd.pan)), json::to_value(after),
                   inv::RestoreClip{*clip}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipChannels& cmd) {
  // The channel number has a meaning just for "one", so the two tests below split on it: one
  // demands a number, the other refuses it. Channels count from 1.
  const bool one = cmd.channels == model::SoundChannels::One;
  if (one && !(cmd.channel && *cmd.channel >= 1 && *cmd.channel <= 64))
    return std::unexpected(CoreError::validation("Channels \"one\" needs a channel from 1 to 64"));
  // An explicit 0 is let through along with an absent channel, because 0 is what gets stored when
  // no single channel is chosen. A record read back and sent again is therefore accepted.
  if (!one && cmd.channel && *cmd.channel != 0)
    return std::unexpected(CoreError::validation("A channel is chosen only with channels \"one\""));
  auto clip = require_clip(a, cmd.clip_id);
  if (!clip) return std::unexpected(clip.error());
  model::Clip after = *clip;
  after.channels = cmd.channels;
  // The number is reset to 0 for the other choices, so an earlier channel does not linger in the
  // record. The dereference is sound because the first test has already required a value whenever
  // `one` is true.
  after.channel = one ? *cmd.channel : 0;
  if (auto w = a.store().update_clip(after); !w) return std::unexpected(w.error());
  // The summary names the number for a single channel, as in "channel 3", and otherwise the enum's
  // name, looked up by its value as in kind_words.
  const std::string what = one ? fmt::format("channel {}", after.channel)
                               : std::string(json::EnumNames<model::SoundChannels>::names[static_cast<size_t>(cmd.channels)]);
  return ArmResult{fmt::format("Clip '{}' plays {}", clip->name, what), json::to_value(after), inv::RestoreClip{*clip}};
}

// ---- Track level and flags ----

CoreResult<ArmResult> run(ArmCtx& a, const c::SetTrackPan& cmd) {
  if (auto r = require_pan(cmd.pan); !r) return std::unexpected(r.error());
  auto track = require_track(a, cmd.track_id);
  if (!track) return std::unexpected(track.error());
  model::Track after = *track;
  after.pan = cmd.pan;
  // The summary is built from the earlier track's name, which this command does not change. The
  // write, the report and the inverse are left to update_track.
  return update_track(a, *track, after, fmt::format("Panned track '{}' {}", track->name, pan_words(cmd.pan)));
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SetTrackGain& cmd) {
  // Uses the same range as clip gain, tested before the track is read.
  if (auto r = require_gain(cmd.gain_db); !r) return std::unexpected(r.error());
  auto track = require_track(a, cmd.track_id);
  if (!track) return std::unexpected(track.error());
  model::Track after = *track;
  after.gain_db = cmd.gain_db;
  return update_track(a, *track, after, fmt::format("Set track '{}' gain to {:.1f} dB", track->name, cmd.gain_db));
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SetTrackSolo& cmd) {
  auto track = require_track(a, cmd.track_id);
  if (!track) return std::unexpected(track.error());
  model::Track after = *track;
  // The flag is set to the given value and not toggled, so repeating the command leaves the track
  // the same. Other tracks are not touched, even if one of them is already soloed.
  after.solo = cmd.solo;
  return update_track(a, *track, after, fmt::format("{} track '{}'", cmd.solo ? "Soloed" : "Unsoloed", track->name));
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SetTrackSyncLock& cmd) {
  auto track = require_track(a, cmd.track_id);
  if (!track) return std::unexpected(track.error());
  model::Track after = *track;
  // Just the flag is stored here; no clip is moved or checked when it changes.
  after.sync_lock = cmd.sync_lock;
  return update_track(a, *track, after,
                      fmt::format("Turned sync lock {} for track '{}'", cmd.sync_lock ? "on" : "off", track->name));
}

// There is no test for a locked track, because this is the command that unlocks one: such a test
// would make a lock permanent.
CoreResult<ArmResult> run(ArmCtx& a, const c::SetTrackLocked& cmd) {
  auto track = require_track(a, cmd.track_id);
  if (!track) return std::unexpected(track.error());
  model::Track after = *track;
  after.locked = cmd.locked;
  return update_track(a, *track, after, fmt::format("{} track '{}'", cmd.locked ? "Locked" : "Unlocked", track->name));
}

// ---- Marks ----

CoreResult<ArmResult> run(ArmCtx& a, const c::SetTimelineMarks& cmd) {
  // An absent mark counts as 0 here and passes, and frame 0 itself is allowed.
  if (cmd.mark_in.value_or(0) < 0 || cmd.mark_out.value_or(0) < 0)
    return std::unexpected(CoreError::validation("Marks cannot lie before frame 0"));
  // The order matters just when both marks are given. Equal marks are refused too: with In at 10,
  // the earliest Out is 11.
  if (cmd.mark_in && cmd.mark_out && *cmd.mark_out <= *cmd.mark_in)
    return std::unexpected(CoreError::validation("The Out mark must come after the In mark"));
  auto timeline = a.store().get_timeline(cmd.timeline_id);
  if (!timeline) return std::unexpected(timeline.error());
  if (!*timeline) return std::unexpected(CoreError::not_found(fmt::format("Timeline {}", cmd.timeline_id.str())));
  // This copy serves the report alone. The store is given the two marks and not the whole
  // timeline, and an absent mark clears the stored one instead of keeping it.
  model::Timeline after = **timeline;
  after.mark_in = cmd.mark_in;
  after.mark_out = cmd.mark_out;
  if (auto w = a.store().set_timeline_marks(cmd.timeline_id, cmd.mark_in, cmd.mark_out); !w)
    return std::unexpected(w.error());
  std::string summary =
      !cmd.mark_in && !cmd.mark_out
          ? fmt::format("Cleared the marks of timeline '{}'", after.name)
          : fmt::format("Set the marks of timeline '{}': In {}, Out {}", after.name, mark_text(cmd.mark_in),
                        mark_text(cmd.mark_out));
  // The inverse holds the two earlier marks, including an absent one, so undoing the first mark
  // set on a timeline clears it again. The timeline's other fields stay out of the undo.
  return ArmResult{std::move(summary), json::to_value(after),
                   inv::RestoreTimelineMarks{cmd.timeline_id, (*timeline)->mark_in, (*timeline)->mark_out}};
}

// ---- Transitions ----

CoreResult<ArmResult> run(ArmCtx& a, const c::AddTransition& cmd) {
  // A missing length passes and is filled in below from the frame rate: at 29.97 frames a second
  // it becomes 30 frames. The lower bound of 1 there covers rates that round to 0.
  if (cmd.duration_frames && *cmd.duration_frames < 1)
    return std::unexpected(CoreError::validation("Transition length must be positive"));
  auto e = edit::TimelineEdit::load_for_clip(a, cmd.from_clip_id);
  if (!e) return std::unexpected(e.error());
  auto from_at = e->require_clip(cmd.from_clip_id);
  if (!from_at) return std::unexpected(from_at.error());
  const model::Clip from = e->clip(*from_at);
  const model::Track* track = e->track(from.track_id);
  if (!track) return std::unexpected(CoreError::not_found(fmt::format("Track {}", from.track_id.str())));
  model::Transition t;
  t.id = a.mint<ids::TransitionId>();
  t.track_id = from.track_id;
  t.from_clip_id = cmd.from_clip_id;
  t.to_clip_id = cmd.to_clip_id;
  // The default follows the kind of the track, so a command without a kind gets one that
  // require_kind_fits accepts.
  t.kind = cmd.kind.value_or(model::is_sound_track(track->kind) ? model::TransitionKind::EqualPower
                                                                  : model::TransitionKind::CrossDissolve);
  // One second, as editors' default transitions are.
  t.duration_frames = cmd.duration_frames.value_or(std::max<int64_t>(1, std::llround(e->fps())));
  t.alignment = cmd.alignment;
  t.created_at = a.now;
  // The record is complete by now and nothing has been written, so a refusal leaves the project
  // unchanged. The empty slot says that the transition is not stored yet.
  if (auto r = require_transition_fits(a, *e, t, std::nullopt); !r) return std::unexpected(r.error());
  if (auto w = a.store().insert_transition(t); !w) return std::unexpected(w.error());
  auto [from_name, to_name] = clip_names(a, t);
  return ArmResult{fmt::format("Added a {}-frame {} between '{}' and '{}'", t.duration_frames, kind_words(t.kind),
                               from_name, to_name),
                   json::to_value(t), inv::DeleteTransition{t.id}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::SetTransition& cmd) {
  if (cmd.duration_frames && *cmd.duration_frames < 1)
    return std::unexpected(CoreError::validation("Transition length must be positive"));
  auto stored = a.store().get_transition(cmd.transition_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(CoreError::not_found(fmt::format("Transition {}", cmd.transition_id.str())));
  // Kept whole and untouched, as the state that undo writes back.
  const model::Transition before = **stored;
  // The edit is loaded through the transition's own track, since the command names neither a clip
  // nor a track.
  auto e = edit::TimelineEdit::load_for_track(a, before.track_id);
  if (!e) return std::unexpected(e.error());
  model::Transition after = before;
  // Fields that the command leaves out keep their stored values. The clips cannot be changed here,
  // so the transition stays at its cut.
  if (cmd.kind) after.kind = *cmd.kind;
  if (cmd.duration_frames) after.duration_frames = *cmd.duration_frames;
  if (cmd.alignment) after.alignment = *cmd.alignment;
  // The merged record is checked in full even if one field changed, because length, alignment and
  // kind are judged together with the clips. Its own slot is passed so that it does not count as
  // the transition already at the cut.
  if (auto r = require_transition_fits(a, *e, after, e->find_transition(before.id)); !r)
    return std::unexpected(r.error());
  if (auto w = a.store().update_transition(after); !w) return std::unexpected(w.error());
  auto [from_name, to_name] = clip_names(a, after);
  return ArmResult{fmt::format("Changed the transition between '{}' and '{}' to a {}-frame {}", from_name, to_name,
                               after.duration_frames, kind_words(after.kind)),
                   json::to_value(after), inv::RestoreTransition{before}};
}

CoreResult<ArmResult> run(ArmCtx& a, const c::RemoveTransition& cmd) {
  auto stored = a.store().get_transition(cmd.transition_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(CoreError::not_found(fmt::format("Transition {}", cmd.transition_id.str())));
  const model::Transition before = **stored;
  // Removing needs no check of cut or length, since taking a transition away cannot make the clips
  // fit worse. The lock still applies, and here it is tested directly on the stored track.
  auto track = require_track(a, before.track_id);
  if (!track) return std::unexpected(track.error());
  if (track->locked) return std::unexpected(CoreError::validation(fmt::format("Track '{}' is locked", track->name)));
  auto [from_name, to_name] = clip_names(a, before);
  if (auto w = a.store().delete_transition(before.id); !w) return std::unexpected(w.error());
  json::Value data = json::Value::object();
  // No record is left to report, so the result carries the id of the one removed.
  data["removed_transition_id"] = before.id.str();
  // The inverse is the one SetTransition uses, and it holds the full record with its id, so a
  // removed transition can come back under the same id.
  return ArmResult{fmt::format("Removed the transition between '{}' and '{}'", from_name, to_name), std::move(data),
                   inv::RestoreTransition{before}};
}

}  // namespace ov_core::arms
