#pragma once
// A generated H.264 test clip (ffmpeg's moving test pattern), for the benchmarks that decode.
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "ov/core/sys/process.hpp"
#include "ov/engine/video_io/media_tools.hpp"

namespace ov_bench {

// Writes a 24 fps clip of `width` x `height` lasting `seconds` to `path`, with a key frame
// every `keyframe_interval` frames (0: the encoder's default, 250). Returns an empty string, or
// what went wrong.
inline std::string make_test_clip(const std::filesystem::path& path, int seconds, int width = 1920,
                                  int height = 1080, int keyframe_interval = 0) {
  ov_core::sys::ProcessSpec spec;
  spec.program = ov_engine::video_io::find_bin("ffmpeg");
  spec.args = {"-y", "-v", "error", "-f", "lavfi", "-i",
               fmt::format("testsrc2=size={}x{}:rate=24:duration={}", width, height, seconds), "-c:v", "libx264",
               "-preset", "veryfast", "-pix_fmt", "yuv420p"};
  if (keyframe_interval > 0) {
    spec.args.push_back("-g");
    spec.args.push_back(fmt::format("{}", keyframe_interval));
  }
  spec.args.push_back(path.string());
  auto made = ov_core::sys::run(spec);
  if (!made) return made.error();
  if (!made->success()) return made->stderr_bytes.empty() ? std::string("ffmpeg failed") : made->stderr_bytes;
  return {};
}

}  // namespace ov_bench
