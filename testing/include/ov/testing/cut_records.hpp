#pragma once
// Clips made in memory for tests of a cut's rules and of its renders: by the human, named "clip".
#include <cstdint>
#include <utility>

#include "ov/core/ids.hpp"
#include "ov/core/model/actor.hpp"
#include "ov/core/model/clip.hpp"

namespace ov_testing {

inline ov_core::model::Clip make_clip(const ov_core::ids::TrackId& track, ov_core::model::ClipSource source,
                                      int64_t start, int64_t duration, int64_t source_in = 0) {
  ov_core::model::Clip c;
  c.id = ov_core::ids::ClipId::new_id();
  c.track_id = track;
  c.name = "clip";
  c.source = std::move(source);
  c.start_frame = start;
  c.duration_frames = duration;
  c.source_in_frame = source_in;
  c.created_by = ov_core::model::Actor::human();
  return c;
}

}  // namespace ov_testing
