/*
 * Carries the results of engine work in two forms: a CommandOutcome goes back to the caller of one
 * command, while a CoreEvent goes to every current subscriber. Each event struct holds its payload
 * by value and describes its own JSON through a tag, a name and a field list. The variant joins
 * these structs, and the TaggedEnum specialization at the end names the key that tells them apart.
 */
#pragma once
// What the engine hands back (CommandOutcome) and what it broadcasts (CoreEvent, tagged by "event").
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/core/model/records.hpp"

namespace ov_core::commands {

struct CommandOutcome {
  std::string summary;
  json::Value data;
  std::optional<ids::HistoryEntryId> history_entry_id;  // absent for commands that leave no history

  // {"data":..., "history_entry_id": id or null, "summary": ...}
  json::Value to_json() const;
};

namespace ev {

// Carries the summary but neither the outcome's data nor its history id, so a subscriber that
// needs those has to read the project.
struct CommandExecuted {
  std::string command_name;
  model::Actor actor;
  std::string summary;
  static constexpr std::string_view json_tag = "command_executed";
  static constexpr std::string_view json_name = "CommandExecuted";
  static auto json_fields() {
    // A new member has to be listed here as well, since this tuple is what names the members for
    // JSON.
    return std::tuple{json::field("command_name", &CommandExecuted::command_name),
                      json::field("actor", &CommandExecuted::actor),
                      json::field("summary", &CommandExecuted::summary)};
  }
};

struct UndoApplied {
  // A count only: it doesn't say which entries or rows changed.
  uint64_t reverted_entries = 0;
  static constexpr std::string_view json_tag = "undo_applied";
  static constexpr std::string_view json_name = "UndoApplied";
  static auto json_fields() { return std::tuple{json::field("reverted_entries", &UndoApplied::reverted_entries)}; }
};

struct JobUpdated {
  // The whole record as it was when the event was made; an event held until its group commits
  // keeps this copy.
  model::AsyncJob job;
  static constexpr std::string_view json_tag = "job_updated";
  static constexpr std::string_view json_name = "JobUpdated";
  static auto json_fields() { return std::tuple{json::field("job", &JobUpdated::job)}; }
};

struct MediaArrived {
  model::MediaItem media;
  static constexpr std::string_view json_tag = "media_arrived";
  static constexpr std::string_view json_name = "MediaArrived";
  static auto json_fields() { return std::tuple{json::field("media", &MediaArrived::media)}; }
};

struct DirectorFeedbackSent {
  std::vector<model::PendingFeedback> items;
  static constexpr std::string_view json_tag = "director_feedback_sent";
  static constexpr std::string_view json_name = "DirectorFeedbackSent";
  static auto json_fields() { return std::tuple{json::field("items", &DirectorFeedbackSent::items)}; }
};

}  // namespace ev

using CoreEvent =
    std::variant<ev::CommandExecuted, ev::UndoApplied, ev::JobUpdated, ev::MediaArrived, ev::DirectorFeedbackSent>;

json::Value event_to_json(const CoreEvent& e);
std::string_view event_name(const CoreEvent& e);

}  // namespace ov_core::commands

// Stands outside ov_core::commands because a specialization must be declared in a namespace
// enclosing its template. It must also be seen before anything instantiates TaggedEnum for
// CoreEvent, so it belongs beside the variant.
template <>
struct ov_core::json::TaggedEnum<ov_core::commands::CoreEvent> {
  static constexpr std::string_view name = "CoreEvent";
  static constexpr std::string_view tag = "event";
};
