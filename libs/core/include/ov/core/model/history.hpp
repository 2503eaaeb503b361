#pragma once
// History entries (one recorded command), review notes and the director's pending feedback.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ov/core/ids.hpp"
#include "ov/core/json.hpp"
#include "ov/core/model/actor.hpp"
#include "ov/core/time.hpp"

namespace ov_core::model {

struct HistoryEntry {
  ids::HistoryEntryId id;
  int64_t seq = 0;  // increasing in the order the store appends entries
  ids::UndoBatchId undo_batch_id;
  Actor actor;
  std::string command_name;  // the command's tag, e.g. "add_marker"
  std::string summary;
  json::Value forward_json;  // the command as executed (a JSON value, not text); null allowed
  json::Value inverse_json;  // the inverse action that undoes it; null allowed
  bool reverted = false;
  Instant created_at{};

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;

  static constexpr std::string_view json_name = "HistoryEntry";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("id", &HistoryEntry::id),
                      field("seq", &HistoryEntry::seq),
                      field("undo_batch_id", &HistoryEntry::undo_batch_id),
                      field("actor", &HistoryEntry::actor),
                      field("command_name", &HistoryEntry::command_name),
                      field("summary", &HistoryEntry::summary),
                      field("forward_json", &HistoryEntry::forward_json),
                      field("inverse_json", &HistoryEntry::inverse_json),
                      field("reverted", &HistoryEntry::reverted),
                      field("created_at", &HistoryEntry::created_at)};
  }
};

enum class ReviewNoteStatus { Open, Addressed, Declined };

struct ReviewNote {
  ids::ReviewNoteId id;
  ids::TimelineId timeline_id;
  int64_t frame = 0;
  std::string text;
  ReviewNoteStatus status = ReviewNoteStatus::Open;
  Actor author;
  std::optional<std::string> verdict_model;  // carried as supplied, never interpreted
  Instant created_at{};

  friend bool operator==(const ReviewNote&, const ReviewNote&) = default;

  static constexpr std::string_view json_name = "ReviewNote";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("id", &ReviewNote::id),
                      field("timeline_id", &ReviewNote::timeline_id),
                      field("frame", &ReviewNote::frame),
                      field("text", &ReviewNote::text),
                      field("status", &ReviewNote::status),
                      field("author", &ReviewNote::author),
                      field("verdict_model", &ReviewNote::verdict_model),
                      field("created_at", &ReviewNote::created_at)};
  }
};

// What a feedback item is about; the record itself accepts any text in `target_kind`.
inline constexpr std::string_view kFeedbackTargetMediaItem = "media_item";
inline constexpr std::string_view kFeedbackTargetReviewNote = "review_note";

struct PendingFeedback {
  ids::FeedbackId id;
  std::string target_kind;  // "media_item" or "review_note" as the engine writes them
  std::string target_id;    // the target's identifier as text
  std::string summary;
  Instant created_at{};
  std::optional<Instant> sent_at;  // absent while the item waits

  friend bool operator==(const PendingFeedback&, const PendingFeedback&) = default;

  static constexpr std::string_view json_name = "PendingFeedback";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("id", &PendingFeedback::id),
                      field("target_kind", &PendingFeedback::target_kind),
                      field("target_id", &PendingFeedback::target_id),
                      field("summary", &PendingFeedback::summary),
                      field("created_at", &PendingFeedback::created_at),
                      field("sent_at", &PendingFeedback::sent_at)};
  }
};

}  // namespace ov_core::model

template <>
struct ov_core::json::EnumNames<ov_core::model::ReviewNoteStatus> {
  static constexpr std::string_view name = "ReviewNoteStatus";
  static constexpr std::array<std::string_view, 3> names{"open", "addressed", "declined"};
};
