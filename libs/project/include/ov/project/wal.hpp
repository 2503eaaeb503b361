#pragma once
// Folding project.db's write-ahead log into the database file, and taking a consistent copy of
// the database while other connections (an agent's program, the hub) may go on writing.
#include <chrono>
#include <filesystem>

#include "ov/core/error.hpp"

namespace ov_core::storage {

// Moves everything in project.db-wal into project.db and truncates the log, on a connection
// of its own with a busy timeout of 5000 ms. A folder without project.db has nothing to do.
//
// A checkpoint that another connection keeps from finishing (a reader inside a transaction,
// a writer holding the log) is tried again a few times; if it still can't finish it fails
// with a Sqlite error saying so, rather than reporting success with changes left in the log.
CoreResult<void> checkpoint_project_wal(const std::filesystem::path& project_root);

// Writes a copy of project.db in `project_root` to the new file `dest` with SQLite's online
// backup: the copy is one consistent state of the database holding every change committed
// before it began, whatever is still in the log, and a concurrent writer can't tear it.
// NotFound when the folder holds no project.db (nothing is created there); Sqlite for a
// failure of the database or of writing `dest`, which is then removed.
CoreResult<void> snapshot_project_db(const std::filesystem::path& project_root, const std::filesystem::path& dest);

namespace detail {

struct CheckpointRetry {
  int attempts = 4;
  std::chrono::milliseconds busy_timeout{5000};
  std::chrono::milliseconds pause{250};
};
// The checkpoint with its retries spelled out, so that tests need not wait for the defaults.
CoreResult<void> checkpoint_project_wal_with(const std::filesystem::path& project_root, const CheckpointRetry& retry);

}  // namespace detail

}  // namespace ov_core::storage
