#include "ov/project/schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

namespace ov_core::storage {

namespace {

using Clock = std::chrono::steady_clock;

// Runs `step` again while it fails because another connection holds a lock, until `deadline`.
// The busy handler covers most of that wait, but SQLite returns some SQLITE_BUSY results
// without calling it (a read that meets another connection's WAL recovery, a snapshot that
// went stale), and a program opening a project as another closes it meets exactly those.
template <class Step>
CoreResult<void> waiting_out_locks(Connection& conn, Clock::time_point deadline, Step&& step) {
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    auto r = step();
    if (r || (sqlite3_errcode(conn.handle()) & 0xff) != SQLITE_BUSY || Clock::now() + pause >= deadline) return r;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Column order is part of the format: readers take columns by position and every INSERT
// names the columns in this order.
constexpr Sql kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS project_meta (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  logline TEXT,
  budget_usd REAL,
  spent_usd REAL NOT NULL DEFAULT 0.0,
  review_before_sending INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS timelines (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  fps_num INTEGER NOT NULL,
  fps_den INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  mark_in INTEGER,
  mark_out INTEGER
);
CREATE TABLE IF NOT EXISTS tracks (
  id TEXT PRIMARY KEY,
  timeline_id TEXT NOT NULL REFERENCES timelines(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  kind_json TEXT NOT NULL,
  order_index INTEGER NOT NULL,
  muted INTEGER NOT NULL DEFAULT 0,
  sync_lock INTEGER NOT NULL DEFAULT 1,
  locked INTEGER NOT NULL DEFAULT 0,
  gain_db REAL NOT NULL DEFAULT 0.0,
  solo INTEGER NOT NULL DEFAULT 0,
  pan REAL NOT NULL DEFAULT 0.0
);
CREATE TABLE IF NOT EXISTS clips (
  id TEXT PRIMARY KEY,
  track_id TEXT NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  source_json TEXT NOT NULL,
  start_frame INTEGER NOT NULL,
  duration_frames INTEGER NOT NULL,
  source_in_frame INTEGER NOT NULL,
  speed REAL NOT NULL DEFAULT 1.0,
  grade_json TEXT,
  created_by_json TEXT NOT NULL,
  gain_db REAL NOT NULL DEFAULT 0.0,
  fade_in_frames INTEGER NOT NULL DEFAULT 0,
  fade_out_frames INTEGER NOT NULL DEFAULT 0,
  effect_json TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  pan REAL NOT NULL DEFAULT 0.0,
  channels_json TEXT NOT NULL DEFAULT '"auto"',
  channel INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS markers (
  id TEXT PRIMARY KEY,
  timeline_id TEXT NOT NULL REFERENCES timelines(id) ON DELETE CASCADE,
  frame INTEGER NOT NULL,
  label TEXT NOT NULL,
  color TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS containers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind_json TEXT NOT NULL,
  parent_id TEXT REFERENCES containers(id) ON DELETE SET NULL,
  recipe_id TEXT,
  created_by_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS graph_nodes (
  id TEXT PRIMARY KEY,
  container_id TEXT REFERENCES containers(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  kind_json TEXT NOT NULL,
  params_json TEXT NOT NULL,
  provenance_json TEXT,
  output_media_id TEXT,
  stale INTEGER NOT NULL DEFAULT 0,
  created_by_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS graph_edges (
  id TEXT PRIMARY KEY,
  from_node TEXT NOT NULL REFERENCES graph_nodes(id) ON DELETE CASCADE,
  from_port TEXT NOT NULL,
  to_node TEXT NOT NULL REFERENCES graph_nodes(id) ON DELETE CASCADE,
  to_port TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS bin_batches (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  created_by_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS media_items (
  id TEXT PRIMARY KEY,
  rel_path TEXT NOT NULL,
  kind_json TEXT NOT NULL,
  batch_id TEXT REFERENCES bin_batches(id) ON DELETE SET NULL,
  unseen INTEGER NOT NULL DEFAULT 1,
  rating_json TEXT NOT NULL,
  created_by_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS review_notes (
  id TEXT PRIMARY KEY,
  timeline_id TEXT NOT NULL REFERENCES timelines(id) ON DELETE CASCADE,
  frame INTEGER NOT NULL,
  text TEXT NOT NULL,
  status_json TEXT NOT NULL,
  author_json TEXT NOT NULL,
  verdict_model TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS async_jobs (
  id TEXT PRIMARY KEY,
  node_id TEXT REFERENCES graph_nodes(id) ON DELETE SET NULL,
  provider_id TEXT NOT NULL,
  model_id TEXT NOT NULL,
  prompt_as_sent TEXT,
  inputs_json TEXT NOT NULL,
  quoted_cost_usd REAL NOT NULL DEFAULT 0.0,
  status_json TEXT NOT NULL,
  progress REAL NOT NULL DEFAULT 0.0,
  output_media_id TEXT,
  error_message TEXT,
  requested_by_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  external_request_id TEXT,
  status_url TEXT
);
CREATE TABLE IF NOT EXISTS pending_feedback (
  id TEXT PRIMARY KEY,
  target_kind TEXT NOT NULL,
  target_id TEXT NOT NULL,
  summary TEXT NOT NULL,
  created_at TEXT NOT NULL,
  sent_at TEXT
);
CREATE TABLE IF NOT EXISTS history_entries (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT UNIQUE NOT NULL,
  undo_batch_id TEXT NOT NULL,
  actor_json TEXT NOT NULL,
  command_name TEXT NOT NULL,
  summary TEXT NOT NULL,
  forward_json TEXT NOT NULL,
  inverse_json TEXT NOT NULL,
  reverted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS scene_3d_state (
  id TEXT PRIMARY KEY,
  scene_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS transitions (
  id TEXT PRIMARY KEY,
  track_id TEXT NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
  from_clip_id TEXT NOT NULL REFERENCES clips(id) ON DELETE CASCADE,
  to_clip_id TEXT NOT NULL REFERENCES clips(id) ON DELETE CASCADE,
  kind_json TEXT NOT NULL,
  alignment_json TEXT NOT NULL,
  duration_frames INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
)SQL";

// Columns added after the first release; on a current database each fails as a duplicate.
constexpr Sql kMigrations[] = {
    "ALTER TABLE async_jobs ADD COLUMN external_request_id TEXT",
    "ALTER TABLE async_jobs ADD COLUMN status_url TEXT",
    // The order in which entries were undone, so that redo takes the batch undone last.
    "ALTER TABLE history_entries ADD COLUMN undone_order INTEGER",
    "CREATE INDEX IF NOT EXISTS history_entries_undone_order ON history_entries (undone_order)",
    // Jobs are never removed, and each carries its prompt and inputs: a project of many reads
    // tens of megabytes in a scan of them. The take-up of jobs left behind (at every opening
    // and every ten seconds after, under the engine lock) looks for the few unfinished ones,
    // and deleting a node (an undone add_node) sets its jobs' node_id to NULL: both find their
    // rows through these instead.
    "CREATE INDEX IF NOT EXISTS async_jobs_status ON async_jobs (status_json, created_at)",
    "CREATE INDEX IF NOT EXISTS async_jobs_node ON async_jobs (node_id)",
    // Levels, fades, sync and lock flags and the timeline's marks. Rows of older projects take
    // the defaults: 0 dB, no fades, sync lock on, unlocked, not soloed, no marks.
    "ALTER TABLE tracks ADD COLUMN sync_lock INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE tracks ADD COLUMN locked INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE tracks ADD COLUMN gain_db REAL NOT NULL DEFAULT 0.0",
    "ALTER TABLE tracks ADD COLUMN solo INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE clips ADD COLUMN gain_db REAL NOT NULL DEFAULT 0.0",
    "ALTER TABLE clips ADD COLUMN fade_in_frames INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE clips ADD COLUMN fade_out_frames INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE timelines ADD COLUMN mark_in INTEGER",
    "ALTER TABLE timelines ADD COLUMN mark_out INTEGER",
    // What a plug-in band shows; rows of older projects have none (the plug-in's defaults).
    "ALTER TABLE clips ADD COLUMN effect_json TEXT",
    // A clip switched off stays in the cut unseen and unheard; rows of older projects are on.
    "ALTER TABLE clips ADD COLUMN enabled INTEGER NOT NULL DEFAULT 1",
    // Pan and the channels a clip plays; rows of older projects sit in the centre and play
    // their files' channels.
    "ALTER TABLE tracks ADD COLUMN pan REAL NOT NULL DEFAULT 0.0",
    "ALTER TABLE clips ADD COLUMN pan REAL NOT NULL DEFAULT 0.0",
    "ALTER TABLE clips ADD COLUMN channels_json TEXT NOT NULL DEFAULT '\"auto\"'",
    "ALTER TABLE clips ADD COLUMN channel INTEGER NOT NULL DEFAULT 0",
    // A clip's transitions are found by either clip (a delete cascades through these).
    "CREATE INDEX IF NOT EXISTS transitions_from_clip ON transitions (from_clip_id)",
    "CREATE INDEX IF NOT EXISTS transitions_to_clip ON transitions (to_clip_id)",
    "CREATE INDEX IF NOT EXISTS transitions_track ON transitions (track_id)",
};

}  // namespace

Clock::time_point opening_deadline() { return Clock::now() + kBusyWait; }

CoreResult<void> configure_sqlite(Connection& conn, std::optional<Clock::time_point> deadline) {
  // The busy handler comes first: setting the journal mode reads the database, and meets the
  // checkpoint of another program closing the same project at that moment.
  if (auto r = conn.execute("PRAGMA busy_timeout = 5000"); !r) return r;
  // A project can arrive from someone else (a package): its schema is not trusted, so
  // functions with side effects can't run from its views or triggers.
  if (auto r = conn.execute("PRAGMA trusted_schema = OFF"); !r) return r;
  if (auto r = conn.execute("PRAGMA foreign_keys = ON"); !r) return r;
  return waiting_out_locks(conn, deadline.value_or(opening_deadline()),
                           [&] { return conn.execute("PRAGMA journal_mode = WAL"); });
}

CoreResult<void> init_schema(Connection& conn, std::optional<Clock::time_point> deadline) {
  const auto until = deadline.value_or(opening_deadline());
  if (auto r = waiting_out_locks(conn, until, [&] { return conn.exec_script(kSchema); }); !r) return r;
  // A migration that met a lock is tried again; any other failure means the column is there.
  for (const Sql& m : kMigrations) (void)waiting_out_locks(conn, until, [&] { return conn.execute(m); });
  return {};
}

}  // namespace ov_core::storage
