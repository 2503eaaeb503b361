#pragma once
// The reads of a project snapshot: every timeline's rows of a table in one query, ordered as
// the store's per-timeline lists (a caller grouping them by timeline gets exactly those lists):
// tracks by order_index, clips of existing tracks by start frame, markers by frame, transitions
// by track.
#include <vector>

#include "ov/project/store.hpp"

namespace ov_core::storage {

CoreResult<std::vector<model::Track>> list_all_tracks(ProjectStore& store);
CoreResult<std::vector<model::Clip>> list_all_clips(ProjectStore& store);
CoreResult<std::vector<model::Marker>> list_all_markers(ProjectStore& store);
// Transitions of existing tracks, by track order, then as stored.
CoreResult<std::vector<model::Transition>> list_all_transitions(ProjectStore& store);

}  // namespace ov_core::storage
