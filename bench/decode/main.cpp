// Decoding speed of the run decoder: a 10-second 1920x1080 H.264 clip (made here by ffmpeg's
// test source) decoded to fitted RGBA8 frames at a few target sizes. Prints frames per second.
//
//   ov_bench_decode [clip.mp4]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/video_io/media_tools.hpp"

namespace vio = ov_engine::video_io;

int main(int argc, char** argv) {
  ov_core::sys::ignore_sigpipe();
  ov_core::sys::TempDir dir;
  std::filesystem::path clip;
  if (argc > 1) {
    clip = argv[1];
  } else {
    clip = dir / "clip_1080p.mp4";
    ov_core::sys::ProcessSpec spec;
    spec.program = vio::find_bin("ffmpeg");
    spec.args = {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24:duration=10",
                 "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", clip.string()};
    auto made = ov_core::sys::run(spec);
    if (!made || !made->success()) {
      std::fprintf(stderr, "cannot make the clip: %s\n", made ? made->stderr_bytes.c_str() : made.error().c_str());
      return 1;
    }
  }

  auto probe = vio::probe_media(clip);
  if (!probe) {
    std::fprintf(stderr, "%s\n", probe.error().display().c_str());
    return 1;
  }
  fmt::print("clip: {}x{}, {} fps, {:.2f} s, {} frames\n", probe->width, probe->height, probe->fps,
             probe->duration_secs, probe->frame_count);

  struct Target {
    std::uint32_t width, height;
  };
  for (Target t : {Target{1920, 1080}, Target{960, 540}, Target{320, 180}}) {
    auto start = std::chrono::steady_clock::now();
    auto frames = vio::decode_video_frames_fit_rgba8(clip, t.width, t.height, 24,
                                                     static_cast<std::uint64_t>(probe->frame_count));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!frames) {
      std::fprintf(stderr, "%s\n", frames.error().display().c_str());
      return 1;
    }
    fmt::print("decode to {}x{} RGBA8: {} frames in {:.2f} s = {:.1f} frames/s\n", t.width, t.height, frames->size(),
               secs, static_cast<double>(frames->size()) / secs);
  }
  return 0;
}
