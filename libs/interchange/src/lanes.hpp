#pragma once
// Formats whose tracks hold one clip at a time (OpenTimelineIO, FCP 7 XML) get a track's
// overlapping clips (a hold laid over its shot) on extra tracks, its lanes, which read back
// into the one track.
#include <vector>

#include "ov/interchange/cut.hpp"

namespace ov_interchange::detail {

// The indices of the track's clips in order of start; clips that start together keep the order
// they have in the track.
std::vector<size_t> clips_by_start(const CutTrack& track);

// The track's clips put in order of start as clips_by_start orders them, its transitions' from
// and to following their clips: a reader whose lanes or events join a track out of order hands
// it on in order.
void sort_clips_by_start(CutTrack& track);

// The track's clips (indices into its clips, by start) shared out over lanes so that no two
// clips of a lane overlap; a clip a transition leads into stays in the lane of the clip it
// comes from whenever it can, so that the transition can stand between them.
std::vector<std::vector<size_t>> assign_lanes(const CutTrack& track);

// The frames a transition lies over before its cut and after it, by the project's one rule (an
// alignment the project doesn't know counts as centred).
model::TransitionSpan span_of(const CutTransition& t);

// The transition from clip `from` to clip `to` of the track, if any.
const CutTransition* transition_between(const CutTrack& track, size_t from, size_t to);

}  // namespace ov_interchange::detail
