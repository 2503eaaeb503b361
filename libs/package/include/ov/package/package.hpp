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
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "ov/core/error.hpp"

namespace ov_app::package {

// An input/output failure of packing or unpacking. `message` is the whole text shown to
// the user (after "Package error: "); it carries the underlying error's own text.
struct IoError {
  std::string message;
  // The store's error, when taking the database's copy failed.
  std::optional<ov_core::CoreError> cause;
  // Stopped on request (PackageWatch::stop), not failed.
  bool cancelled = false;

  const std::string& display() const { return message; }
};

using PackageResult = std::expected<void, IoError>;

// Lets the caller follow a long export or unpack from another thread, and stop it.
struct PackageWatch {
  // Once a stop is requested the operation gives up within one buffer of data, takes away what
  // it wrote (the unfinished package, or the files and folders the unpack made) and returns an
  // IoError with `cancelled` set.
  std::stop_token stop;
  // Bytes of file data packed or unpacked so far, and the whole (the files' sizes), after each
  // buffer; called on the operation's own thread.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

// Writes the package of `project_root` to `package_path`, replacing a file already there only
// once the new package is complete: it is written in a hidden folder beside it first
// (temporaries.hpp), so a failed or killed export never leaves a half package under that name.
//
// project.db is packed from a copy taken with SQLite's online backup, which holds every
// change committed before the export began (including what is still only in the log) and
// can't be torn by another connection writing meanwhile. The walk follows no symbolic link
// that leads out of the project; sockets, FIFOs and devices are left out. A package path
// inside the project folder is refused (the package would pack itself), and so is a file of
// 4 GiB or more (entries are written without ZIP64).
PackageResult export_project_package(const std::filesystem::path& project_root,
                                     const std::filesystem::path& package_path, const PackageWatch& watch = {});

// What an unpack keeps free on the destination's file system: a package whose files would
// leave less than this is refused, so an unpack never fills the disk that the project's
// database, its log and the rest of the system write to.
inline constexpr uint64_t kFreeSpaceMargin = uint64_t{128} << 20;  // 128 MiB

// A project's media is compressed already and its database packs a few times smaller, so a
// package whose files add up to more than kMaxExpansion times the package's own size is a
// ZIP bomb. Below kExpansionCheckedPast bytes unpacked any ratio is let through: a new
// project's nearly empty database packs far smaller than that, and so small a package can
// do no harm.
inline constexpr uint64_t kMaxExpansion = 100;
inline constexpr uint64_t kExpansionCheckedPast = uint64_t{256} << 20;  // 256 MiB

// What the file system holding a folder can still take from an unprivileged writer: bytes,
// the block size that every file's data is rounded up to, and free inodes (one for each file
// and folder; UINT64_MAX where the file system sets no such limit).
struct FreeSpace {
  uint64_t bytes = 0;
  uint64_t block_size = 1;
  uint64_t inodes = UINT64_MAX;
};

// Asked about the destination's nearest existing folder; the errno of a failed query.
using FreeSpaceQuery = std::function<std::expected<FreeSpace, int>(const std::filesystem::path& folder)>;

// What statvfs gives for `folder` (an existing folder).
std::expected<FreeSpace, int> statvfs_free_space(const std::filesystem::path& folder);

// Unpack limits, all checked against the sizes the package declares before anything is
// written: more entries than max_entries; files adding up to more than max_total_bytes, or
// to more than max_expansion times the package's size once past expansion_checked_past; or
// taking more than the destination's free space less free_space_margin, counting each file
// as whole blocks and each folder as one block, or more inodes than it has free. While writing, an entry
// is never written past its declared size, so a package whose headers lie is stopped too.
struct UnpackLimits {
  uint64_t max_entries = 100'000;
  uint64_t max_total_bytes = uint64_t{64} << 30;  // 64 GiB
  uint64_t max_expansion = kMaxExpansion;
  uint64_t expansion_checked_past = kExpansionCheckedPast;
  uint64_t free_space_margin = kFreeSpaceMargin;
  // Asked about the destination's nearest existing folder; empty: statvfs_free_space.
  FreeSpaceQuery free_space;
};

// Unpacks the package into `destination`, which must be a new or empty folder (it is
// created with its missing parents). The whole package is checked before anything is
// written; refused are entries whose names are absolute, climb out with "..", hold NUL or
// are empty, symbolic link and device entries, encrypted entries, and packages beyond the
// limits (see UnpackLimits: entries, total size, expansion, free space). Files are created
// without following links. The files are written into a hidden folder beside the destination
// (temporaries.hpp) that takes the destination's name only once all of it is on the disk, so a
// crash never leaves a half project under that name. A failure part-way (a damaged entry, a CRC
// mismatch, a full disk, more data than declared) removes everything this unpack created.
PackageResult unpack_project_package(const std::filesystem::path& package_path,
                                     const std::filesystem::path& destination, const PackageWatch& watch = {});

namespace detail {
PackageResult unpack_project_package_with(const std::filesystem::path& package_path,
                                          const std::filesystem::path& destination, const UnpackLimits& limits,
                                          const PackageWatch& watch = {});
}  // namespace detail

}  // namespace ov_app::package
