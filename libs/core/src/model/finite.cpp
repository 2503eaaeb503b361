/*
 * Refuses NaN and infinite numbers in the model's records. The check_finite overloads pass fields
 * one by one to require_finite and return the first failure, a validation error that names the
 * field.
 */
#include "ov/core/model/finite.hpp"

#include <fmt/format.h>

#include "ov/core/model/clip.hpp"
#include "ov/core/model/graph.hpp"
#include "ov/core/model/job.hpp"
#include "ov/core/model/project.hpp"
#include "ov/core/model/provenance.hpp"
#include "ov/core/model/timeline.hpp"

namespace ov_core::model {

CoreResult<void> require_finite(double v, std::string_view what) {
  if (std::isfinite(v)) return {};
  return std::unexpected(CoreError::validation(fmt::format("{} must be a finite number", what)));
}

// An unset value passes, since there is no number to test; a set one goes through the plain double
// check.
CoreResult<void> require_finite(const std::optional<double>& v, std::string_view what) {
  if (!v) return {};
  return require_finite(*v, what);
}

CoreResult<void> check_finite(const ProjectMeta& meta) {
  if (auto r = require_finite(meta.budget_usd, "budget_usd"); !r) return r;
  return require_finite(meta.spent_usd, "spent_usd");
}

CoreResult<void> check_finite(const Clip& clip) {
  if (auto r = require_finite(clip.speed, "speed"); !r) return r;
  if (auto r = require_finite(clip.gain_db, "gain_db"); !r) return r;
  return require_finite(clip.pan, "pan");
}

CoreResult<void> check_finite(const Track& track) {
  if (auto r = require_finite(track.gain_db, "gain_db"); !r) return r;
  return require_finite(track.pan, "pan");
}

CoreResult<void> check_finite(const Provenance& provenance) {
  return require_finite(provenance.quoted_cost_usd, "quoted_cost_usd");
}

// A node without provenance passes. Otherwise the result is that of the provenance check, so an
// error names quoted_cost_usd and not the node.
CoreResult<void> check_finite(const GraphNode& node) {
  if (!node.provenance) return {};
  return check_finite(*node.provenance);
}

CoreResult<void> check_finite(const AsyncJob& job) {
  // The cost is tested before the progress, so if both are bad the error names the cost.
  if (auto r = require_finite(job.quoted_cost_usd, "quoted_cost_usd"); !r) return r;
  return require_finite(static_cast<double>(job.progress), "progress");
}

}  // namespace ov_core::model
