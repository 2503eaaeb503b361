#pragma once
// Media made at test time by ffmpeg's own test sources, once per test program, and a cut of one
// such file as an export reads it: shared by the media engine's tests and the delivery's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/cut_pictures.hpp"
#include "ov/engine/video_io/colour.hpp"
#include "ov/engine/video_io/frame_source.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/scoped_env.hpp"

namespace ov_engine::testing {

inline void run_ffmpeg(std::vector<std::string> args) {
  ov_core::sys::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-y", "-v", "error"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto result = ov_core::sys::run(spec);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->success()) << result->stderr_bytes;
}

// Each file is made on first use only: CTest runs every test in its own process.
class Fixtures {
 public:
  const std::filesystem::path& dir() const { return dir_.path(); }

  // 320x240, 24 fps, 2 s, testsrc with a sine tone.
  std::filesystem::path clip() const {
    return make("clip.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=24:duration=2", "-f", "lavfi", "-i",
                             "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                             "yuv420p", "-c:a", "aac", "-shortest"});
  }
  // 160x120, 10 fps, 1 s, solid blue, no sound.
  std::filesystem::path blue() const {
    return make("blue.mp4", {"-f", "lavfi", "-i", "color=c=blue:size=160x120:rate=10:duration=1", "-c:v", "libx264",
                             "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  }
  // 80x60 solid red stills.
  std::filesystem::path png() const { return still("still.png"); }
  std::filesystem::path jpeg() const { return still("still.jpg"); }
  std::filesystem::path webp() const { return still("still.webp"); }
  // 80x60 red at half opacity.
  std::filesystem::path alpha() const {
    return make("alpha.png", {"-f", "lavfi", "-i", "color=c=red@0.5:size=80x60,format=rgba", "-frames:v", "1"});
  }
  // 1 s sine, WAV.
  std::filesystem::path tone() const { return make("tone.wav", {"-f", "lavfi", "-i", "sine=frequency=220:duration=1"}); }
  // A text file: not media.
  std::filesystem::path text() const {
    auto path = dir() / "notes.txt";
    if (!std::filesystem::exists(path)) {
      EXPECT_TRUE(ov_core::sys::write_file_atomic(path, "just some words, not a picture\n").has_value());
    }
    return path;
  }

 private:
  std::filesystem::path still(const char* name) const {
    return make(name, {"-f", "lavfi", "-i", "color=c=red:size=80x60", "-frames:v", "1"});
  }
  std::filesystem::path make(const char* name, std::vector<std::string> args) const {
    auto path = dir() / name;
    if (!std::filesystem::exists(path)) {
      args.push_back(path.string());
      run_ffmpeg(std::move(args));
    }
    return path;
  }

  ov_testing::TempDir dir_;
};

inline const Fixtures& fixtures() {
  static const Fixtures f;
  return f;
}

// The ffmpeg program's own frames of a video, which the in-program decoder's are held to: `count`
// frames from the start, or from `seek_secs` by the program's own seek, scaled to width x height
// as the in-program decoder scales (in the file's working layout, with libswscale's flags) and
// turned into RGBA by the file's own colour.
inline std::vector<video_io::Rgba8Frame> program_frames(const std::filesystem::path& path, std::uint32_t width,
                                                       std::uint32_t height, std::uint64_t count,
                                                       std::optional<double> seek_secs = std::nullopt) {
  namespace vio = video_io;
  auto info = vio::read_picture_info(path);
  const auto working = info ? vio::detail::working_layout(info->pixel_format) : std::nullopt;
  std::vector<std::string> args = {"-v", "error"};
  if (seek_secs) args.insert(args.end(), {"-ss", fmt::format("{:.4f}", *seek_secs)});
  for (std::string& a : vio::detail::decode_input_args(path)) args.push_back(std::move(a));
  args.insert(args.end(), {"-frames:v", fmt::format("{}", count), "-vf",
                           fmt::format("scale={}:{}:flags={}", width, height, vio::detail::kScaleFlags), "-f",
                           "rawvideo", "-pix_fmt", std::string(working ? working->name : "rgba"), "pipe:1"});
  const std::size_t frame_len = working ? working->bytes(width, height) : std::size_t{width} * height * 4;
  std::vector<vio::Rgba8Frame> frames;
  auto given = vio::detail::stream_raw_frames(std::move(args), frame_len, count, [&](vio::Rgba8Frame& frame) {
    if (!working) {
      frames.push_back(frame);
    } else {
      frames.emplace_back();
      vio::planar_to_rgba(frame, *working, width, height, info->colour, frames.back());
    }
    return vio::FrameFlow::Continue;
  });
  EXPECT_TRUE(given.has_value()) << path;
  return frames;
}

using ov_testing::ScopedEnv;

struct Rgba {
  int r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
  friend void PrintTo(const Rgba& p, std::ostream* os) {
    *os << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
  }
};

inline Rgba pixel_at(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

MATCHER_P4(IsNear, r, g, b, a, "is within 6 of the colour, with the exact alpha") {
  constexpr int kTol = 6;  // video and JPEG colours pass through YUV and back
  return std::abs(arg.r - r) <= kTol && std::abs(arg.g - g) <= kTol && std::abs(arg.b - b) <= kTol && arg.a == a;
}

// A video file made by ffmpeg with FFV1 (lossless), so that its code values are known exactly,
// tagged as asked.
inline std::filesystem::path tagged_file(const std::filesystem::path& dir, const std::string& name,
                                         const std::string& source, const std::string& pixel_format,
                                         const std::string& matrix, const std::string& range) {
  const std::filesystem::path file = dir / name;
  ov_engine::testing::run_ffmpeg({"-f", "lavfi", "-i", source, "-vf", "format=" + pixel_format, "-c:v", "ffv1",
                                  "-colorspace", matrix, "-color_range", range, "-color_primaries",
                                  matrix == "bt709" ? "bt709" : matrix == "bt2020nc" ? "bt2020" : "smpte170m",
                                  "-color_trc", matrix == "bt709" ? "bt709" : matrix == "bt2020nc" ? "bt2020-10" : "smpte170m",
                                  file.string()});
  return file;
}

// One video clip of `frames` frames on a video track, as an export reads it.
struct OneClipCut {
  ov_core::model::Track track;
  std::vector<ov_core::model::Clip> clips;
  ov_engine::compose::CutRecords records;

  OneClipCut(const std::filesystem::path& file, std::int64_t frames, std::vector<ov_core::model::Clip> over = {},
             std::optional<ov_core::json::Value> grade = std::nullopt) {
    track.id = ov_core::ids::TrackId::new_id();
    track.kind = ov_core::model::TrackKind::Video;
    ov_core::model::Clip clip;
    clip.id = ov_core::ids::ClipId::new_id();
    clip.track_id = track.id;
    const auto media = ov_core::ids::MediaId::new_id();
    clip.source = ov_core::model::clip_source::Media{media};
    clip.duration_frames = frames;
    clip.grade_json = std::move(grade);
    clips.push_back(clip);
    for (ov_core::model::Clip& c : over) {
      c.track_id = track.id;
      clips.push_back(c);
    }
    records.root = file.parent_path();
    records.tracks = std::span(&track, 1);
    records.clips = clips;
    records.media_paths.emplace(media.str(), file.filename().string());
    records.media_kinds.emplace(media.str(), ov_core::model::MediaKind::Video);
    records.fps = ov_core::model::FrameRate(24);
  }

  std::vector<std::vector<std::uint8_t>> deliver(const video_io::PlanarLayout& layout, std::uint32_t w, std::uint32_t h,
                                                 std::uint64_t frames) const {
    ov_engine::compose::PictureJob job;
    job.frame_count = frames;
    job.width = w;
    job.height = h;
    job.planar = layout;
    job.colour = ov_engine::compose::delivery_colour(records);
    std::vector<std::vector<std::uint8_t>> out;
    auto done = ov_engine::compose::compose_cut(
        records, job,
        [&](std::uint64_t, std::span<const std::uint8_t> f) -> ov_engine::EngineResult<void> {
          out.emplace_back(f.begin(), f.end());
          return {};
        },
        {});
    EXPECT_TRUE(done.has_value()) << done.error().display();
    return out;
  }
};

}  // namespace ov_engine::testing
