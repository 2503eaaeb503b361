// The J/K/L shuttle through the viewer's own look-ahead and frame cache, as the desktop drives
// them: a 1920x1080 H.264 clip with a key frame every 2 s on a 24 fps timeline, the playhead moved
// by the wall clock at the shuttle's rate, and each drawn frame of a 60 Hz display asking the
// cache for what the viewer would show (the plan handed over first, as the viewer does). Each
// run starts paused on its first frame, with that picture on screen, as after a click on the
// ruler. For each run it prints the distinct exact pictures shown a second and the longest time one
// picture stayed up (the wait from the key to the first new picture included), beside the goals: J (1x backwards) at least 20 a second, L at 8x at least
// 8 a second, and no picture held over 84 ms while shuttling; 1x forwards for comparison.
//
//   ov_bench_shuttle [--seconds N] [--holds]
//
// --holds also prints every hold over 84 ms: when it ended, on which frame, and the frame
// that followed it, to tell where in the file's groups of pictures a shuttle waits.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ov/app/viewer/picture.hpp"
#include "ov/engine/video_io/frame_cache.hpp"
#include "ov/testing/temp_dir.hpp"
#include "../common/test_clip.hpp"

namespace vio = ov_engine::video_io;
namespace model = ov_core::model;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClipSeconds = 20;
constexpr int64_t kFrames = kClipSeconds * 24;

struct Run {
  const char* name;
  double rate;
  int64_t start;
  double goal_per_sec;
};

struct Result {
  double per_sec = 0;
  double longest_ms = 0;
  double first_ms = 0;  // from the key to the first new picture
  int shown = 0;
};

Result shuttle(const std::filesystem::path& root, const std::filesystem::path& file, const Run& run, double seconds,
               bool holds) {
  model::Track track;
  track.id = ov_core::ids::TrackId("trk_v");
  track.kind = model::TrackKind::Video;
  model::MediaItem item;
  item.id = ov_core::ids::MediaId("med_a");
  item.rel_path = file.filename().string();
  item.kind = model::MediaKind::Video;
  model::Clip clip;
  clip.id = ov_core::ids::ClipId("clip_a");
  clip.track_id = track.id;
  clip.source = model::clip_source::Media{item.id};
  clip.duration_frames = kFrames;
  const std::vector<model::Track> tracks{track};
  const std::vector<model::Clip> clips{clip};
  const std::vector<model::MediaItem> bin{item};
  ov_app::viewer::ProjectView view;
  view.root = root;
  view.timeline = ov_app::viewer::TimelineView{tracks, clips};
  view.bin_media = bin;

  vio::StreamingFrameCache cache(960);
  const std::vector<std::filesystem::path> files{file};
  cache.probe_ahead(files);
  ov_app::viewer::SourceInputs in;
  in.project = &view;
  in.fps = 24.0;
  in.loop_frames = kFrames;
  // As a person shuttles: paused first on the run's first frame until it is on screen (as a
  // click on the ruler leaves it), then the key, each frame of the display asking for what the
  // viewer shows, the plan handed over first. The first picture after the key counts like any
  // other: the time it takes is a hold the person sees.
  auto ask = [&](int64_t frame, bool playing) -> int64_t {
    in.frame = frame;
    in.playing = playing;
    in.play_rate = playing ? run.rate : 1.0;
    const double ahead = std::max(ov_app::viewer::kLookAheadSecs, cache.look_ahead_secs(24.0));
    cache.look_ahead(playing ? ov_app::viewer::plan_ahead(in, static_cast<int64_t>(std::ceil(ahead * 24.0)),
                                                          cache.window())
                             : std::vector<vio::PlannedRun>{},
                     in.frame, 24.0);
    const int64_t want = playing ? ov_app::viewer::shuttle_frame(in.frame, run.rate, kFrames) : frame;
    auto frame_got = cache.get_frame_nonblocking(file, want, 0, kFrames);
    return frame_got && cache.holds_frame(file, want) ? want : -1;
  };
  const auto paused_until = Clock::now() + std::chrono::seconds(10);
  while (ask(run.start, false) != run.start && Clock::now() < paused_until)
    std::this_thread::sleep_for(std::chrono::microseconds(16667));
  // A beat on the paused picture, as a hand takes to reach the key.
  for (int i = 0; i < 15; ++i) {
    (void)ask(run.start, false);
    std::this_thread::sleep_for(std::chrono::microseconds(16667));
  }
  const auto t0 = Clock::now();
  double playhead = static_cast<double>(run.start);
  auto last = t0;
  auto shown_since = t0;
  int64_t shown_frame = run.start;
  Result r;
  while (true) {
    std::this_thread::sleep_for(std::chrono::microseconds(16667));
    const auto now = Clock::now();
    const double dt = std::chrono::duration<double>(now - last).count();
    last = now;
    const double elapsed = std::chrono::duration<double>(now - t0).count();
    if (elapsed > seconds) break;
    playhead = std::fmod(playhead + std::min(dt, 0.1) * 24.0 * run.rate + kFrames, static_cast<double>(kFrames));
    const int64_t shown = ask(static_cast<int64_t>(playhead), true);
    if (shown >= 0 && shown != shown_frame) {
      ++r.shown;
      const double held = std::chrono::duration<double, std::milli>(now - shown_since).count();
      if (r.shown == 1) r.first_ms = held;
      r.longest_ms = std::max(r.longest_ms, held);
      if (holds && held > 84.0) {
        std::printf("  held %4.0f ms on frame %3lld until %5.2f s, then frame %3lld (playhead %3.0f)\n", held,
                    static_cast<long long>(shown_frame), elapsed, static_cast<long long>(shown), playhead);
      }
      shown_frame = shown;
      shown_since = now;
    }
  }
  r.per_sec = r.shown / seconds;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 8.0;
  bool holds = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::max(1.0, std::atof(argv[++i]));
    else if (std::strcmp(argv[i], "--holds") == 0) holds = true;
  }
  ov_testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "shuttle.mp4";
  if (auto e = ov_bench::make_test_clip(file, kClipSeconds, 1920, 1080, 48); !e.empty()) {
    std::fprintf(stderr, "ov_bench_shuttle: ffmpeg: %s\n", e.c_str());
    return 2;
  }
  const Run runs[] = {
      {"L 1x forwards (for comparison)", 1.0, 0, 0.0},
      {"J 1x backwards", -1.0, kFrames - 1, 20.0},
      {"L 8x forwards", 8.0, 0, 8.0},
      {"J 4x backwards", -4.0, kFrames - 1, 0.0},
  };
  std::printf("shuttle over 1920x1080 H.264, key frame every 2 s, %g s a run from a paused picture\n", seconds);
  for (const Run& run : runs) {
    const Result r = shuttle(dir.path(), file, run, seconds, holds);
    std::string goal = run.goal_per_sec > 0 ? fmt::format(" (goal >= {:.0f})", run.goal_per_sec) : std::string();
    std::printf("%-32s %6.1f distinct pictures/s%s, first after the key %5.0f ms, longest held %6.0f ms%s\n",
                run.name, r.per_sec, goal.c_str(), r.first_ms, r.longest_ms, run.rate != 1.0 ? " (goal <= 84)" : "");
  }
  return 0;
}
