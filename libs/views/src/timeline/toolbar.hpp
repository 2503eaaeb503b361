#pragma once
// The timeline's first row: the editing buttons that work at the playhead, snapping, zoom and
// the timecode.
#include <vector>

#include "ov/views/timeline/bin_action.hpp"
#include "ov/views/timeline/state.hpp"
#include "ov/views/timeline/view.hpp"

namespace ov_app::timeline_view {

void draw_toolbar(TimelineUiState& state, const TimelineInput& in, std::vector<BinAction>& out);

}  // namespace ov_app::timeline_view
