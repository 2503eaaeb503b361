#pragma once
// The JSON forms write a float that is not finite as null. For a required float that text
// no longer reads back, and for an optional one it silently turns into "absent"; so every
// place that makes or changes such a record refuses non-finite values with these checks.
#include <cmath>
#include <optional>
#include <string_view>

#include "ov/core/error.hpp"

namespace ov_core::model {

// Validation error "`what` must be a finite number" when `v` is infinite or not a number.
CoreResult<void> require_finite(double v, std::string_view what);
// An absent value passes.
CoreResult<void> require_finite(const std::optional<double>& v, std::string_view what);

}  // namespace ov_core::model
