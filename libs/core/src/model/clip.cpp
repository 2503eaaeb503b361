#include "ov/core/model/clip.hpp"

namespace ov_core::model {

bool covers(const Clip& clip, int64_t frame) {
  if (frame < clip.start_frame || clip.duration_frames <= 0) return false;
  // frame - start is at most 2^64 - 1, so it fits unsigned whatever the two values are.
  const uint64_t offset = static_cast<uint64_t>(frame) - static_cast<uint64_t>(clip.start_frame);
  return offset < static_cast<uint64_t>(clip.duration_frames);
}

}  // namespace ov_core::model
