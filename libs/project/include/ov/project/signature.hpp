#pragma once
// A cheap fingerprint of project.db and its write-ahead log, for noticing writes made by
// another process without watching files.
#include <cstdint>
#include <filesystem>

namespace ov_core::storage {

// Mixes the size and the modification time (nanoseconds since 1970) of project.db, then of
// project.db-wal, into h = h * 31 + x with wrapping 64-bit arithmetic. A file that cannot be
// examined is left out; never fails.
uint64_t db_file_signature(const std::filesystem::path& project_root);

}  // namespace ov_core::storage
