#pragma once
// Connection settings, the schema script and the add-column migrations of project.db.
#include "ov/core/error.hpp"
#include "ov/project/sqlite.hpp"

namespace ov_core::storage {

// journal_mode WAL, then foreign_keys ON, then busy_timeout 5000 ms; stops at the first failure.
CoreResult<void> configure_sqlite(Connection& conn);

// Creates the fifteen tables when missing (one batch), then runs the add-column migrations,
// each on its own, ignoring their failures (a current database already has the columns).
CoreResult<void> init_schema(Connection& conn);

}  // namespace ov_core::storage
