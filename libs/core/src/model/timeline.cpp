/*
 * Builds a frame rate from a timeline's fraction and converts frame counts to audio samples.
 */
#include "ov/core/model/timeline.hpp"

#include <limits>

namespace ov_core::model {

uint64_t FrameRate::samples(int64_t frames, uint32_t sample_rate, bool round_up) const {
  if (frames <= 0) return 0;
  // Multiplying before dividing keeps the fraction: one frame at 30000/1001 and 48000 Hz is 1601.6
  // samples, so 1601 or, rounded up, 1602.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(frames) * den * sample_rate;
  const unsigned __int128 count = round_up ? (scaled + num - 1) / num : scaled / num;
  return count > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(count);
}

FrameRate FrameRate::of(const Timeline& timeline) { return FrameRate(timeline.fps_num, timeline.fps_den); }

}  // namespace ov_core::model
