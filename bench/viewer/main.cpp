// The viewer while playing, as the desktop draws it: a real window (under a private Xvfb when
// no display is set), the desktop's frame cache (largest side 960), the picture engine on a
// headless GPU device, a generated 1920x1080 H.264 clip on the cut with a grade and one
// plug-in band over it. The playhead follows the wall clock (at most 0.1 s a frame) as the
// playback clock does. Prints the frame time (median, 95th percentile, maximum), the frames
// that showed a new picture, and the time of the picture step alone.
//
//   ov_bench_viewer [--seconds N] [clip.mp4]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <imgui.h>

#include "ov/app/viewer/viewer.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/gpu/picture_engine.hpp"
#include "ov/engine/video_io/frame_cache.hpp"
#include "ov/plugins/registry.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"
#include "ov/views/timeline/state.hpp"
#include "../common/test_clip.hpp"
#include "../common/window.hpp"
#include "../common/xvfb.hpp"

namespace viewer = ov_app::viewer;
namespace model = ov_core::model;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds in this program; all three stay 0 when there were no samples.
struct Percentiles {
  double median = 0, p95 = 0, max = 0;
};

// Takes its own copy, so sorting leaves the caller's samples in the order they were recorded.
Percentiles percentiles(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // An even count averages the two middle samples: with 4 samples, v[1] and v[2].
  p.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  // Nearest rank, so the result is a measured sample and not an interpolated one: 30 samples give
  // ceil(28.5) = 29, index 28. The lower bound of 1 keeps the unsigned subtraction from wrapping.
  p.p95 = v[std::max<size_t>(static_cast<size_t>(std::ceil(0.95 * static_cast<double>(n))), 1) - 1];
  p.max = v.back();
  return p;
}


}  // namespace

// Prepares a display, a clip, the GPU engine and a two-track project, then plays it in a loop that
// times each whole frame and its picture step. A missing display, clip, GPU, plug-in or window
// ends the program with 1 before anything is measured. The project is built by hand from model
// values, with no project engine or store behind it.
int main(int argc, char** argv) {
  double seconds = 8.0;
  std::string clip_arg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else clip_arg = a;
  }
  ov_core::sys::ignore_sigpipe();
  std::optional<ov_core::sys::Child> xvfb;
  if (!ov_bench::ensure_display(xvfb)) return 1;

  ov_testing::TempDir dir;
  std::filesystem::create_directories(dir / "media");
  // A clip given by the user is read where it lies; only the generated one goes into the temporary
  // directory.
  const std::filesystem::path clip = clip_arg.empty() ? dir / "media/clip.mp4" : std::filesystem::path(clip_arg);
  if (clip_arg.empty()) {
    std::printf("making a %d s 1920x1080 test clip...\n", static_cast<int>(seconds) + 4);
    // Four seconds longer than the measured time, so that the warm-up and the last step stay
    // inside the clip: 8 s makes a 12 s clip, and the playhead stops soon after 9.5 s.
    if (auto err = ov_bench::make_test_clip(clip, static_cast<int>(seconds) + 4); !err.empty()) {
      std::fprintf(stderr, "ffmpeg: %s\n", err.c_str());
      return 1;
    }
  }

  auto engine = ov_engine::gpu::PictureEngine::new_headless();
  if (!engine) {
    std::fprintf(stderr, "no GPU: %s\n", engine.error().display().c_str());
    return 1;
  }
  auto registry = ov_plugins::PluginRegistry::with_pack_sources(std::nullopt, std::nullopt, {}, std::nullopt);
  const char* plugin = "official.film_look";
  // Looked up first, because the band below refers to the plug-in only by this id inside a string.
  if (registry.get(plugin) == nullptr) {
    std::fprintf(stderr, "plug-in %s missing\n", plugin);
    return 1;
  }

  // The project: the clip on the cut, a plug-in band over it.
  model::Track video;
  video.id = ov_core::ids::TrackId("trk_video");
  video.kind = model::TrackKind::Video;
  model::Track fx;
  fx.id = ov_core::ids::TrackId("trk_fx");
  fx.kind = model::TrackKind::Plugins;
  model::MediaItem item;
  item.id = ov_core::ids::MediaId("med_clip");
  item.kind = model::MediaKind::Video;
  item.rel_path = std::filesystem::relative(clip, dir.path()).generic_string();
  // Timeline frames at 24 a second, the rate also used for the viewer frame and the picture step:
  // 8 s gives 288 frames. Both clips get this length, so the band covers the shot throughout.
  const int64_t frames = static_cast<int64_t>((seconds + 4) * 24);
  model::Clip shot;
  shot.id = ov_core::ids::ClipId("clip_shot");
  shot.track_id = video.id;
  shot.source = model::clip_source::Media{item.id};
  shot.duration_frames = frames;
  model::Clip band;
  band.id = ov_core::ids::ClipId("clip_band");
  band.track_id = fx.id;
  band.source = model::clip_source::Title{std::string("plugin:") + plugin};
  band.duration_frames = frames;
  std::vector<model::Track> tracks{video, fx};
  std::vector<model::Clip> clips{shot, band};
  std::vector<model::MediaItem> bin{item};
  viewer::ProjectView view;
  // For a user's clip the root is the directory two levels up, and the path in the bin is worked
  // out again from there: /a/media/x.mp4 gives root /a and media/x.mp4. This is done before the
  // bin is handed to the view.
  view.root = clip_arg.empty() ? dir.path() : clip.parent_path().parent_path();
  if (!clip_arg.empty()) bin[0].rel_path = std::filesystem::relative(clip, view.root).generic_string();
  view.timeline = viewer::TimelineView{tracks, clips};
  view.bin_media = bin;

  auto win = ov_bench::open_window("Orvane viewer bench");
  if (!win) return 1;

  std::vector<double> frame_ms, picture_ms;
  size_t processed = 0, waiting = 0, total = 0;
  {
    // The enclosing block destroys the texture store, and what uses it, while the window is still
    // open; win.reset() comes only after it.
    ov_app::ui::GlTextureStore textures;
    ov_engine::video_io::StreamingFrameCache cache(960);
    viewer::EnginePictureOps ops(*engine);
    viewer::ViewerState state;
    viewer::PictureSettings settings;
    ov_engine::grade::GradeParams grade;
    grade.exposure = 0.35f;
    grade.saturation = 1.2f;
    grade.lift = {0.02f, 0.0f, -0.01f};
    grade.vignette = 0.3f;
    settings.live_grade = viewer::LiveGrade{std::nullopt, grade};
    // Holds plain pointers, so the cache, the picture operations, the registry and the textures
    // must outlive the loop.
    const viewer::PictureContext ctx{&cache, &ops, &registry, &textures, {}};
    std::optional<std::string> status;
    viewer::ViewerFrame frame;
    frame.project = &view;
    frame.rate = {24, 1};
    frame.end_secs = static_cast<double>(frames) / 24.0;
    frame.playing = true;
    frame.status = &status;

    const double warm_up = 1.5;
    auto last = Clock::now();
    const auto started = last;
    // Runs on playhead time, not wall time: with 8 s it ends once the playhead reaches 9.5 s.
    while (frame.playhead_secs < seconds + warm_up) {
      const auto t0 = Clock::now();
      // A stall moves the playhead by at most 0.1 s: a frame that took 250 ms advances it by 0.1,
      // so playback then falls behind the wall clock.
      frame.playhead_secs += std::min(std::chrono::duration<double>(t0 - last).count(), 0.1);
      last = t0;
      win->begin_frame();
      ImGui::SetNextWindowPos(ImVec2(0, 40));
      ImGui::SetNextWindowSize(ImVec2(1050, 500));
      ImGui::Begin("##viewer", nullptr, ImGuiWindowFlags_NoDecoration);
      // The picture step alone, then the panel (which finds the key unchanged).
      const auto p0 = Clock::now();
      viewer::SourceInputs in{&view, ov_app::timeline_view::frame_at(frame.playhead_secs, 24.0), 24.0, true};
      // Must run before draw_viewer on the same state, or the panel would do the picture work
      // itself and this timing would miss it.
      const viewer::PictureStep step = viewer::update_picture(state, ctx, settings, in);
      const auto p1 = Clock::now();
      viewer::draw_viewer(state, ctx, settings, frame);
      ImGui::End();
      win->end_frame(ov_app::theme::COLOR_BG_PANEL);
      const auto t1 = Clock::now();
      // Frames of the first 1.5 s are drawn but not counted, which leaves out start-up costs. The
      // counted span of the playhead is then as long as the seconds asked for.
      if (frame.playhead_secs >= warm_up) {
        frame_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        picture_ms.push_back(std::chrono::duration<double, std::milli>(p1 - p0).count());
        ++total;
        processed += step.processed ? 1 : 0;
        waiting += step.waiting ? 1 : 0;
      }
      // Ends a run whose playhead hardly moves: at 0.1 s a frame at most, very slow frames could
      // otherwise keep the loop going far beyond the time asked for.
      if (Clock::now() - started > std::chrono::seconds(600)) break;
    }
  }

  const Percentiles f = percentiles(frame_ms);
  const Percentiles p = percentiles(picture_ms);
  std::printf("viewer playing 1920x1080 H.264 (decoded at 960x540), grade + %s, %zu frames drawn over %.1f s\n", plugin,
              total, seconds);
  std::printf("frame time      median %.2f ms   p95 %.2f ms   max %.2f ms\n", f.median, f.p95, f.max);
  std::printf("picture step    median %.2f ms   p95 %.2f ms   max %.2f ms\n", p.median, p.p95, p.max);
  // The rate divides by playhead seconds, not wall time: 192 new pictures over 8 s print as 24.0.
  std::printf("new pictures    %zu of %zu frames (%.1f per second of playback); %zu frames waited for a decode\n",
              processed, total, static_cast<double>(processed) / seconds, waiting);
  // The window goes before the X server it may be shown on is stopped.
  win.reset();
  ov_bench::stop_xvfb(xvfb);
  return 0;
}
