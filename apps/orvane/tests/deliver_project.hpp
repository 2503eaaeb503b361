/*
 * Builds a small project on disk in a temporary folder for tests to deliver, and reads media files
 * back through ffmpeg and ffprobe so that results can be compared. The DeliverProject constructor
 * creates the project, keeps its timeline and tracks, generates the source files, then imports and
 * places them by commands sent through a hub. export_here opens a fresh hub on the same folder, so
 * the project on disk is what links setup and delivery. Setup failures throw, as nothing after
 * them could work, while the file readers report through gtest expectations and go on.
 */
#pragma once
// A short project to deliver: two shots from generated 25 fps files on a 24 fps timeline (one graded), a dissolve
// between them, a title and a music bed; and the file readers the delivery tests compare with.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ov/core/json.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/project/commands.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"

namespace orvane_test {

namespace fs = std::filesystem;
namespace model = ov_core::model;
namespace cmd = ov_core::commands::cmd;
using ov_mcp::hub::MultiAgentHub;
using ov_core::json::Value;

inline ov_core::sys::ProcessResult run_program(const std::string& program, std::vector<std::string> args) {
  ov_core::sys::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  auto r = ov_core::sys::run(spec);
  // The error is streamed only when the check fails, so r.error() is not touched after a run that
  // succeeded.
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : ov_core::sys::ProcessResult{};
}

// One MD5 a decoded frame (or a block of sound), in order: what two files are compared by.
inline std::vector<std::string> frame_md5s(const fs::path& file, const std::string& stream = "v:0") {
  auto r = run_program("ffmpeg", {"-hide_banner", "-v", "error", "-i", file.string(), "-map", "0:" + stream, "-f",
                                  "framemd5", "-"});
  EXPECT_TRUE(r.success()) << r.stderr_bytes;
  std::vector<std::string> out;
  std::istringstream lines(r.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    // Lines starting with # are the header that framemd5 writes before the frames.
    if (line.empty() || line[0] == '#') continue;
    // Only the hash after the last comma is kept. The timestamps and sizes before it are dropped,
    // so files with different time bases still compare equal when their decoded frames match.
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

// The whole decoded sound's MD5.
inline std::string sound_md5(const fs::path& file) {
  auto r = run_program("ffmpeg", {"-hide_banner", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-f", "md5", "-"});
  EXPECT_TRUE(r.success()) << r.stderr_bytes;
  return r.stdout_bytes;
}

// Every picture of a file as 8-bit grey at its size, for comparing lossy encodes.
inline std::vector<std::string> grey_frames(const fs::path& file, uint32_t width, uint32_t height) {
  auto r = run_program("ffmpeg", {"-hide_banner", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-f", "rawvideo",
                                  "-pix_fmt", "gray", "-"});
  EXPECT_TRUE(r.success()) << r.stderr_bytes;
  std::vector<std::string> out;
  // Grey takes one byte a pixel, so a 320x180 picture is 57600 bytes. Nothing scales the video
  // here, so width and height must be the file's own or the cuts fall in the wrong places. Bytes
  // short of a whole picture at the end are dropped.
  const size_t size = size_t{width} * height;
  for (size_t at = 0; at + size <= r.stdout_bytes.size(); at += size) out.push_back(r.stdout_bytes.substr(at, size));
  return out;
}

// The mean absolute difference of two pictures, from 0 for equal ones to 255. Pictures of
// different sizes, or empty ones, count as the furthest apart, so a missing picture cannot pass as
// a close match.
inline double mean_difference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 255.0;
  double sum = 0.0;
  // Through uint8_t first, because a plain char may be signed and would turn a byte of 200 into
  // -56. Bytes 10, 20 against 13, 15 add 3 and 5, a mean of 4.
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
  return sum / double(a.size());
}

inline std::map<std::string, std::string> video_stream(const fs::path& file) {
  // -count_packets makes ffprobe read the stream through and count its packets, rather than rely
  // on what the container states. Values stay text, so a frame rate reads like 24/1.
  auto r = run_program("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                                   "stream=codec_name,width,height,r_frame_rate,nb_read_packets", "-of",
                                   "default=noprint_wrappers=1", file.string()});
  std::map<std::string, std::string> out;
  std::istringstream lines(r.stdout_bytes);
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

struct DeliverProject {
  ov_testing::TempDir dir;
  fs::path root;
  model::Timeline timeline;
  std::vector<model::Track> tracks;

  // `seconds` of cut: two shots meeting halfway with a 10-frame dissolve, the first graded, a
  // title over the start and a bed under all of it.
  explicit DeliverProject(int seconds = 2, int width = 320, int height = 180) {
    root = dir.path() / "proj";
    auto made = ov_core::ProjectEngine::init(root, "Farm Film", std::nullopt);
    if (!made) throw std::runtime_error(made.error().display());
    auto hub = open();
    // Relies on a new project already having a timeline. The tracks read next are the ones track()
    // searches.
    timeline = hub.engine().lock()->store().list_timelines()->front();
    tracks = *hub.engine().lock()->store().list_tracks_for_timeline(timeline.id);
    const int frames = seconds * 24;  // the project's timeline runs at 24 fps, the files at 25
    // With the default 2 seconds, frames is 48 and the shots meet at 24. Whole seconds at 24 fps
    // always give an even count, so both halves are equal.
    const int half = frames / 2;
    // Makes a test file two seconds longer than the whole cut, so the shot has material beyond its
    // edges for the dissolve, and returns the id its import was given.
    auto shot = [&](const std::string& name, const std::string& source) {
      const fs::path file = dir.path() / name;
      auto r = run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      fmt::format("{}=size={}x{}:rate=25:duration={}", source, width, height,
                                                  seconds + 2),
                                      "-c:v", "libx264", "-g", "12", "-pix_fmt", "yuv420p", file.string()});
      if (!r.success()) throw std::runtime_error(r.stderr_bytes);
      return run(hub, cmd::ImportMedia{file.string(), model::MediaKind::Video, std::nullopt});
    };
    const std::string a = shot("a.mp4", "testsrc2");
    const std::string b = shot("b.mp4", "smptehdbars");
    const std::string clip_a = run(hub, cmd::AddClip{track(model::TrackKind::Video).id, "a",
                                                     model::clip_source::Media{ov_core::ids::MediaId(a)}, 0, half, 12, 1.0});
    const std::string clip_b =
        run(hub, cmd::AddClip{track(model::TrackKind::Video).id, "b", model::clip_source::Media{ov_core::ids::MediaId(b)},
                              half, frames - half, 12, 1.0});
    run(hub, cmd::SetClipGrade{ov_core::ids::ClipId(clip_a),
                               ov_core::json::Value{{"exposure", 0.4}, {"saturation", 1.3}}});
    // Needs the ids of both clips, so it must come after they are placed.
    run(hub, cmd::AddTransition{ov_core::ids::ClipId(clip_a), ov_core::ids::ClipId(clip_b), std::nullopt, 10,
                                model::TransitionAlignment::Center});
    // At the default length the title's 30 frames run past the meeting point at 24, so it also
    // lies over the dissolve.
    run(hub, cmd::AddClip{track(model::TrackKind::Titles).id, "t", model::clip_source::Title{"FARM"}, 0, 30, 0, 1.0});
    // The bed is a Title source with the text sfx:bed on the music track; no media file is
    // imported for it.
    run(hub, cmd::AddClip{track(model::TrackKind::Music).id, "bed", model::clip_source::Title{"sfx:bed"}, 0, frames, 0,
                          1.0});
  }

  MultiAgentHub open() const {
    auto hub = MultiAgentHub::open(root, dir.path() / "official_recipes");
    if (!hub) throw std::runtime_error(hub.error().display());
    return std::move(*hub);
  }

  // The first track of the kind, as a reference into tracks, so it holds only while that vector is
  // left unchanged.
  const model::Track& track(model::TrackKind kind) const {
    for (const auto& t : tracks)
      if (t.kind == kind) return t;
    throw std::runtime_error("no track of that kind");
  }

  static std::string run(MultiAgentHub& hub, ov_core::commands::Command c) {
    auto r = hub.execute_agent_command("setup", std::move(c));
    if (!r) throw std::runtime_error(r.error().display());
    // Commands whose answer has no id give an empty string, which the callers that only want the
    // effect ignore.
    return r->data.contains("id") ? r->data["id"].get<std::string>() : std::string();
  }

  // The delivery as the hub makes it on this machine.
  fs::path export_here(ov_delivery::Preset preset, uint32_t width, const fs::path& out) const {
    auto hub = open();
    auto r = hub.export_cut({.timeline_id = std::nullopt,
                             .range = ov_delivery::Range::WholeCut,
                             .max_frames = UINT64_MAX,
                             .width = width,
                             .height = std::nullopt,
                             .preset = preset,
                             .loudness = ov_delivery::Loudness::Off,
                             .destination = out});
    if (!r) throw std::runtime_error(r.error());
    return out;
  }
};

}  // namespace orvane_test
