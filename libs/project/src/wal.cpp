/*
 * Moves committed changes out of the write-ahead log so that a project's database can be copied as
 * a file, or copies the live database through SQLite's backup interface. The checkpoint path
 * retries until the log is folded into the database, and reports an error if another connection
 * keeps it busy. The snapshot path leaves the project open to writers and deletes the destination
 * on failure, so no partial copy remains.
 */
#include "ov/project/wal.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ov/project/sqlite.hpp"

namespace ov_core::storage {

namespace {

constexpr const char* kDbName = "project.db";

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;

// Opens without creating: a project whose database vanished must not gain an empty one.
CoreResult<DbHandle> open_existing(const std::filesystem::path& file, int extra_flags) {
  // The "./" keeps SQLite from giving a relative name a special meaning: ":memory:" becomes
  // "./:memory:", a file on disk.
  std::string name = file.is_absolute() ? file.string() : "./" + file.string();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_NOMUTEX | extra_flags, nullptr);
  // Owned before the result is checked, because a failed open usually still yields a handle, which
  // holds the message and must be closed.
  DbHandle db(raw);
  if (rc != SQLITE_OK) return std::unexpected(CoreError::sqlite(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
  return db;
}

bool db_exists(const std::filesystem::path& root) {
  struct stat st {};
  return ::stat((root / kDbName).c_str(), &st) == 0;
}

}  // namespace

namespace detail {

CoreResult<void> checkpoint_project_wal_with(const std::filesystem::path& project_root, const CheckpointRetry& retry) {
  // No database means no log to fold in, so this succeeds, whereas a snapshot reports not found.
  if (!db_exists(project_root)) return {};
  auto conn = Connection::open(project_root / kDbName);
  if (!conn) return std::unexpected(conn.error());
  if (sqlite3_busy_timeout(conn->handle(), static_cast<int>(retry.busy_timeout.count())) != SQLITE_OK)
    return std::unexpected(CoreError::sqlite(sqlite3_errmsg(conn->handle())));

  struct Outcome {
    int64_t busy, log_frames, checkpointed;
  };
  // Zero or negative counts still make one attempt. With 3 attempts there are at most 2 pauses,
  // since the last failure returns before sleeping.
  const int attempts = retry.attempts < 1 ? 1 : retry.attempts;
  for (int attempt = 1;; ++attempt) {
    auto row = conn->query_optional<Outcome>("PRAGMA wal_checkpoint(TRUNCATE)", {}, [](const Row& r) -> CoreResult<Outcome> {
      auto busy = r.i64(0), frames = r.i64(1), done = r.i64(2);
      if (!busy) return std::unexpected(busy.error());
      if (!frames) return std::unexpected(frames.error());
      if (!done) return std::unexpected(done.error());
      return Outcome{*busy, *frames, *done};
    });
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_rows_error());
    // Busy means the log still holds changes that are not in project.db: a copy of the file
    // made now would silently lack them.
    if ((*row)->busy == 0) return {};
    if (attempt >= attempts)
      return std::unexpected(CoreError::sqlite(fmt::format(
          "database is busy: the write-ahead log of {} could not be checkpointed after {} attempts because another "
          "connection is still using it",
          (project_root / kDbName).string(), attempts)));
    std::this_thread::sleep_for(retry.pause);
  }
}

}  // namespace detail

CoreResult<void> checkpoint_project_wal(const std::filesystem::path& project_root) {
  return detail::checkpoint_project_wal_with(project_root, detail::CheckpointRetry{});
}

CoreResult<void> snapshot_project_db(const std::filesystem::path& project_root, const std::filesystem::path& dest) {
  if (!db_exists(project_root))
    return std::unexpected(CoreError::not_found(fmt::format("No Orvane project found at {}", project_root.string())));
  auto src = open_existing(project_root / kDbName, SQLITE_OPEN_READWRITE);
  if (!src) return std::unexpected(src.error());
  sqlite3_busy_timeout(src->get(), 5000);

  // Also deletes a file that stood at the destination before the call. Removal errors are dropped
  // so that the caller gets the original one.
  auto remove_dest = [&] {
    std::error_code ec;
    std::filesystem::remove(dest, ec);
    std::filesystem::remove(dest.string() + "-journal", ec);
  };
  CoreResult<void> result;
  {
    // The inner block closes this connection before the cleanup below deletes its files.
    auto dst = open_existing(dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!dst) {
      remove_dest();
      return std::unexpected(dst.error());
    }
    sqlite3_backup* backup = sqlite3_backup_init(dst->get(), "main", src->get(), "main");
    if (backup == nullptr) {
      result = std::unexpected(CoreError::sqlite(sqlite3_errmsg(dst->get())));
    } else {
      // All pages in one step: the whole copy is made inside one read transaction of the
      // source, so it is one state of the database however many writers go on meanwhile.
      int rc = SQLITE_OK;
      // Up to 50 tries with 100 ms after each busy one, so about 5 seconds of pauses besides any
      // waiting inside a step.
      for (int tries = 0; tries < 50; ++tries) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // Needed after a failed step too, to release the backup. It returns OK when the steps only
      // met a busy database, so the step's own result is checked first.
      int finish = sqlite3_backup_finish(backup);
      if (rc != SQLITE_DONE) {
        result = std::unexpected(CoreError::sqlite(sqlite3_errstr(rc)));
      } else if (finish != SQLITE_OK) {
        result = std::unexpected(CoreError::sqlite(sqlite3_errmsg(dst->get())));
      }
    }
  }
  if (!result) remove_dest();
  return result;
}

}  // namespace ov_core::storage
