#pragma once
// The level of one sine in recorded or decoded sound, for tests that check where a tone went.
#include <cmath>
#include <span>

namespace ov_testing {

// The amplitude of the `hz` sine in `s` sampled at `rate` (Goertzel over all of it), full scale 1.
inline double tone_amplitude(std::span<const float> s, double hz, double rate) {
  const double w = 2 * M_PI * hz / rate;
  const double k = 2 * std::cos(w);
  double a = 0, b = 0;
  for (float v : s) {
    const double c = v + k * a - b;
    b = a;
    a = c;
  }
  const double re = a - b * std::cos(w), im = b * std::sin(w);
  return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(s.size());
}

}  // namespace ov_testing
