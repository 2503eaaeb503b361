#pragma once
// What a clip's grade may hold, checked before one is stored.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ov/core/json.hpp"

namespace ov_core::model {

// A grade as a clip keeps it in `grade_json`: an object of any of the keys exposure, contrast,
// saturation, temperature, tint, vignette (numbers) and lift, gamma, gain (three numbers, red,
// green, blue); a key left out has its neutral value. Each number must lie in its key's range.
struct GradeRange {
  std::string_view key;
  int components;  // 1, or 3 for red, green, blue
  double min;
  double max;
};
std::span<const GradeRange> grade_ranges();

// The first problem of a grade, naming its key; nothing when the grade is whole.
std::optional<std::string> grade_problem(const json::Value& grade);

}  // namespace ov_core::model
