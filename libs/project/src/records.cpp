// The store's operations on the project's records: one statement each.
#include <fmt/format.h>

#include "ov/project/columns.hpp"
#include "ov/project/snapshot_reads.hpp"
#include "ov/project/store.hpp"

namespace ov_core::storage {

using namespace ov_core::model;

// Full column lists in schema order; readers take columns by position.
#define OV_META_COLS "id, title, logline, budget_usd, spent_usd, review_before_sending, created_at, updated_at"
#define OV_TIMELINE_COLS "id, name, fps_num, fps_den, width, height, created_at"
#define OV_TRACK_COLS "id, timeline_id, name, kind_json, order_index, muted"
#define OV_CLIP_COLS \
  "id, track_id, name, source_json, start_frame, duration_frames, source_in_frame, speed, grade_json, created_by_json"
#define OV_MARKER_COLS "id, timeline_id, frame, label, color, created_at"
#define OV_CONTAINER_COLS "id, name, kind_json, parent_id, recipe_id, created_by_json, created_at"
#define OV_NODE_COLS                                                                                            \
  "id, container_id, name, kind_json, params_json, provenance_json, output_media_id, stale, created_by_json, " \
  "created_at"
#define OV_EDGE_COLS "id, from_node, from_port, to_node, to_port"
#define OV_MEDIA_COLS "id, rel_path, kind_json, batch_id, unseen, rating_json, created_by_json, created_at"
#define OV_REVIEW_COLS "id, timeline_id, frame, text, status_json, author_json, verdict_model, created_at"
#define OV_JOB_COLS                                                                                           \
  "id, node_id, provider_id, model_id, prompt_as_sent, inputs_json, quoted_cost_usd, status_json, progress, " \
  "output_media_id, error_message, requested_by_json, created_at, updated_at, external_request_id, status_url"
#define OV_FEEDBACK_COLS "id, target_kind, target_id, summary, created_at, sent_at"

namespace {

template <class Tag>
std::vector<SqlValue> by_id(const ids::Id<Tag>& id) {
  return {sql_text(id.str())};
}

}  // namespace

// ---- Timelines, tracks, clips, markers ----

CoreResult<void> ProjectStore::insert_timeline(const Timeline& t) {
  return conn_.execute("INSERT INTO timelines (" OV_TIMELINE_COLS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       timeline_values(t));
}

CoreResult<void> ProjectStore::insert_track(const Track& t) {
  return conn_.execute("INSERT INTO tracks (" OV_TRACK_COLS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6)", track_values(t));
}

CoreResult<void> ProjectStore::set_track_muted(const ids::TrackId& id, bool muted) {
  return conn_.execute("UPDATE tracks SET muted = ?1 WHERE id = ?2", {sql_flag(muted), sql_text(id.str())});
}

CoreResult<void> ProjectStore::insert_clip(const Clip& c) {
  if (auto f = check_finite(c); !f) return f;
  return conn_.execute("INSERT INTO clips (" OV_CLIP_COLS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                       clip_values(c));
}

CoreResult<void> ProjectStore::update_clip(const Clip& c) {
  if (auto f = check_finite(c); !f) return f;
  return conn_.execute(
      "UPDATE clips SET name = ?1, start_frame = ?2, duration_frames = ?3, source_in_frame = ?4, speed = ?5, "
      "grade_json = ?6 WHERE id = ?7",
      {sql_text(c.name), sql_int(c.start_frame), sql_int(c.duration_frames), sql_int(c.source_in_frame),
       sql_real(c.speed), c.grade_json ? sql_text(free_json_text(*c.grade_json)) : sql_null(), sql_text(c.id.str())});
}

CoreResult<void> ProjectStore::delete_clip(const ids::ClipId& id) {
  return conn_.execute("DELETE FROM clips WHERE id = ?1", by_id(id));
}

CoreResult<void> ProjectStore::insert_marker(const Marker& m) {
  return conn_.execute("INSERT INTO markers (" OV_MARKER_COLS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6)", marker_values(m));
}

CoreResult<std::vector<Timeline>> ProjectStore::list_timelines() {
  return conn_.query_all<Timeline>("SELECT " OV_TIMELINE_COLS " FROM timelines ORDER BY created_at ASC", {},
                                   row_to_timeline);
}

CoreResult<std::optional<Track>> ProjectStore::get_track(const ids::TrackId& id) {
  return conn_.query_optional<Track>("SELECT " OV_TRACK_COLS " FROM tracks WHERE id = ?1", by_id(id), row_to_track);
}

CoreResult<std::vector<Track>> ProjectStore::list_tracks_for_timeline(const ids::TimelineId& id) {
  return conn_.query_all<Track>("SELECT " OV_TRACK_COLS " FROM tracks WHERE timeline_id = ?1 ORDER BY order_index ASC",
                                by_id(id), row_to_track);
}

CoreResult<std::optional<Clip>> ProjectStore::get_clip(const ids::ClipId& id) {
  return conn_.query_optional<Clip>("SELECT " OV_CLIP_COLS " FROM clips WHERE id = ?1", by_id(id), row_to_clip);
}

CoreResult<std::vector<Clip>> ProjectStore::list_clips_for_timeline(const ids::TimelineId& id) {
  return conn_.query_all<Clip>(
      "SELECT c.id, c.track_id, c.name, c.source_json, c.start_frame, c.duration_frames, c.source_in_frame, c.speed, "
      "c.grade_json, c.created_by_json FROM clips c JOIN tracks t ON t.id = c.track_id WHERE t.timeline_id = ?1 "
      "ORDER BY c.start_frame ASC",
      by_id(id), row_to_clip);
}

CoreResult<std::vector<Marker>> ProjectStore::list_markers(const ids::TimelineId& id) {
  return conn_.query_all<Marker>("SELECT " OV_MARKER_COLS " FROM markers WHERE timeline_id = ?1 ORDER BY frame ASC",
                                 by_id(id), row_to_marker);
}

// ---- Canvas and graph ----

CoreResult<void> ProjectStore::insert_container(const Container& c) {
  return conn_.execute("INSERT INTO containers (" OV_CONTAINER_COLS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       container_values(c));
}

CoreResult<void> ProjectStore::insert_node(const GraphNode& n) {
  if (auto f = check_finite(n); !f) return f;
  return conn_.execute("INSERT INTO graph_nodes (" OV_NODE_COLS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                       node_values(n));
}

CoreResult<void> ProjectStore::insert_edge(const GraphEdge& e) {
  return conn_.execute("INSERT INTO graph_edges (" OV_EDGE_COLS ") VALUES (?1, ?2, ?3, ?4, ?5)", edge_values(e));
}

CoreResult<std::vector<Container>> ProjectStore::list_containers() {
  return conn_.query_all<Container>("SELECT " OV_CONTAINER_COLS " FROM containers ORDER BY created_at ASC", {},
                                    row_to_container);
}

CoreResult<std::vector<GraphNode>> ProjectStore::list_nodes() {
  return conn_.query_all<GraphNode>("SELECT " OV_NODE_COLS " FROM graph_nodes ORDER BY created_at ASC", {},
                                    row_to_node);
}

CoreResult<std::vector<GraphEdge>> ProjectStore::list_edges() {
  return conn_.query_all<GraphEdge>("SELECT " OV_EDGE_COLS " FROM graph_edges", {}, row_to_edge);
}

// ---- Bin ----

CoreResult<void> ProjectStore::insert_bin_batch(const BinBatch& b) {
  return conn_.execute("INSERT INTO bin_batches (id, label, created_by_json, created_at) VALUES (?1, ?2, ?3, ?4)",
                       bin_batch_values(b));
}

CoreResult<void> ProjectStore::insert_media(const MediaItem& m) {
  return conn_.execute("INSERT INTO media_items (" OV_MEDIA_COLS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       media_values(m));
}

CoreResult<void> ProjectStore::mark_media_seen(const ids::MediaId& id) {
  return conn_.execute("UPDATE media_items SET unseen = 0 WHERE id = ?1", by_id(id));
}

CoreResult<void> ProjectStore::update_media_rating(const ids::MediaId& id, CurationRating rating, bool unseen) {
  return conn_.execute("UPDATE media_items SET rating_json = ?1, unseen = ?2 WHERE id = ?3",
                       {sql_text(enum_text(rating)), sql_flag(unseen), sql_text(id.str())});
}

CoreResult<std::optional<MediaItem>> ProjectStore::get_media(const ids::MediaId& id) {
  return conn_.query_optional<MediaItem>("SELECT " OV_MEDIA_COLS " FROM media_items WHERE id = ?1", by_id(id),
                                         row_to_media);
}

CoreResult<std::vector<MediaItem>> ProjectStore::list_media_newest_first() {
  return conn_.query_all<MediaItem>("SELECT " OV_MEDIA_COLS " FROM media_items ORDER BY created_at DESC", {},
                                    row_to_media);
}

// ---- Review, jobs, project settings, feedback ----

CoreResult<void> ProjectStore::insert_review_note(const ReviewNote& n) {
  return conn_.execute("INSERT INTO review_notes (" OV_REVIEW_COLS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       review_note_values(n));
}

CoreResult<void> ProjectStore::insert_job(const AsyncJob& j) {
  if (auto f = check_finite(j); !f) return f;
  return conn_.execute(
      "INSERT INTO async_jobs (" OV_JOB_COLS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
      job_values(j));
}

CoreResult<void> ProjectStore::update_job(const AsyncJob& j) {
  if (auto f = check_finite(j); !f) return f;
  return conn_.execute(
      "UPDATE async_jobs SET status_json = ?1, progress = ?2, output_media_id = ?3, error_message = ?4, "
      "prompt_as_sent = ?5, updated_at = ?6, external_request_id = ?7, status_url = ?8 WHERE id = ?9",
      {sql_text(enum_text(j.status)), sql_real(static_cast<double>(j.progress)), sql_opt_text(j.output_media_id),
       sql_opt_text(j.error_message), sql_opt_text(j.prompt_as_sent), sql_text(instant_text(clock_.now())),
       sql_opt_text(j.external_request_id), sql_opt_text(j.status_url), sql_text(j.id.str())});
}

CoreResult<std::optional<AsyncJob>> ProjectStore::get_job(const ids::JobId& id) {
  return conn_.query_optional<AsyncJob>("SELECT " OV_JOB_COLS " FROM async_jobs WHERE id = ?1", by_id(id), row_to_job);
}

CoreResult<std::vector<AsyncJob>> ProjectStore::list_jobs() {
  return conn_.query_all<AsyncJob>("SELECT " OV_JOB_COLS " FROM async_jobs ORDER BY created_at DESC", {}, row_to_job);
}

CoreResult<ProjectMeta> ProjectStore::get_meta() {
  auto m = conn_.query_optional<ProjectMeta>("SELECT " OV_META_COLS " FROM project_meta LIMIT 1", {}, row_to_meta);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(no_rows_error());
  return std::move(**m);
}

CoreResult<void> ProjectStore::update_meta(const ProjectMeta& m) {
  // A NaN amount would be stored as NULL: a budget would silently vanish.
  if (auto f = check_finite(m); !f) return f;
  return conn_.execute(
      "UPDATE project_meta SET title = ?1, logline = ?2, budget_usd = ?3, spent_usd = ?4, review_before_sending = ?5, "
      "updated_at = ?6 WHERE id = ?7",
      {sql_text(m.title), sql_opt_text(m.logline), sql_opt_real(m.budget_usd), sql_real(m.spent_usd),
       sql_flag(m.review_before_sending), sql_text(instant_text(clock_.now())), sql_text(m.id.str())});
}

CoreResult<void> ProjectStore::insert_pending_feedback(const PendingFeedback& f) {
  return conn_.execute("INSERT INTO pending_feedback (" OV_FEEDBACK_COLS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       feedback_values(f));
}

CoreResult<std::vector<PendingFeedback>> ProjectStore::list_pending_feedback() {
  return conn_.query_all<PendingFeedback>(
      "SELECT " OV_FEEDBACK_COLS " FROM pending_feedback ORDER BY created_at DESC LIMIT 50", {}, row_to_feedback);
}

CoreResult<std::vector<PendingFeedback>> ProjectStore::flush_pending_feedback() {
  auto items = conn_.query_all<PendingFeedback>(
      "SELECT " OV_FEEDBACK_COLS " FROM pending_feedback WHERE sent_at IS NULL ORDER BY created_at ASC", {},
      row_to_feedback);
  if (!items) return items;
  if (items->empty()) return items;
  // Mark exactly the items read: an item added by another connection in between stays
  // unsent for the next flush instead of being marked sent unseen.
  json::Value ids_read = json::Value::array();
  for (const auto& f : *items) ids_read.push_back(f.id.str());
  Instant sent = clock_.now();
  auto r = conn_.execute(
      "UPDATE pending_feedback SET sent_at = ?1 WHERE sent_at IS NULL AND id IN (SELECT value FROM json_each(?2))",
      {sql_text(instant_text(sent)), sql_text(json::print(ids_read))});
  if (!r) return std::unexpected(r.error());
  // The items handed over say when they were sent, as the rows now do.
  for (auto& f : *items) f.sent_at = sent;
  return items;
}

// ---- The snapshot's reads ----

CoreResult<std::vector<Track>> list_all_tracks(ProjectStore& store) {
  return store.conn().query_all<Track>("SELECT " OV_TRACK_COLS " FROM tracks ORDER BY order_index ASC", {},
                                       row_to_track);
}

CoreResult<std::vector<Clip>> list_all_clips(ProjectStore& store) {
  return store.conn().query_all<Clip>(
      "SELECT c.id, c.track_id, c.name, c.source_json, c.start_frame, c.duration_frames, c.source_in_frame, c.speed, "
      "c.grade_json, c.created_by_json FROM clips c JOIN tracks t ON t.id = c.track_id ORDER BY c.start_frame ASC",
      {}, row_to_clip);
}

CoreResult<std::vector<Marker>> list_all_markers(ProjectStore& store) {
  return store.conn().query_all<Marker>("SELECT " OV_MARKER_COLS " FROM markers ORDER BY frame ASC", {},
                                        row_to_marker);
}

}  // namespace ov_core::storage
