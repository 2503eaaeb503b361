/*
 * Defines the plain-data record of a generation job together with the tables that give its status
 * a text form. The record has no behaviour of its own: json_fields pairs JSON keys with members,
 * and the EnumNames specialisation supplies the words for the status. check_finite covers the two
 * floating-point members, which the types alone cannot keep finite.
 */
#pragma once
// Asynchronous generation jobs and their status.
#include <array>
#include <optional>
#include <string>

#include "ov/core/ids.hpp"
#include "ov/core/json.hpp"
#include "ov/core/model/actor.hpp"
#include "ov/core/model/finite.hpp"
#include "ov/core/time.hpp"

namespace ov_core::model {

enum class JobStatus { PendingApproval, Queued, Running, Completed, Failed, Cancelled };

struct AsyncJob {
  ids::JobId id;
  std::optional<ids::NodeId> node_id;  // the graph node the job generates for, if any
  std::string provider_id;
  std::string model_id;
  std::optional<std::string> prompt_as_sent;
  json::Value inputs_json;  // any JSON value, null included
  double quoted_cost_usd = 0.0;
  // Starts as Queued, not as the first enumerator, so a job that must wait for approval needs
  // PendingApproval set explicitly.
  JobStatus status = JobStatus::Queued;
  float progress = 0.0f;  // fraction done, 0 to 1
  std::optional<ids::MediaId> output_media_id;
  std::optional<std::string> error_message;
  std::optional<std::string> external_request_id;  // left out of JSON when absent
  std::optional<std::string> status_url;           // left out of JSON when absent
  Actor requested_by;
  Instant created_at{};
  Instant updated_at{};

  // Compares every member, updated_at included, so two snapshots differing only in that time are
  // unequal; a NaN cost or progress makes a job unequal even to itself.
  friend bool operator==(const AsyncJob&, const AsyncJob&) = default;

  static constexpr std::string_view json_name = "AsyncJob";
  // A new member has to be listed here as well: equality picks it up by itself, the JSON form does
  // not.
  static auto json_fields() {
    using json::field;
    using json::field_omit_absent;
    return std::tuple{field("id", &AsyncJob::id),
                      field("node_id", &AsyncJob::node_id),
                      field("provider_id", &AsyncJob::provider_id),
                      field("model_id", &AsyncJob::model_id),
                      field("prompt_as_sent", &AsyncJob::prompt_as_sent),
                      field("inputs_json", &AsyncJob::inputs_json),
                      field("quoted_cost_usd", &AsyncJob::quoted_cost_usd),
                      field("status", &AsyncJob::status),
                      field("progress", &AsyncJob::progress),
                      field("output_media_id", &AsyncJob::output_media_id),
                      field("error_message", &AsyncJob::error_message),
                      field_omit_absent("external_request_id", &AsyncJob::external_request_id),
                      field_omit_absent("status_url", &AsyncJob::status_url),
                      field("requested_by", &AsyncJob::requested_by),
                      field("created_at", &AsyncJob::created_at),
                      field("updated_at", &AsyncJob::updated_at)};
  }
};

// `quoted_cost_usd` and `progress` must be finite.
CoreResult<void> check_finite(const AsyncJob& job);

}  // namespace ov_core::model

template <>
struct ov_core::json::EnumNames<ov_core::model::JobStatus> {
  static constexpr std::string_view name = "JobStatus";
  // Entries follow the declaration order of JobStatus: Running has value 2 and "running" sits at
  // index 2. Reordering the enumerators means reordering both arrays.
  static constexpr std::array<std::string_view, 6> names{"pending_approval", "queued",  "running",
                                                         "completed",        "failed", "cancelled"};
  static constexpr std::array<std::string_view, 6> display{"PendingApproval", "Queued", "Running",
                                                           "Completed",       "Failed", "Cancelled"};
};
