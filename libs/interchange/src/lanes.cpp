/*
 * Everything here works on indices into a track's clips, since transitions name their clips by
 * index. The order by start feeds both the sort in place, which renumbers the transitions, and the
 * sharing out over lanes, which puts each clip in the first lane that fits unless a transition
 * asks for another. The last two functions answer for single transitions: how far one reaches, and
 * which joins two given clips.
 */
#include "lanes.hpp"

#include <algorithm>

namespace ov_interchange::detail {

std::vector<size_t> clips_by_start(const CutTrack& track) {
  std::vector<size_t> order(track.clips.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return track.clips[a].start < track.clips[b].start; });
  return order;
}

void sort_clips_by_start(CutTrack& track) {
  const std::vector<size_t> order = clips_by_start(track);
  // The inverse of order: where each old index ends up. With order {2, 0, 1} it becomes {1, 2, 0},
  // so a transition from clip 2 to clip 0 then runs from 0 to 1.
  std::vector<size_t> new_index(order.size());
  std::vector<CutClip> sorted;
  for (size_t k = 0; k < order.size(); ++k) {
    new_index[order[k]] = k;
    sorted.push_back(std::move(track.clips[order[k]]));
  }
  track.clips = std::move(sorted);
  for (auto& tr : track.transitions) {
    tr.from = new_index[tr.from];
    tr.to = new_index[tr.to];
  }
}

std::vector<std::vector<size_t>> assign_lanes(const CutTrack& track) {
  const std::vector<size_t> order = clips_by_start(track);
  std::vector<std::vector<size_t>> lanes;
  std::vector<int64_t> lane_end;
  std::vector<size_t> lane_of(track.clips.size(), 0);
  for (size_t i : order) {
    const CutClip& c = track.clips[i];
    std::optional<size_t> chosen;
    for (const auto& t : track.transitions) {
      if (t.to != i || t.from >= track.clips.size()) continue;
      const size_t lane = lane_of[t.from];
      // The outgoing clip must still be the last of its lane. The check on back() also turns away
      // a clip not placed yet, whose lane_of is still 0.
      if (lane < lanes.size() && !lanes[lane].empty() && lanes[lane].back() == t.from && lane_end[lane] <= c.start)
        chosen = lane;
    }
    for (size_t l = 0; !chosen && l < lanes.size(); ++l)
      if (lane_end[l] <= c.start) chosen = l;
    if (!chosen) {
      lanes.emplace_back();
      lane_end.push_back(0);
      chosen = lanes.size() - 1;
    }
    lanes[*chosen].push_back(i);
    lane_end[*chosen] = std::max(lane_end[*chosen], c.start + std::max<int64_t>(c.duration, 0));
    lane_of[i] = *chosen;
  }
  // A track without clips still gets one lane, so that it is written as an empty track.
  if (lanes.empty()) lanes.emplace_back();
  return lanes;
}

model::TransitionSpan span_of(const CutTransition& t) {
  const auto alignment = ov_core::json::enum_from_name<model::TransitionAlignment>(t.alignment);
  return model::transition_span(alignment.value_or(model::TransitionAlignment::Center), t.duration);
}

const CutTransition* transition_between(const CutTrack& track, size_t from, size_t to) {
  for (const auto& t : track.transitions)
    if (t.from == from && t.to == to) return &t;
  return nullptr;
}

}  // namespace ov_interchange::detail
