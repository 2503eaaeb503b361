#include "ov/core/model/frame_rate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ov/core/model/timeline.hpp"

namespace ov_core::model {

namespace {

// floor(x + 1/2), never below 0, saturated; a product that is not a number counts as 0.
int64_t nearest_frame(long double x) {
  const long double r = std::floor(x + 0.5L);
  if (!(r > 0.0L)) return 0;
  // 2^63 is the first value past the range.
  if (r >= 9223372036854775808.0L) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(r);
}

}  // namespace

FrameRate FrameRate::of(const Timeline& timeline) { return FrameRate(timeline.fps_num, timeline.fps_den); }

std::optional<FrameRate> FrameRate::from_number(double rate) {
  if (!std::isfinite(rate) || rate <= 0.0 || rate > 1000.0) return std::nullopt;
  const double whole = std::round(rate);
  if (whole >= 1.0 && std::abs(rate - whole) < 1e-6) return FrameRate(static_cast<uint32_t>(whole), 1);
  // 23.976, 29.97, 59.94...: written as a float, they come back as n x 1000 / 1001.
  const double ntsc = std::round(rate * 1.001);
  if (ntsc >= 1.0 && std::abs(rate - ntsc * 1000.0 / 1001.0) < 1e-4)
    return FrameRate(static_cast<uint32_t>(ntsc) * 1000u, 1001u);
  return std::nullopt;
}

double FrameRate::instant(int64_t frame) const {
  return static_cast<double>(static_cast<long double>(frame) * den / num);
}

int64_t FrameRate::frame_at(double secs) const {
  // An instant in seconds is inexact (38 / 24 s is a hair short of itself): a frame's half that
  // it misses by a hair counts as reached, as the exact count of rescale() reaches it.
  const long double x = static_cast<long double>(secs) * static_cast<long double>(fps());
  return nearest_frame(x + 1e-12L * std::max(1.0L, std::fabs(x)));
}

int64_t FrameRate::rescale(int64_t frame, FrameRate to) const {
  return nearest_frame(static_cast<long double>(frame) * den * static_cast<long double>(to.fps()) / num);
}

uint64_t FrameRate::samples(int64_t frames, uint32_t sample_rate, bool round_up) const {
  if (frames <= 0) return 0;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(frames) * den * sample_rate;
  const unsigned __int128 count = round_up ? (scaled + num - 1) / num : scaled / num;
  return count > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(count);
}

}  // namespace ov_core::model
