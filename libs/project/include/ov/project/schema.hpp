#pragma once
// Connection settings, the schema script and the add-column migrations of project.db.
#include <chrono>
#include <optional>

#include "ov/core/error.hpp"
#include "ov/project/sqlite.hpp"

namespace ov_core::storage {

// How long a connection waits for another's lock: its busy timeout, and the bound of the
// opening's retries of what SQLite returns busy without waiting.
inline constexpr std::chrono::milliseconds kBusyWait{5000};

// When an opening that starts now stops waiting for other programs' locks.
std::chrono::steady_clock::time_point opening_deadline();

// busy_timeout 5000 ms first (before any statement that can meet a lock), then trusted_schema
// OFF, foreign_keys ON and journal_mode WAL; stops at the first failure. A statement that
// another connection's lock made fail without the busy handler is tried again until
// `deadline` (by default the opening deadline from now).
CoreResult<void> configure_sqlite(Connection& conn,
                                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Creates the sixteen tables when missing (one batch), then runs the add-column migrations,
// each on its own, ignoring their failures (a current database already has the columns).
// Locks met are waited out as configure_sqlite does.
CoreResult<void> init_schema(Connection& conn,
                             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace ov_core::storage
