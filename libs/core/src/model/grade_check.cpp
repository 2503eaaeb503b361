/*
 * Checks a grade's JSON against a table of allowed keys and ranges. The first problem comes back
 * as a message, and no value means that the grade passed.
 */
#include "ov/core/model/grade_check.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace ov_core::model {

// The table has static storage, so the returned span stays valid after the call.
std::span<const GradeRange> grade_ranges() {
  // Wide enough for every look and slider, narrow enough that a picture still shows.
  static constexpr std::array<GradeRange, 9> kRanges = {{
      {"exposure", 1, -10.0, 10.0},
      {"contrast", 1, 0.0, 4.0},
      {"saturation", 1, 0.0, 4.0},
      {"temperature", 1, -1.0, 1.0},
      {"tint", 1, -1.0, 1.0},
      {"lift", 3, -1.0, 1.0},
      {"gamma", 3, 0.05, 10.0},
      {"gain", 3, 0.0, 10.0},
      {"vignette", 1, 0.0, 1.0},
  }};
  return kRanges;
}

std::optional<std::string> grade_problem(const json::Value& grade) {
  if (!grade.is_object()) return std::string("a grade is a JSON object of its keys");
  // Keys are optional, so an empty object passes.
  for (auto it = grade.begin(); it != grade.end(); ++it) {
    const auto ranges = grade_ranges();
    const auto range = std::ranges::find(ranges, std::string_view(it.key()), &GradeRange::key);
    if (range == ranges.end()) {
      // This list is written by hand: a key added to the table must be added here as well.
      return fmt::format("unknown grade key `{}`: the keys are exposure, contrast, saturation, temperature, tint, "
                         "lift, gamma, gain and vignette",
                         it.key());
    }
    const json::Value& v = it.value();
    auto in_range = [&](const json::Value& x) {
      // Both bounds are inclusive, and the type is tested before the value is converted.
      return x.is_number() && x.get<double>() >= range->min && x.get<double>() <= range->max;
    };
    if (range->components == 1) {
      if (!in_range(v))
        return fmt::format("grade `{}` must be a number from {} to {}", range->key, range->min, range->max);
    } else if (!v.is_array() || v.size() != 3 || !std::ranges::all_of(v, in_range)) {
      // One bad component refuses the whole key: gamma [1, 1, 0.01] fails because 0.01 is below
      // 0.05.
      return fmt::format("grade `{}` must be three numbers (red, green, blue), each from {} to {}", range->key,
                         range->min, range->max);
    }
  }
  return std::nullopt;
}

}  // namespace ov_core::model
