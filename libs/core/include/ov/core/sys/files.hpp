#pragma once
// Whole-file reading, crash-safe replacement, and getting a file's bytes onto the disk before
// a record points at it.
//
// A file that a project record names is synced (its data, then the folder that holds its
// name) before the record commits, and never while the engine lock is held: the commit's own
// sync would otherwise write the file out under the lock, and on file systems that may write
// metadata before data a power cut could leave a record naming an empty file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

namespace ov_core::sys {

// Reads the whole file.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that a reader (or a crash) sees either the
// old or the new content, never a mix: a temporary file in the same folder is
// written, flushed to disk and renamed over `path`. The new file gets `mode`
// minus the umask (0600 for files holding secrets). The temporary is an OwnedTemp
// (owned_temp.hpp), so one left by a crash is removed by a sweep of its folder.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   unsigned mode = 0666);

// Writes the data of the file at `path` to the disk (fdatasync).
std::expected<void, std::error_code> sync_file(const std::filesystem::path& path);

// Writes the folder's entries to the disk (fsync), so that a file created or renamed in it
// keeps its name after a power cut.
std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir);

// `sync_file` of `path`, then `sync_dir` of the folder that holds it.
std::expected<void, std::error_code> sync_file_and_dir(const std::filesystem::path& path);

struct SyncedCopyOptions {
    // Checked between pieces; a stop ends the copy with std::errc::operation_canceled.
    std::stop_token stop;
    // Called with the bytes copied so far and the size given (at least the bytes copied):
    // once with 0 before the first piece, then after each piece.
    std::function<void(uint64_t done, uint64_t total)> progress;
};

// Copies the whole of the open file `in`, from its start, into the open empty file `out`
// (which is at `out_path`), `total` being the size expected. Each piece is sent to the disk
// while the next one is copied and waited for after it, so that the page cache never holds
// more than two pieces of unwritten copy and the progress follows the disk, not the memory;
// the file's data is synced at the end. The kernel copies within itself where it can. An error
// leaves `out` as far as it got: removing it is the caller's.
std::expected<void, std::error_code> copy_synced(int in, int out, const std::filesystem::path& out_path, uint64_t total,
                                                 const SyncedCopyOptions& options = {});

// Called after each sync these helpers make (and after the copy's final one), on the syncing
// thread, with the path synced. Empty by default; tests set it to see when and where files reach
// the disk. Not for production callers.
void set_sync_observer(std::function<void(const std::filesystem::path&)> observer);

}  // namespace ov_core::sys
