#pragma once
// What the frame sources and readers compare to tell a file changed on disk since they read it.
#include <filesystem>

namespace ov_engine::video_io::detail {

// The file's modification time; the earliest time there is when it cannot be read.
std::filesystem::file_time_type mtime_of(const std::filesystem::path& path);

}  // namespace ov_engine::video_io::detail
