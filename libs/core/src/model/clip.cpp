/*
 * Works out frame and gain values for one clip: whether it covers a frame, how opaque its title is
 * there, and how many source frames a stretch of timeline uses. The functions share no state.
 */
#include "ov/core/model/clip.hpp"

#include <algorithm>
#include <cmath>

#include "ov/core/model/numbers.hpp"

namespace ov_core::model {

bool covers(const Clip& clip, int64_t frame) {
  if (frame < clip.start_frame || clip.duration_frames <= 0) return false;
  // frame - start is at most 2^64 - 1, so it fits unsigned whatever the two values are.
  const uint64_t offset = static_cast<uint64_t>(frame) - static_cast<uint64_t>(clip.start_frame);
  return offset < static_cast<uint64_t>(clip.duration_frames);
}

float title_opacity(const Clip& clip, int64_t frame) {
  const auto clamp01 = [](float x) { return std::min(std::max(x, 0.0f), 1.0f); };
  const auto since_start = static_cast<float>(static_cast<__int128>(frame) - clip.start_frame);
  const auto before_end =
      static_cast<float>(static_cast<__int128>(clip.start_frame) + clip.duration_frames - 1 - frame);
  // The nearer end decides: from frame 0 with 100 frames, frame 5 gives 0.5, frames 0 and 99 give
  // 0.
  return std::min(clamp01(since_start / 10.0f), clamp01(before_end / 10.0f));
}

double gain_factor(double gain_db) {
  // The negated test also sends NaN to silence.
  if (!(gain_db > kClipGainMinDb)) return 0.0;
  return std::pow(10.0, gain_db / 20.0);
}

int64_t source_advance(const Clip& clip, int64_t timeline_frames) {
  if (is_hold(clip)) return 0;
  // Rounds down: 3 frames at speed 0.5 advance 1.
  const double x = std::floor(static_cast<double>(timeline_frames) * clip.speed);
  return saturating_cast<int64_t>(x);
}

}  // namespace ov_core::model
