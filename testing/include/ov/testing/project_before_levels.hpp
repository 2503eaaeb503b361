/*
 * Builds an old-format project on disk from a fixed SQL script, so that opening it exercises the
 * handling of tables and stored JSON that lack the later fields. The one function makes the
 * folders, opens a database among them, sets its journal mode and runs the script, stopping at the
 * first database error. The constants beside it give tests the ids of the rows to look up
 * afterwards. The connection is local to the function, so the caller shares nothing with it but
 * the files.
 */
#pragma once
// A project folder as the build before clip and track levels, fades, sync and lock flags,
// timeline marks and transitions made it: its tables exactly as that build created them, a
// timeline "Main Cut" at 24 fps with a picture and a music track, a shot at 2x and a music
// clip, a marker, and the history entry of the shot's last move (its undo record holds the
// clip as that build wrote it). The tests open it with the current build.
#include <filesystem>
#include <string>

#include "ov/project/sqlite.hpp"

namespace ov_testing {

// The ids are written out again inside the SQL text, which does not use these constants, so a
// change here must be made there too, including in the JSON of the history entry.
struct ProjectBeforeLevels {
  // Both track rows and the marker refer to this id.
  static constexpr const char* kTimeline = "tl_old";
  // The inverse JSON of the move names this track as well as the shot's own row.
  static constexpr const char* kVideoTrack = "trk_old_video";
  // Stored as muted, with order_index 5 against the picture track's 2, so the order values have
  // gaps.
  static constexpr const char* kMusicTrack = "trk_old_music";
  // Starts at frame 20 and lasts 40, so it covers timeline frames 20 to 59; the marker at 30 falls
  // 10 frames into it.
  static constexpr const char* kShot = "clip_old_shot";
  // Runs 96 frames from 0, which is 4 s at 24 fps. Unlike the shot it has a grade and an agent as
  // its creator.
  static constexpr const char* kMusic = "clip_old_music";
  // The value of the entry's id column, not its seq or its undo_batch_id ('ubatch_old').
  static constexpr const char* kMoveEntry = "hist_old_move";
};

// The database and folders of that project in `folder` (created); fails the caller's test
// through the returned error when SQLite does.
inline ov_core::CoreResult<void> write_project_before_levels(const std::filesystem::path& folder) {
  // Comes before the open because SQLite creates a missing database file but not a missing
  // directory. Parents are made too, so the folder itself need not exist. A failure here throws
  // std::filesystem::filesystem_error instead of coming back as the returned error.
  for (const char* sub : {"media/imports", "media/generated", "media/cache", "recipes", "agent_files"})
    std::filesystem::create_directories(folder / sub);
  auto conn = ov_core::storage::Connection::open(folder / "project.db");
  // Wrapped anew because the result of the open holds a connection, while this function's result
  // holds no value.
  if (!conn) return std::unexpected(conn.error());
  // WAL mode is recorded in the database file, so later connections find it set. It is switched on
  // ahead of the script since SQLite cannot change into WAL inside a transaction.
  if (auto r = conn->execute("PRAGMA journal_mode = WAL"); !r) return r;
  // The tables are created without IF NOT EXISTS, so a second call on the same folder returns an
  // error. Most inserts give values by position and must follow the column order above them; the
  // history entry names its columns, leaving seq to SQLite and undone_order NULL. Parent rows
  // precede the rows that reference them. Both clips are titles, so no media rows or files are
  // needed. The move's inverse holds start_frame 0 while the clip row has 20, so undoing it takes
  // the shot from 20 back to 0.
  return conn->exec_script(R"SQL(
CREATE TABLE project_meta (id TEXT PRIMARY KEY, title TEXT NOT NULL, logline TEXT, budget_usd REAL,
  spent_usd REAL NOT NULL DEFAULT 0.0, review_before_sending INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE timelines (id TEXT PRIMARY KEY, name TEXT NOT NULL, fps_num INTEGER NOT NULL, fps_den INTEGER NOT NULL,
  width INTEGER NOT NULL, height INTEGER NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE tracks (id TEXT PRIMARY KEY, timeline_id TEXT NOT NULL REFERENCES timelines(id) ON DELETE CASCADE,
  name TEXT NOT NULL, kind_json TEXT NOT NULL, order_index INTEGER NOT NULL, muted INTEGER NOT NULL DEFAULT 0);
CREATE TABLE clips (id TEXT PRIMARY KEY, track_id TEXT NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
  name TEXT NOT NULL, source_json TEXT NOT NULL, start_frame INTEGER NOT NULL, duration_frames INTEGER NOT NULL,
  source_in_frame INTEGER NOT NULL, speed REAL NOT NULL DEFAULT 1.0, grade_json TEXT, created_by_json TEXT NOT NULL);
CREATE TABLE markers (id TEXT PRIMARY KEY, timeline_id TEXT NOT NULL REFERENCES timelines(id) ON DELETE CASCADE,
  frame INTEGER NOT NULL, label TEXT NOT NULL, color TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE containers (id TEXT PRIMARY KEY, name TEXT NOT NULL, kind_json TEXT NOT NULL,
  parent_id TEXT REFERENCES containers(id) ON DELETE SET NULL, recipe_id TEXT, created_by_json TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE graph_nodes (id TEXT PRIMARY KEY, container_id TEXT REFERENCES containers(id) ON DELETE SET NULL,
  name TEXT NOT NULL, kind_json TEXT NOT NULL, params_json TEXT NOT NULL, provenance_json TEXT, output_media_id TEXT,
  stale INTEGER NOT NULL DEFAULT 0, created_by_json TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE graph_edges (id TEXT PRIMARY KEY, from_node TEXT NOT NULL REFERENCES graph_nodes(id) ON DELETE CASCADE,
  from_port TEXT NOT NULL, to_node TEXT NOT NULL REFERENCES graph_nodes(id) ON DELETE CASCADE, to_port TEXT NOT NULL);
CREATE TABLE bin_batches (id TEXT PRIMARY KEY, label TEXT NOT NULL, created_by_json TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE media_items (id TEXT PRIMARY KEY, rel_path TEXT NOT NULL, kind_json TEXT NOT NULL,
  batch_id TEXT REFERENCES bin_batches(id) ON DELETE SET NULL, unseen INTEGER NOT NULL DEFAULT 1,
  rating_json TEXT NOT NULL, created_by_json TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE review_notes (id TEXT PRIMARY KEY, timeline_id TEXT NOT NULL REFERENCES timelines(id) ON DELETE CASCADE,
  frame INTEGER NOT NULL, text TEXT NOT NULL, status_json TEXT NOT NULL, author_json TEXT NOT NULL,
  verdict_model TEXT, created_at TEXT NOT NULL);
CREATE TABLE async_jobs (id TEXT PRIMARY KEY, node_id TEXT REFERENCES graph_nodes(id) ON DELETE SET NULL,
  provider_id TEXT NOT NULL, model_id TEXT NOT NULL, prompt_as_sent TEXT, inputs_json TEXT NOT NULL,
  quoted_cost_usd REAL NOT NULL DEFAULT 0.0, status_json TEXT NOT NULL, progress REAL NOT NULL DEFAULT 0.0,
  output_media_id TEXT, error_message TEXT, requested_by_json TEXT NOT NULL, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, external_request_id TEXT, status_url TEXT);
CREATE TABLE pending_feedback (id TEXT PRIMARY KEY, target_kind TEXT NOT NULL, target_id TEXT NOT NULL,
  summary TEXT NOT NULL, created_at TEXT NOT NULL, sent_at TEXT);
CREATE TABLE history_entries (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL,
  undo_batch_id TEXT NOT NULL, actor_json TEXT NOT NULL, command_name TEXT NOT NULL, summary TEXT NOT NULL,
  forward_json TEXT NOT NULL, inverse_json TEXT NOT NULL, reverted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, undone_order INTEGER);
CREATE TABLE scene_3d_state (id TEXT PRIMARY KEY, scene_json TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE INDEX history_entries_undone_order ON history_entries (undone_order);
CREATE INDEX async_jobs_status ON async_jobs (status_json, created_at);
CREATE INDEX async_jobs_node ON async_jobs (node_id);

INSERT INTO project_meta VALUES ('proj_old', 'Made Before', NULL, NULL, 0.0, 0, '2024-05-01T10:00:00+00:00',
  '2024-05-01T10:00:00+00:00');
INSERT INTO timelines VALUES ('tl_old', 'Main Cut', 24, 1, 1920, 1080, '2024-05-01T10:00:00+00:00');
INSERT INTO tracks VALUES ('trk_old_video', 'tl_old', 'Video', '"video"', 2, 0);
INSERT INTO tracks VALUES ('trk_old_music', 'tl_old', 'Music', '"music"', 5, 1);
INSERT INTO clips VALUES ('clip_old_shot', 'trk_old_video', 'Shot', '{"source_kind":"title","text":"Shot"}', 20, 40,
  10, 2.0, NULL, '{"type":"human"}');
INSERT INTO clips VALUES ('clip_old_music', 'trk_old_music', 'Bed', '{"source_kind":"title","text":"sfx:riser"}', 0,
  96, 0, 1.0, '{"exposure":0.5}', '{"type":"agent","id":"composer"}');
INSERT INTO markers VALUES ('mkr_old', 'tl_old', 30, 'Beat', '#4a9eff', '2024-05-01T10:00:00+00:00');
INSERT INTO history_entries (id, undo_batch_id, actor_json, command_name, summary, forward_json, inverse_json,
  reverted, created_at) VALUES ('hist_old_move', 'ubatch_old', '{"type":"human"}', 'move_clip',
  'Moved clip ''Shot'' to frame 20',
  '{"clip_id":"clip_old_shot","command":"move_clip","new_start_frame":20}',
  '{"clip":{"created_by":{"type":"human"},"duration_frames":40,"grade_json":null,"id":"clip_old_shot","name":"Shot","source":{"source_kind":"title","text":"Shot"},"source_in_frame":10,"speed":2.0,"start_frame":0,"track_id":"trk_old_video"},"inverse":"restore_clip"}',
  0, '2024-05-01T10:00:00+00:00');
)SQL");
}

}  // namespace ov_testing
