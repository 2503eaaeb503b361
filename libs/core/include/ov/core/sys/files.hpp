#pragma once
// Whole-file reading and crash-safe replacement, and a scratch folder for tests.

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

// A fresh, empty folder under the system temp folder, removed with everything
// in it when the object goes away. For tests; throws std::system_error when
// the folder cannot be made.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

}  // namespace ov_core::sys
