#pragma once
// Whole-file reading and crash-safe replacement.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ov_core::sys {

// Reads the whole file.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that a reader (or a crash) sees either the
// old or the new content, never a mix: a temporary file in the same folder is
// written, flushed to disk and renamed over `path`. The new file gets `mode`
// minus the umask (0600 for files holding secrets).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   unsigned mode = 0666);

}  // namespace ov_core::sys
