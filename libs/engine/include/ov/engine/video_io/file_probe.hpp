#pragma once
// A media file's size, rate, length and sound read in the program (libavformat; still images
// from their header), as probe_media reports them, with no child process. What was read is
// remembered per file for as long as the file stays the same (its size and modification time),
// so an edit that needs a file's length finds it at once after the first time.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stop_token>

#include "ov/engine/error.hpp"
#include "ov/engine/video_io/media_tools.hpp"

namespace ov_engine::video_io {

// Reads no further once `stop` is requested or `time_limit` has passed (EngineError::Media; a
// time-out is told apart by is_probe_time_out). Only regular files are read: a named pipe
// would hold the reading thread until a writer came.
EngineResult<MediaProbe> probe_file(const std::filesystem::path& path, std::stop_token stop = {},
                                    std::chrono::milliseconds time_limit = kProbeTimeLimit);

// Probes that read a file so far, in this process (not those answered from memory).
std::size_t file_probes_read();

}  // namespace ov_engine::video_io
