#pragma once
// Number conversions whose out-of-range cases are defined: a plain cast from a double to
// an integer or to a float is undefined behaviour beyond the target's range.
#include <cmath>
#include <concepts>
#include <limits>

namespace ov_core::model {

// Truncates toward zero and saturates at the type's limits; NaN gives 0.
template <std::integral I>
constexpr I saturating_cast(double x) {
  if (x != x) return 0;  // NaN
  // 2^digits is the first value past the largest; a double holds it exactly.
  constexpr double kPastMax = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
  if (x >= kPastMax) return std::numeric_limits<I>::max();
  if constexpr (std::is_signed_v<I>) {
    if (x <= -kPastMax) return std::numeric_limits<I>::min();
  } else {
    if (!(x > 0.0)) return 0;
  }
  return static_cast<I>(x);
}

// The 32-bit float nearest to `x` (ties to even), as the hardware narrows: values past
// the largest float's rounding limit become infinities, NaN stays NaN. Text written for
// the largest float ("3.4028235e+38") narrows to that float, not to an infinity.
inline float narrow_f32(double x) {
  // Halfway between the largest float and 2^128: from here on the nearest is 2^128.
  constexpr double kLimit = 0x1.ffffffp127;
  constexpr double kMax = std::numeric_limits<float>::max();
  if (x >= kLimit) return std::numeric_limits<float>::infinity();
  if (x <= -kLimit) return -std::numeric_limits<float>::infinity();
  if (x > kMax) return std::numeric_limits<float>::max();
  if (x < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(x);
}

}  // namespace ov_core::model
