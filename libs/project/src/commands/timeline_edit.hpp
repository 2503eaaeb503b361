#pragma once
// A working copy of one timeline for the commands that change several records at once (the
// editing operations): they change clips, markers and transitions in memory, then `commit`
// checks the result as a whole (locked tracks, overlaps, media, transitions), writes only what
// changed, and records everything it changed in one inverse action, so that one undo takes the
// whole edit back.
//
// Frames are timeline frames. A clip's source moves with its timeline frames times its speed,
// rounded down (model::source_advance); a hold's source stays.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "arms.hpp"

namespace ov_core::arms::edit {

// A clip's end, start + duration, saturated.
int64_t end_frame(const model::Clip& c);

struct ClipSlot {
  model::Clip clip;
  std::optional<model::Clip> before;  // as stored; none for a clip the edit made
  bool deleted = false;
};

struct TransitionSlot {
  model::Transition transition;
  std::optional<model::Transition> before;  // none for one the edit made
  bool deleted = false;
};

class TimelineEdit {
 public:
  // The timeline with every track, clip, marker and transition of it.
  static CoreResult<TimelineEdit> load(ArmCtx& a, const ids::TimelineId& id);
  // The timeline that holds the clip (NotFound "Clip {}" when there is none).
  static CoreResult<TimelineEdit> load_for_clip(ArmCtx& a, const ids::ClipId& id);
  // The timeline that holds the track (NotFound "Track {}").
  static CoreResult<TimelineEdit> load_for_track(ArmCtx& a, const ids::TrackId& id);

  const model::Timeline& timeline() const { return timeline_; }
  // The timeline's rate; a numerator or denominator of 0 counts as 1.
  double fps() const;

  // ---- Tracks ----
  const model::Track* track(const ids::TrackId& id) const;
  // NotFound "Track {}" for an unknown track; Validation for one of another timeline.
  CoreResult<const model::Track*> require_track(const ids::TrackId& id) const;
  // Validation "Track '{}' is locked".
  CoreResult<void> require_unlocked(const model::Track& t) const;
  // The tracks named, each once, every one of this timeline and unlocked.
  CoreResult<std::vector<ids::TrackId>> acting_tracks(const std::vector<ids::TrackId>& named) const;

  // ---- Clips ----
  std::optional<size_t> find(const ids::ClipId& id) const;
  // NotFound "Clip {}" unless the timeline holds the clip.
  CoreResult<size_t> require_clip(const ids::ClipId& id) const;
  model::Clip& clip(size_t i) { return clips_[i].clip; }
  const model::Clip& clip(size_t i) const { return clips_[i].clip; }
  // The clips of a track still in the edit, by start frame (then as stored).
  std::vector<size_t> on_track(const ids::TrackId& track) const;
  // The clip that starts where clip i ends on its track, if any.
  std::optional<size_t> next_adjacent(size_t i) const;
  // The clip that ends where clip i starts on its track, if any.
  std::optional<size_t> previous_adjacent(size_t i) const;
  size_t add(model::Clip c);
  void remove(size_t i);
  // Splits clip i at `at` (strictly inside it): i keeps [start, at) and its fade in, a new clip
  // (returned) of the same name and source takes [at, end) with its source advanced and the
  // fade out; a transition leaving i leaves the new clip.
  size_t split(ArmCtx& a, size_t i, int64_t at);
  // Empties [from, to) of the track: clips inside it go, clips across one edge of it are cut
  // back to that edge, a clip across the whole stretch is split around it.
  void clear(ArmCtx& a, const ids::TrackId& track, int64_t from, int64_t to);
  // Takes `frames` off the head of clip i (negative: adds them back): its start moves later by
  // them and its source advances with them.
  void trim_head(size_t i, int64_t frames);

  // A ripple at `point` by `shift` frames on the acting tracks (already checked) and on every
  // other track of the timeline that keeps sync (sync lock on, not locked, holding clips):
  // - shift > 0 opens [point, point + shift): clips from the point on move later, and a clip
  //   across the point is split there first;
  // - shift < 0 closes [point, point - shift), which must be empty on every track that moves
  //   (refused otherwise, naming the track and clip): clips after it move earlier.
  // Markers keep sync with the cut: those from the point on move with it, and those inside a
  // closed stretch come to the point. `leave` are clips the operation places itself.
  CoreResult<void> ripple(ArmCtx& a, int64_t point, int64_t shift, const std::vector<ids::TrackId>& acting,
                          const std::vector<size_t>& leave = {});

  // ---- Transitions ----
  std::optional<size_t> find_transition(const ids::TransitionId& id) const;
  // The live transition at the cut from clip `from` (any clip when none is given).
  std::optional<size_t> transition_from(const ids::ClipId& from) const;
  std::optional<size_t> transition_to(const ids::ClipId& to) const;
  TransitionSlot& transition_slot(size_t i) { return transitions_[i]; }
  size_t add_transition(model::Transition t);
  // How long a transition of this alignment the two clips' media and lengths allow at the cut
  // between them; nothing when a file's length is not known yet (the engine notes it).
  std::optional<int64_t> transition_limit(const model::Clip& from, const model::Clip& to,
                                          model::TransitionAlignment alignment, ArmCtx& a);

  // ---- Writing ----
  struct Checks {
    bool overlaps = true;     // clips may not come to overlap on a track
    bool media = true;        // clips may not run past their media
    bool transitions = true;  // transitions must still have the media and room they need
  };
  // Checks the edit as a whole and writes what changed. The inverse is a RestoreEdit; the data
  // lists the clips added, changed (after), deleted and moved, the markers moved and the
  // transitions removed.
  CoreResult<ArmResult> commit(ArmCtx& a, std::string summary, Checks checks);
  CoreResult<ArmResult> commit(ArmCtx& a, std::string summary) { return commit(a, std::move(summary), Checks{}); }

 private:
  TimelineEdit() = default;
  // The frames the clip's media lets it run on past its end, and start before its start;
  // nothing when the length is not known yet. Unlimited for anything but video and audio files.
  struct Handles {
    int64_t after = 0;
    int64_t before = 0;
  };
  std::optional<Handles> handles(const model::Clip& c, ArmCtx& a);
  // The frames of the clip's file at the timeline's rate: 0 for unlimited, -1 not yet known.
  int64_t media_length(const model::Clip& c, ArmCtx& a);
  bool track_has_clips(const ids::TrackId& id) const;

  model::Timeline timeline_;
  std::vector<model::Track> tracks_;
  std::vector<ClipSlot> clips_;
  std::unordered_map<std::string, size_t> clip_at_;
  std::vector<model::Marker> markers_;
  std::vector<int64_t> marker_before_;
  std::vector<TransitionSlot> transitions_;
  // The ripples' moves in the order made: every clip of the track from a frame on, by so many
  // frames. The commit writes each as one statement.
  std::vector<commands::inv::ClipShift> shifts_;
  std::vector<commands::inv::MarkerShift> marker_shifts_;
  // The bin items the edit looked up, by id (none: no such item).
  std::unordered_map<std::string, std::optional<model::MediaItem>> media_;
};

}  // namespace ov_core::arms::edit
