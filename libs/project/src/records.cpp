// The store's operations on the project's records: one statement each.
#include <fmt/format.h>

#include "ov/project/columns.hpp"
#include "ov/project/snapshot_reads.hpp"
#include "ov/project/store.hpp"

namespace ov_core::storage {

using namespace ov_core::model;

namespace {

// Parameter list for statements whose only placeholder is ?1. Statement::bind_all refuses a count
// that doesn't match, so a statement that takes more than the id has to spell out its whole list.
template <class Tag>
std::vector<SqlValue> by_id(const ids::Id<Tag>& id) {
  return {sql_text(id.str())};
}

}  // namespace

// ---- Timelines, tracks, clips, markers ----

CoreResult<void> ProjectStore::insert_timeline(const Timeline& t) {
  // The SQL text and the values come from two separate helpers and meet by position alone.
  // bind_all catches a missing value, but not two values in the wrong order.
  return conn_.execute(insert_sql<Timeline>(), column_values(t));
}

CoreResult<void> ProjectStore::insert_track(const Track& t) {
  return conn_.execute(insert_sql<Track>(), column_values(t));
}

// Writes one column, so it can't overwrite other track settings with stale values. An id that
// matches no row still counts as success, because an UPDATE of zero rows is not an SQLite error.
CoreResult<void> ProjectStore::set_track_muted(const ids::TrackId& id, bool muted) {
  return conn_.execute("UPDATE tracks SET muted = ?1 WHERE id = ?2", {sql_flag(muted), sql_text(id.str())});
}

// Saves the mix and lock settings only: the row keeps its name, kind, order and timeline whatever
// t holds.
CoreResult<void> ProjectStore::update_track(const Track& t) {
  // SQLite binds NaN as NULL, which the NOT NULL gain_db and pan columns would refuse with a less
  // telling error.
  if (auto f = check_finite(t); !f) return f;
  // The number after each question mark picks the value, not its place in the text: pan is ?7 and
  // so comes last in the list, after the id at ?6. A new column can take the next free number
  // without renumbering the others.
  return conn_.execute(
      "UPDATE tracks SET muted = ?1, sync_lock = ?2, locked = ?3, gain_db = ?4, solo = ?5, pan = ?7 WHERE id = ?6",
      {sql_flag(t.muted), sql_flag(t.sync_lock), sql_flag(t.locked), sql_real(t.gain_db), sql_flag(t.solo),
       sql_text(t.id.str()), sql_real(t.pan)});
}

// Both marks are written on each call, and an empty one becomes NULL. Passing (10, nullopt) sets
// mark_in to 10 and clears mark_out, so a caller who changes one mark must pass the current value
// of the other.
CoreResult<void> ProjectStore::set_timeline_marks(const ids::TimelineId& id, std::optional<int64_t> mark_in,
                                                  std::optional<int64_t> mark_out) {
  const auto opt_int = [](std::optional<int64_t> v) { return v ? sql_int(*v) : sql_null(); };
  return conn_.execute("UPDATE timelines SET mark_in = ?1, mark_out = ?2 WHERE id = ?3",
                       {opt_int(mark_in), opt_int(mark_out), sql_text(id.str())});
}

// The clip's track must already be stored, since track_id references tracks and foreign keys are
// enforced once configure_sqlite has run.
CoreResult<void> ProjectStore::insert_clip(const Clip& c) {
  if (auto f = check_finite(c); !f) return f;
  return conn_.execute(insert_sql<Clip>(), column_values(c));
}

// The track, the source and the creator are not in the SET list, so this can't move a clip to
// another track or point it at other media.
CoreResult<void> ProjectStore::update_clip(const Clip& c) {
  if (auto f = check_finite(c); !f) return f;
  // The id is ?7, in the middle of the list, with gain_db and the later columns numbered from ?8
  // on. An empty grade or effect is written as NULL and so erases the stored one: pass a complete
  // clip, not just the changed fields.
  return conn_.execute(
      "UPDATE clips SET name = ?1, start_frame = ?2, duration_frames = ?3, source_in_frame = ?4, speed = ?5, "
      "grade_json = ?6, gain_db = ?8, fade_in_frames = ?9, fade_out_frames = ?10, effect_json = ?11, "
      "enabled = ?12, pan = ?13, channels_json = ?14, channel = ?15 WHERE id = ?7",
      {sql_text(c.name), sql_int(c.start_frame), sql_int(c.duration_frames), sql_int(c.source_in_frame),
       sql_real(c.speed), c.grade_json ? sql_text(free_json_text(*c.grade_json)) : sql_null(), sql_text(c.id.str()),
       sql_real(c.gain_db), sql_int(c.fade_in_frames), sql_int(c.fade_out_frames),
       c.effect_json ? sql_text(free_json_text(*c.effect_json)) : sql_null(), sql_int(c.enabled ? 1 : 0),
       sql_real(c.pan), sql_text(enum_text(c.channels)), sql_int(c.channel)});
}

CoreResult<void> ProjectStore::delete_clip(const ids::ClipId& id) {
  return conn_.execute("DELETE FROM clips WHERE id = ?1", by_id(id));
}

namespace {

// [[id, value], ...] as JSON text, for one statement that sets a column of many rows.
template <class Id>
std::string id_value_pairs(const std::vector<std::pair<Id, int64_t>>& pairs) {
  // Pairs (a, 10) and (b, 25) become [["a",10],["b",25]]. The whole list travels as one bound
  // parameter, so the SQL text stays the same for any number of rows.
  json::Value list = json::Value::array();
  auto& items = list.get_ref<json::Value::array_t&>();
  items.reserve(pairs.size());
  for (const auto& [id, v] : pairs) items.push_back(json::Value::array({id.str(), v}));
  return json::print(list);
}

}  // namespace

// Gives each listed clip its own absolute start in a single statement; clips not listed keep
// theirs, and ids with no row are passed over. List an id once: with two values for the same row
// SQLite applies just one of them, and which one is not defined.
CoreResult<void> ProjectStore::set_clip_starts(const std::vector<std::pair<ids::ClipId, int64_t>>& starts) {
  // With nothing to set, the database is not touched at all.
  if (starts.empty()) return {};
  return conn_.execute(
      "UPDATE clips SET start_frame = m.v FROM (SELECT json_extract(value, '$[0]') AS id, "
      "json_extract(value, '$[1]') AS v FROM json_each(?1)) AS m WHERE clips.id = m.id",
      {sql_text(id_value_pairs(starts))});
}

// Moves the clips of one track that start at or after `from` by the same distance, which may be
// negative. With from 100 and frames -20, a clip at 100 goes to 80, while one that starts at 90
// stays even if it runs past 100.
CoreResult<void> ProjectStore::shift_clips(const ids::TrackId& track, int64_t from, int64_t frames) {
  if (frames == 0) return {};
  // Its rows are told of as the one shift: a reader moves what it holds instead of reading
  // every clip the shift moved.
  changes_->set_quiet(true);
  // The filter and the sum both read the start from before the update, so no clip is moved twice.
  auto done = conn_.execute("UPDATE clips SET start_frame = start_frame + ?1 WHERE track_id = ?2 AND start_frame >= ?3",
                            {sql_int(frames), sql_text(track.str()), sql_int(from)});
  // Reached after a failure too, since execute returns its errors as values. An early return above
  // this line would leave the quiet setting on for later statements.
  changes_->set_quiet(false);
  // A failed UPDATE leaves no row changed, so recording it would make a reader move clips that
  // never moved.
  if (done) changes_->record_clip_shift(track.str(), from, frames);
  return done;
}

// The marker counterpart of set_clip_starts, with the same rules for empty lists, unknown ids and
// repeated ids.
CoreResult<void> ProjectStore::set_marker_frames(const std::vector<std::pair<ids::MarkerId, int64_t>>& frames) {
  if (frames.empty()) return {};
  return conn_.execute(
      "UPDATE markers SET frame = m.v FROM (SELECT json_extract(value, '$[0]') AS id, "
      "json_extract(value, '$[1]') AS v FROM json_each(?1)) AS m WHERE markers.id = m.id",
      {sql_text(id_value_pairs(frames))});
}

// Works on a whole timeline, as markers belong to no track. With from 50 and frames 24, a marker
// at 50 goes to 74 and one at 49 stays. Unlike shift_clips it records no single shift in changes_.
CoreResult<void> ProjectStore::shift_markers(const ids::TimelineId& timeline, int64_t from, int64_t frames) {
  if (frames == 0) return {};
  return conn_.execute("UPDATE markers SET frame = frame + ?1 WHERE timeline_id = ?2 AND frame >= ?3",
                       {sql_int(frames), sql_text(timeline.str()), sql_int(from)});
}

CoreResult<void> ProjectStore::insert_marker(const Marker& m) {
  return conn_.execute(insert_sql<Marker>(), column_values(m));
}

CoreResult<std::vector<Timeline>> ProjectStore::list_timelines() {
  // The rowid breaks ties, so timelines with the same created_at still come back in a settled
  // order.
  return conn_.query_all<Timeline>(select_sql<Timeline, "ORDER BY created_at ASC, rowid ASC">(), {}, read_row<Timeline>);
}

CoreResult<std::optional<Timeline>> ProjectStore::get_timeline(const ids::TimelineId& id) {
  // An unknown id is a success with an empty optional; the error side is left for failures of the
  // query or of reading the row.
  return conn_.query_optional<Timeline>(select_sql<Timeline, "WHERE id = ?1">(), by_id(id), read_row<Timeline>);
}

CoreResult<std::optional<Track>> ProjectStore::get_track(const ids::TrackId& id) {
  return conn_.query_optional<Track>(select_sql<Track, "WHERE id = ?1">(), by_id(id), read_row<Track>);
}

CoreResult<std::vector<Track>> ProjectStore::list_tracks_for_timeline(const ids::TimelineId& id) {
  // The schema doesn't make order_index unique, so two tracks may share a value and the rowid then
  // decides.
  return conn_.query_all<Track>(select_sql<Track, "WHERE timeline_id = ?1 ORDER BY order_index ASC, rowid ASC">(), by_id(id),
                                read_row<Track>);
}

CoreResult<std::optional<Clip>> ProjectStore::get_clip(const ids::ClipId& id) {
  return conn_.query_optional<Clip>(select_sql<Clip, "WHERE id = ?1">(), by_id(id), read_row<Clip>);
}

CoreResult<std::vector<Clip>> ProjectStore::list_clips_for_timeline(const ids::TimelineId& id) {
  // A clip stores only its track, so its timeline is reached through the join. The "c." prefix is
  // needed because both tables have columns such as id, name and pan, which SQLite would reject as
  // ambiguous. Clips of different tracks come interleaved by start frame.
  return conn_.query_all<Clip>(
      select_sql<Clip, "c JOIN tracks t ON t.id = c.track_id WHERE t.timeline_id = ?1 ORDER BY c.start_frame ASC, c.rowid ASC",
                 "c.">(),
      by_id(id), read_row<Clip>);
}

CoreResult<std::vector<Marker>> ProjectStore::list_markers(const ids::TimelineId& id) {
  return conn_.query_all<Marker>(select_sql<Marker, "WHERE timeline_id = ?1 ORDER BY frame ASC, rowid ASC">(), by_id(id),
                                 read_row<Marker>);
}

// ---- Transitions ----

CoreResult<void> ProjectStore::insert_transition(const Transition& t) {
  // The track and both clips must be stored first, because all three are foreign keys.
  return conn_.execute(insert_sql<Transition>(), column_values(t));
}

// Can retime a transition or point it at other clips, but leaves its track_id alone. Clips of
// another track would therefore leave the row listed under the old track.
CoreResult<void> ProjectStore::update_transition(const Transition& t) {
  return conn_.execute(
      "UPDATE transitions SET from_clip_id = ?1, to_clip_id = ?2, kind_json = ?3, alignment_json = ?4, "
      "duration_frames = ?5 WHERE id = ?6",
      {sql_text(t.from_clip_id.str()), sql_text(t.to_clip_id.str()), sql_text(enum_text(t.kind)),
       sql_text(enum_text(t.alignment)), sql_int(t.duration_frames), sql_text(t.id.str())});
}

CoreResult<void> ProjectStore::delete_transition(const ids::TransitionId& id) {
  return conn_.execute("DELETE FROM transitions WHERE id = ?1", by_id(id));
}

CoreResult<std::optional<Transition>> ProjectStore::get_transition(const ids::TransitionId& id) {
  return conn_.query_optional<Transition>(select_sql<Transition, "WHERE id = ?1">(), by_id(id), read_row<Transition>);
}

// Finds the transitions into the clip as well as those out of it. Since ?1 is used twice but
// counts as one parameter, the single value from by_id is enough.
CoreResult<std::vector<Transition>> ProjectStore::list_transitions_for_clip(const ids::ClipId& id) {
  return conn_.query_all<Transition>(
      select_sql<Transition, "WHERE from_clip_id = ?1 OR to_clip_id = ?1 ORDER BY rowid ASC">(), by_id(id),
      read_row<Transition>);
}

CoreResult<std::vector<Transition>> ProjectStore::list_transitions_for_timeline(const ids::TimelineId& id) {
  // Goes through the track for the timeline, as the clip listing does, with "x." telling apart
  // columns such as id and kind_json that both tables have.
  return conn_.query_all<Transition>(
      select_sql<Transition, "x JOIN tracks t ON t.id = x.track_id WHERE t.timeline_id = ?1 ORDER BY x.rowid ASC",
                 "x.">(),
      by_id(id), read_row<Transition>);
}

// ---- Canvas and graph ----

CoreResult<void> ProjectStore::insert_container(const Container& c) {
  // A parent container must be inserted before its children, because parent_id references this
  // same table.
  return conn_.execute(insert_sql<Container>(), column_values(c));
}

CoreResult<void> ProjectStore::insert_node(const GraphNode& n) {
  if (auto f = check_finite(n); !f) return f;
  return conn_.execute(insert_sql<GraphNode>(), column_values(n));
}

// Both end nodes must exist already. The ports are plain text that the schema doesn't check
// against the nodes.
CoreResult<void> ProjectStore::insert_edge(const GraphEdge& e) {
  return conn_.execute(insert_sql<GraphEdge>(), column_values(e));
}

CoreResult<std::vector<Container>> ProjectStore::list_containers() {
  return conn_.query_all<Container>(select_sql<Container, "ORDER BY created_at ASC, rowid ASC">(), {}, read_row<Container>);
}

CoreResult<std::vector<GraphNode>> ProjectStore::list_nodes() {
  return conn_.query_all<GraphNode>(select_sql<GraphNode, "ORDER BY created_at ASC, rowid ASC">(), {}, read_row<GraphNode>);
}

CoreResult<std::vector<GraphEdge>> ProjectStore::list_edges() {
  // Edges have no created_at column, so the rowid is the only order available.
  return conn_.query_all<GraphEdge>(select_sql<GraphEdge, "ORDER BY rowid ASC">(), {}, read_row<GraphEdge>);
}

// ---- Bin ----

CoreResult<void> ProjectStore::insert_bin_batch(const BinBatch& b) {
  // Goes in before the media of the batch, whose batch_id references it.
  return conn_.execute(insert_sql<BinBatch>(), column_values(b));
}

CoreResult<void> ProjectStore::insert_media(const MediaItem& m) {
  return conn_.execute(insert_sql<MediaItem>(), column_values(m));
}

CoreResult<void> ProjectStore::mark_media_seen(const ids::MediaId& id) {
  return conn_.execute("UPDATE media_items SET unseen = 0 WHERE id = ?1", by_id(id));
}

// Sets both columns each time, so a caller who only wants to change the rating must pass the
// current unseen value along.
CoreResult<void> ProjectStore::update_media_rating(const ids::MediaId& id, CurationRating rating, bool unseen) {
  return conn_.execute("UPDATE media_items SET rating_json = ?1, unseen = ?2 WHERE id = ?3",
                       {sql_text(enum_text(rating)), sql_flag(unseen), sql_text(id.str())});
}

CoreResult<std::optional<MediaItem>> ProjectStore::get_media(const ids::MediaId& id) {
  return conn_.query_optional<MediaItem>(select_sql<MediaItem, "WHERE id = ?1">(), by_id(id), read_row<MediaItem>);
}

CoreResult<std::vector<MediaItem>> ProjectStore::list_media_newest_first() {
  // Both keys descend, so among items with equal times the higher rowid comes first.
  return conn_.query_all<MediaItem>(select_sql<MediaItem, "ORDER BY created_at DESC, rowid DESC">(), {}, read_row<MediaItem>);
}

// ---- Review, jobs, project settings, feedback ----

CoreResult<void> ProjectStore::insert_review_note(const ReviewNote& n) {
  return conn_.execute(insert_sql<ReviewNote>(), column_values(n));
}

CoreResult<void> ProjectStore::insert_job(const AsyncJob& j) {
  if (auto f = check_finite(j); !f) return f;
  return conn_.execute(insert_sql<AsyncJob>(), column_values(j));
}

// Saves what changes while a job runs; its node, model, inputs and quoted cost stay as inserted.
// The update time is taken from the store's clock, and the caller's j doesn't receive it.
CoreResult<void> ProjectStore::update_job(const AsyncJob& j) {
  if (auto f = check_finite(j); !f) return f;
  // Empty optionals are written as NULL, so a job built from scratch would wipe a stored request
  // id or status URL. Start from the job as read.
  return conn_.execute(
      "UPDATE async_jobs SET status_json = ?1, progress = ?2, output_media_id = ?3, error_message = ?4, "
      "prompt_as_sent = ?5, updated_at = ?6, external_request_id = ?7, status_url = ?8 WHERE id = ?9",
      {sql_text(enum_text(j.status)), sql_real(static_cast<double>(j.progress)), sql_opt_text(j.output_media_id),
       sql_opt_text(j.error_message), sql_opt_text(j.prompt_as_sent), sql_text(instant_text(clock_.now())),
       sql_opt_text(j.external_request_id), sql_opt_text(j.status_url), sql_text(j.id.str())});
}

CoreResult<std::optional<AsyncJob>> ProjectStore::get_job(const ids::JobId& id) {
  return conn_.query_optional<AsyncJob>(select_sql<AsyncJob, "WHERE id = ?1">(), by_id(id), read_row<AsyncJob>);
}

CoreResult<std::vector<AsyncJob>> ProjectStore::list_jobs() {
  return conn_.query_all<AsyncJob>(select_sql<AsyncJob, "ORDER BY created_at DESC, rowid DESC">(), {}, read_row<AsyncJob>);
}

CoreResult<std::vector<AsyncJob>> ProjectStore::list_unfinished_jobs() {
  // The statuses go through the same enum_text that update_job writes with, so the comparison
  // matches the stored text exactly.
  const SqlValue params[] = {sql_text(enum_text(JobStatus::Queued)), sql_text(enum_text(JobStatus::Running))};
  // The filter and the order fit the async_jobs_status index on (status_json, created_at), which
  // spares a scan of finished jobs.
  return conn_.query_all<AsyncJob>(select_sql<AsyncJob, "WHERE status_json IN (?1, ?2) ORDER BY created_at ASC">(),
                                   params, read_row<AsyncJob>);
}

CoreResult<ProjectMeta> ProjectStore::get_meta() {
  auto m = conn_.query_optional<ProjectMeta>(select_sql<ProjectMeta, "LIMIT 1">(), {}, read_row<ProjectMeta>);
  if (!m) return std::unexpected(m.error());
  // A project without its meta row is an error here, unlike the other single-row getters, so
  // callers needn't handle an empty result.
  if (!*m) return std::unexpected(no_rows_error());
  return std::move(**m);
}

CoreResult<void> ProjectStore::update_meta(const ProjectMeta& m) {
  // A NaN amount would be stored as NULL: a budget would silently vanish.
  if (auto f = check_finite(m); !f) return f;
  // An empty budget is stored as NULL, while a budget of 0 stays a real 0. The row is matched by
  // id, so a meta with another id changes nothing and still reports success.
  return conn_.execute(
      "UPDATE project_meta SET title = ?1, logline = ?2, budget_usd = ?3, spent_usd = ?4, review_before_sending = ?5, "
      "updated_at = ?6 WHERE id = ?7",
      {sql_text(m.title), sql_opt_text(m.logline), sql_opt_real(m.budget_usd), sql_real(m.spent_usd),
       sql_flag(m.review_before_sending), sql_text(instant_text(clock_.now())), sql_text(m.id.str())});
}

CoreResult<void> ProjectStore::insert_pending_feedback(const PendingFeedback& f) {
  return conn_.execute(insert_sql<PendingFeedback>(), column_values(f));
}

CoreResult<std::vector<PendingFeedback>> ProjectStore::list_pending_feedback() {
  // The newest 50 items, whether sent or not.
  return conn_.query_all<PendingFeedback>(select_sql<PendingFeedback, "ORDER BY created_at DESC, rowid DESC LIMIT 50">(), {},
                                          read_row<PendingFeedback>);
}

// Hands over the unsent items, oldest first, and marks them as sent in the same call. A caller
// that drops the result loses them for later flushes.
CoreResult<std::vector<PendingFeedback>> ProjectStore::flush_pending_feedback() {
  auto items = conn_.query_all<PendingFeedback>(
      select_sql<PendingFeedback, "WHERE sent_at IS NULL ORDER BY created_at ASC">(), {}, read_row<PendingFeedback>);
  if (!items) return items;
  if (items->empty()) return items;
  // Mark exactly the items read: an item added by another connection in between stays
  // unsent for the next flush instead of being marked sent unseen.
  json::Value ids_read = json::Value::array();
  for (const auto& f : *items) ids_read.push_back(f.id.str());
  // One clock reading serves both the rows and the returned items, so the two agree.
  Instant sent = clock_.now();
  // Asking for sent_at IS NULL again keeps the earlier time on an item that another connection has
  // marked since the read.
  auto r = conn_.execute(
      "UPDATE pending_feedback SET sent_at = ?1 WHERE sent_at IS NULL AND id IN (SELECT value FROM json_each(?2))",
      {sql_text(instant_text(sent)), sql_text(json::print(ids_read))});
  // If the marking fails the items are not handed over either: they stay unsent and the next flush
  // reads them again.
  if (!r) return std::unexpected(r.error());
  // The items handed over say when they were sent, as the rows now do.
  for (auto& f : *items) f.sent_at = sent;
  return items;
}

// ---- The snapshot's reads ----

CoreResult<std::vector<Track>> list_all_tracks(ProjectStore& store) {
  // Covers the tracks of every timeline at once, mixed by order_index. The sort is that of
  // list_tracks_for_timeline, so picking out one timeline's rows gives the same sequence.
  return store.conn().query_all<Track>(select_sql<Track, "ORDER BY order_index ASC, rowid ASC">(), {}, read_row<Track>);
}

CoreResult<std::vector<Clip>> list_all_clips(ProjectStore& store) {
  // Nothing is selected from the joined tracks; the join only leaves out clips whose track has no
  // row. The order matches list_clips_for_timeline.
  return store.conn().query_all<Clip>(
      select_sql<Clip, "c JOIN tracks t ON t.id = c.track_id ORDER BY c.start_frame ASC, c.rowid ASC", "c.">(), {}, read_row<Clip>);
}

CoreResult<std::vector<Marker>> list_all_markers(ProjectStore& store) {
  return store.conn().query_all<Marker>(select_sql<Marker, "ORDER BY frame ASC, rowid ASC">(), {}, read_row<Marker>);
}

CoreResult<std::vector<Transition>> list_all_transitions(ProjectStore& store) {
  // The same join and order as list_transitions_for_timeline, without the filter on one timeline.
  return store.conn().query_all<Transition>(
      select_sql<Transition, "x JOIN tracks t ON t.id = x.track_id ORDER BY x.rowid ASC", "x.">(),
      {}, read_row<Transition>);
}

}  // namespace ov_core::storage
