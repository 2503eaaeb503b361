#pragma once
// ProjectStore: one project folder and its one connection to project.db.
//
// Each operation prepares, runs and releases its own statement(s); every statement commits
// on its own. The store has no lock: its owner runs one operation at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ov/core/error.hpp"
#include "ov/core/model/records.hpp"
#include "ov/core/sys/clock.hpp"
#include "ov/project/change_log.hpp"
#include "ov/project/sqlite.hpp"
#include "ov/project/wal_sync.hpp"
#include "ov/scene3d/scene.hpp"

namespace ov_core::storage {

class ProjectStore {
 public:
  // Creates the project folder layout and project.db with its metadata row, the default
  // timeline "Main Cut" and its six tracks. Refuses a folder that already holds project.db.
  // Times the store stamps itself (updates, sending, the scene) come from `clock`.
  static CoreResult<ProjectStore> init(const std::filesystem::path& root, std::string title,
                                       std::optional<std::string> logline, sys::Clock clock = {});
  // Opens an existing project; NotFound "No Orvane project found at {root}" without project.db.
  static CoreResult<ProjectStore> open(const std::filesystem::path& root, sys::Clock clock = {});
  // A second connection to an open project, for reads alone (every write is refused), beside
  // the store that writes: no schema set-up, which is the writer's. Its reads see what the
  // writer committed; in write-ahead-log mode (`in_wal_mode`) a long read holds no writer off.
  static CoreResult<ProjectStore> open_reader(const std::filesystem::path& root);
  CoreResult<bool> in_wal_mode();

  ProjectStore(ProjectStore&&) = default;
  ProjectStore& operator=(ProjectStore&&) = default;

  // The folder exactly as passed in (not made absolute).
  const std::filesystem::path& root() const { return root_; }
  // The connection, for the engine's own statements.
  Connection& conn() { return conn_; }
  // Where the store's and its engine's instants come from.
  const sys::Clock& clock() const { return clock_; }
  // The rows of the copied tables written through the connection since it opened.
  ChangeLog& changes() { return *changes_; }
  // What flushes the commits to the disk; none for a reader.
  WalSyncer* wal_syncer() { return syncer_.get(); }

  // Every list is ordered to the last row: rows equal in its sort column come in rowid order
  // (reversed in a newest-first list), so a list read twice, or kept up to date row by row,
  // is the same list.

  // ---- Timelines, tracks, clips, markers ----
  CoreResult<void> insert_timeline(const model::Timeline& t);
  CoreResult<void> insert_track(const model::Track& t);
  CoreResult<void> set_track_muted(const ids::TrackId& id, bool muted);
  // Writes the track's flags and level: muted, sync_lock, locked, gain_db, solo and pan.
  CoreResult<void> update_track(const model::Track& t);
  // Sets both marks of the timeline (absent: no mark).
  CoreResult<void> set_timeline_marks(const ids::TimelineId& id, std::optional<int64_t> mark_in,
                                      std::optional<int64_t> mark_out);
  CoreResult<void> insert_clip(const model::Clip& c);
  // Writes name, frames, speed, grade, gain and fades; track, source and creator stay as stored.
  CoreResult<void> update_clip(const model::Clip& c);
  CoreResult<void> delete_clip(const ids::ClipId& id);
  // Sets the start frame of each clip named, in one statement (an edit may move thousands).
  CoreResult<void> set_clip_starts(const std::vector<std::pair<ids::ClipId, int64_t>>& starts);
  // Moves every clip of the track that starts at or after `from` by `frames`, in one statement
  // whatever their number (a ripple's move of the rest of a track).
  CoreResult<void> shift_clips(const ids::TrackId& track, int64_t from, int64_t frames);
  CoreResult<void> insert_marker(const model::Marker& m);
  // Sets the frame of each marker named, in one statement.
  CoreResult<void> set_marker_frames(const std::vector<std::pair<ids::MarkerId, int64_t>>& frames);
  // Moves every marker of the timeline at or after `from` by `frames`, in one statement.
  CoreResult<void> shift_markers(const ids::TimelineId& timeline, int64_t from, int64_t frames);

  CoreResult<std::vector<model::Timeline>> list_timelines();  // oldest first
  CoreResult<std::optional<model::Timeline>> get_timeline(const ids::TimelineId& id);
  CoreResult<std::optional<model::Track>> get_track(const ids::TrackId& id);
  CoreResult<std::vector<model::Track>> list_tracks_for_timeline(const ids::TimelineId& id);  // by order_index
  CoreResult<std::optional<model::Clip>> get_clip(const ids::ClipId& id);
  // The clips of every track of the timeline, by start frame across tracks.
  CoreResult<std::vector<model::Clip>> list_clips_for_timeline(const ids::TimelineId& id);
  CoreResult<std::vector<model::Marker>> list_markers(const ids::TimelineId& id);  // by frame

  // ---- Transitions ----
  CoreResult<void> insert_transition(const model::Transition& t);
  // Writes the two clips, kind, alignment and length; track and creation time stay as stored.
  CoreResult<void> update_transition(const model::Transition& t);
  CoreResult<void> delete_transition(const ids::TransitionId& id);
  CoreResult<std::optional<model::Transition>> get_transition(const ids::TransitionId& id);
  // The transitions the clip is the outgoing or incoming clip of.
  CoreResult<std::vector<model::Transition>> list_transitions_for_clip(const ids::ClipId& id);
  // The transitions of every track of the timeline, in the order they were made.
  CoreResult<std::vector<model::Transition>> list_transitions_for_timeline(const ids::TimelineId& id);

  // ---- Canvas and graph ----
  CoreResult<void> insert_container(const model::Container& c);
  CoreResult<void> insert_node(const model::GraphNode& n);
  CoreResult<void> insert_edge(const model::GraphEdge& e);
  CoreResult<std::vector<model::Container>> list_containers();  // oldest first
  CoreResult<std::vector<model::GraphNode>> list_nodes();       // oldest first
  CoreResult<std::vector<model::GraphEdge>> list_edges();       // by rowid

  // ---- Bin ----
  CoreResult<void> insert_bin_batch(const model::BinBatch& b);
  CoreResult<void> insert_media(const model::MediaItem& m);
  CoreResult<void> mark_media_seen(const ids::MediaId& id);
  CoreResult<void> update_media_rating(const ids::MediaId& id, model::CurationRating rating, bool unseen);
  CoreResult<std::optional<model::MediaItem>> get_media(const ids::MediaId& id);
  CoreResult<std::vector<model::MediaItem>> list_media_newest_first();

  // ---- Review, jobs, project settings, feedback ----
  CoreResult<void> insert_review_note(const model::ReviewNote& n);
  CoreResult<void> insert_job(const model::AsyncJob& j);
  // Writes status, progress, output, error, prompt, the two remote references and
  // updated_at = the time of the call (the record's updated_at is not used).
  CoreResult<void> update_job(const model::AsyncJob& j);
  CoreResult<std::optional<model::AsyncJob>> get_job(const ids::JobId& id);
  CoreResult<std::vector<model::AsyncJob>> list_jobs();  // newest first
  // The jobs still "queued" or "running", oldest first.
  CoreResult<std::vector<model::AsyncJob>> list_unfinished_jobs();
  // Fails with the no-row error when the database holds no metadata row.
  CoreResult<model::ProjectMeta> get_meta();
  // Writes title, logline, budget, spent, review switch and updated_at = the time of the call.
  CoreResult<void> update_meta(const model::ProjectMeta& m);
  CoreResult<void> insert_pending_feedback(const model::PendingFeedback& f);
  // The 50 newest items, sent or not, newest first.
  CoreResult<std::vector<model::PendingFeedback>> list_pending_feedback();
  // Every unsent item, oldest first, marked sent: exactly those items get `sent_at`, in the
  // rows and in the returned records alike.
  CoreResult<std::vector<model::PendingFeedback>> flush_pending_feedback();

  // ---- The stored 3D scene (one row, id 'default'); saving writes no history ----
  // The stored text, or nothing when no scene has been saved.
  CoreResult<std::optional<std::string>> load_scene_3d_json();
  // The stored scene read back; Json when the stored text is no scene.
  CoreResult<std::optional<ov_3d::scene::Scene3D>> load_scene_3d();
  // Stores the text unchanged (not validated) with the time of the call.
  CoreResult<void> save_scene_3d_json(const std::string& text);
  // Writes the scene as compact JSON text; Json when a number in it is not finite.
  CoreResult<void> save_scene_3d(const ov_3d::scene::Scene3D& scene);

  // ---- History ----
  // Returns the new row's seq.
  CoreResult<int64_t> append_history(const model::HistoryEntry& e);
  CoreResult<std::optional<model::HistoryEntry>> get_history_entry(const ids::HistoryEntryId& id);
  CoreResult<std::vector<model::HistoryEntry>> list_history();  // highest seq first
  // The rows above seq `after`, highest seq first, at most `limit` of them.
  CoreResult<std::vector<model::HistoryEntry>> list_history_after(int64_t after, int64_t limit);
  // The rows below seq `before`, highest seq first, at most `limit` of them.
  CoreResult<std::vector<model::HistoryEntry>> list_history_before(int64_t before, int64_t limit);
  // The seq and reverted flag of every row with a seq from `from` to `to`, highest seq first:
  // all that can change in a stored row (it is reverted or deleted; nothing else is written).
  struct HistoryFlag {
    int64_t seq = 0;
    bool reverted = false;
  };
  CoreResult<std::vector<HistoryFlag>> history_flags(int64_t from, int64_t to);
  // The active entries of the batch holding the newest active entry, highest seq first.
  CoreResult<std::optional<std::vector<model::HistoryEntry>>> latest_active_undo_batch();
  // The reverted entries of the batch undone last (by undone_order, then seq), lowest seq first.
  CoreResult<std::optional<std::vector<model::HistoryEntry>>> latest_reverted_undo_batch();

 private:
  // A writer's commits are flushed by a syncer; a reader makes none.
  ProjectStore(std::filesystem::path root, Connection conn, sys::Clock clock, bool writer = true)
      : root_(std::move(root)),
        changes_(std::make_unique<ChangeLog>()),
        syncer_(writer ? std::make_unique<WalSyncer>(root_ / "project.db-wal") : nullptr),
        conn_(std::move(conn)),
        clock_(std::move(clock)) {
    changes_->attach(conn_.handle());
    if (syncer_) syncer_->attach(conn_.handle());
  }
  static CoreResult<Connection> connect(const std::filesystem::path& root);

  std::filesystem::path root_;
  // Before the connection, so that the connection (and its hook) goes first. On the heap: the
  // hook holds its address, which a move of the store must not change.
  std::unique_ptr<ChangeLog> changes_;
  // Flushes the connection's commits to the disk off the committing thread (see wal_sync.hpp).
  std::unique_ptr<WalSyncer> syncer_;
  Connection conn_;
  sys::Clock clock_;
};

}  // namespace ov_core::storage
