#pragma once
// The project's one metadata record: title, logline, budget and the review switch.
#include <optional>
#include <string>

#include "ov/core/error.hpp"
#include "ov/core/ids.hpp"
#include "ov/core/json.hpp"
#include "ov/core/model/finite.hpp"
#include "ov/core/time.hpp"

namespace ov_core::model {

struct ProjectMeta {
  ids::ProjectId id;
  std::string title;
  std::optional<std::string> logline;
  std::optional<double> budget_usd;  // US dollars; absent when no budget is set
  double spent_usd = 0.0;            // US dollars charged so far
  bool review_before_sending = false;
  Instant created_at{};
  Instant updated_at{};

  friend bool operator==(const ProjectMeta&, const ProjectMeta&) = default;

  static constexpr std::string_view json_name = "ProjectMeta";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("id", &ProjectMeta::id),
                      field("title", &ProjectMeta::title),
                      field("logline", &ProjectMeta::logline),
                      field("budget_usd", &ProjectMeta::budget_usd),
                      field("spent_usd", &ProjectMeta::spent_usd),
                      field("review_before_sending", &ProjectMeta::review_before_sending),
                      field("created_at", &ProjectMeta::created_at),
                      field("updated_at", &ProjectMeta::updated_at)};
  }
};

// A non-finite amount would be written as null, which the reader refuses for `spent_usd`
// and reads as "no budget" for `budget_usd`: callers check before storing or returning.
CoreResult<void> check_finite(const ProjectMeta& meta);

}  // namespace ov_core::model
