#pragma once
// How each record is written into its table's columns, and read back from a row.
//
// Writers give the column values in schema order. Readers take a row whose columns are
// in schema order (history: `id` before `seq`); a value of the wrong storage type or out
// of range fails the row with a conversion error (CoreError::Sqlite). A JSON column whose
// text does not parse takes its fallback, except an actor column: who made a change is
// never guessed, so an unreadable actor fails the row as well.
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/error.hpp"
#include "ov/core/model/records.hpp"
#include "ov/core/time.hpp"
#include "ov/project/sqlite.hpp"

namespace ov_core::storage {

// RFC 3339 with "+00:00"; text order is time order.
std::string instant_text(Instant t);
// The instant in the text (any offset, converted to UTC), or the current time when the text
// is no RFC 3339 date-time. Never fails.
Instant parse_dt(std::string_view text);

// ---- Column values, schema order ----

std::vector<SqlValue> meta_values(const model::ProjectMeta& m);
std::vector<SqlValue> timeline_values(const model::Timeline& t);
std::vector<SqlValue> track_values(const model::Track& t);
std::vector<SqlValue> clip_values(const model::Clip& c);
std::vector<SqlValue> marker_values(const model::Marker& m);
std::vector<SqlValue> container_values(const model::Container& c);
std::vector<SqlValue> node_values(const model::GraphNode& n);
std::vector<SqlValue> edge_values(const model::GraphEdge& e);
std::vector<SqlValue> bin_batch_values(const model::BinBatch& b);
std::vector<SqlValue> media_values(const model::MediaItem& m);
std::vector<SqlValue> review_note_values(const model::ReviewNote& n);
std::vector<SqlValue> job_values(const model::AsyncJob& j);
std::vector<SqlValue> feedback_values(const model::PendingFeedback& f);

// Single encodings shared by the updates.
std::string actor_text(const model::Actor& a);
template <json::UnitEnum E>
std::string enum_text(E e) {
  return json::to_text(e);
}
// Compact, keys in ascending byte order at every level.
std::string free_json_text(const json::Value& v);

// ---- Row readers ----

CoreResult<model::ProjectMeta> row_to_meta(const Row& r);
CoreResult<model::Timeline> row_to_timeline(const Row& r);
CoreResult<model::Track> row_to_track(const Row& r);
CoreResult<model::Clip> row_to_clip(const Row& r);
CoreResult<model::Marker> row_to_marker(const Row& r);
CoreResult<model::Container> row_to_container(const Row& r);
CoreResult<model::GraphNode> row_to_node(const Row& r);
CoreResult<model::GraphEdge> row_to_edge(const Row& r);
CoreResult<model::MediaItem> row_to_media(const Row& r);
CoreResult<model::AsyncJob> row_to_job(const Row& r);
CoreResult<model::PendingFeedback> row_to_feedback(const Row& r);
CoreResult<model::HistoryEntry> row_to_history(const Row& r);

}  // namespace ov_core::storage
