#pragma once
// The project package: a whole project folder in one ZIP archive (".ov.zip"), so that a
// project can be handed on as one file and opened elsewhere.
//
// Every entry is written the same way, whatever the disk says: folders as "name/" with Unix
// mode 040755 and no data, files Deflate-compressed at level 6 with mode 0100644, all with
// the modification time 1980-01-01 00:00:00, no extra fields, no encryption, no ZIP64.
// Left out at any depth: ".orvane.sock", ".orvane.jobs.lock" and every name ending in "-wal"
// or "-shm".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ov/core/error.hpp"

namespace ov_app::package {

// An input/output failure of packing or unpacking. `message` is the whole text shown to
// the user (after "Package error: "); it carries the underlying error's own text.
struct IoError {
  std::string message;
  // The store's error, when taking the database's copy failed.
  std::optional<ov_core::CoreError> cause;

  const std::string& display() const { return message; }
};

using PackageResult = std::expected<void, IoError>;

// Writes the package of `project_root` to `package_path`, replacing a file already there only
// once the new package is complete: it is written to a temporary file beside it first, so a
// failed export never leaves a half package under that name.
//
// project.db is packed from a copy taken with SQLite's online backup, which holds every
// change committed before the export began (including what is still only in the log) and
// can't be torn by another connection writing meanwhile. The walk follows no symbolic link
// that leads out of the project; sockets, FIFOs and devices are left out. A package path
// inside the project folder is refused (the package would pack itself), and so is a file of
// 4 GiB or more (entries are written without ZIP64).
PackageResult export_project_package(const std::filesystem::path& project_root,
                                     const std::filesystem::path& package_path);

// Unpack limits: a package holding more entries, or whose files add up to more bytes, is
// refused before anything is written, and an entry is never written past its declared size.
struct UnpackLimits {
  uint64_t max_entries = 100'000;
  uint64_t max_total_bytes = uint64_t{64} << 30;  // 64 GiB
};

// Unpacks the package into `destination`, which must be a new or empty folder (it is
// created with its missing parents). The whole package is checked before anything is
// written; refused are entries whose names are absolute, climb out with "..", hold NUL or
// are empty, symbolic link and device entries, encrypted entries, and packages beyond the
// limits. Files are created without following links. A failure part-way (a damaged entry, a
// CRC mismatch, a full disk) removes everything this unpack created.
PackageResult unpack_project_package(const std::filesystem::path& package_path,
                                     const std::filesystem::path& destination);

namespace detail {
PackageResult unpack_project_package_with(const std::filesystem::path& package_path,
                                          const std::filesystem::path& destination, const UnpackLimits& limits);
}  // namespace detail

}  // namespace ov_app::package
