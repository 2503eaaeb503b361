// ov_viewer_screen: the viewer panel in a real window, showing a graded frame of a generated
// clip through the real frame cache, picture engine and GL texture, for the screenshot test
// (viewer_screen.sh). It draws until it is killed.
//
//   ov_viewer_screen WORK_DIR [--second-monitor]
//
// With --second-monitor the viewer's picture is also shown in the second monitor's own window
// (a second GL context drawing the main context's texture).
//
// WORK_DIR gets a small project folder with media/clip.mp4 (ffmpeg's testsrc2, 640x360, 24 fps,
// 2 s). The viewer is paused at 1.0 s with a warm, brighter, less saturated grade and a title.
#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include <imgui.h>

#include "ov/app/viewer/second_monitor.hpp"
#include "ov/app/viewer/viewer.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/gpu/picture_engine.hpp"
#include "ov/engine/video_io/frame_cache.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"

namespace viewer = ov_app::viewer;
namespace model = ov_core::model;

int main(int argc, char** argv) {
  const bool second = argc == 3 && std::string(argv[2]) == "--second-monitor";
  if (argc != 2 && !second) {
    std::fprintf(stderr, "usage: ov_viewer_screen WORK_DIR [--second-monitor]\n");
    return 2;
  }
  ov_core::sys::ignore_sigpipe();
  const std::filesystem::path root = argv[1];
  std::filesystem::create_directories(root / "media");
  ov_core::sys::ProcessSpec spec;
  spec.program = ov_engine::video_io::find_bin("ffmpeg");
  spec.args = {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=24:duration=2", "-c:v",
               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", (root / "media/clip.mp4").string()};
  auto made = ov_core::sys::run(spec);
  if (!made || !made->success()) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return 2;
  }

  model::Track video;
  video.id = ov_core::ids::TrackId("trk_video");
  video.kind = model::TrackKind::Video;
  model::Track titles;
  titles.id = ov_core::ids::TrackId("trk_titles");
  titles.kind = model::TrackKind::Titles;
  titles.order_index = 1;
  model::MediaItem item;
  item.id = ov_core::ids::MediaId("med_clip");
  item.kind = model::MediaKind::Video;
  item.rel_path = "media/clip.mp4";
  model::Clip shot;
  shot.id = ov_core::ids::ClipId("clip_shot");
  shot.track_id = video.id;
  shot.source = model::clip_source::Media{item.id};
  shot.duration_frames = 48;
  model::Clip caption;
  caption.id = ov_core::ids::ClipId("clip_title");
  caption.track_id = titles.id;
  caption.source = model::clip_source::Title{"lower:Night Drive — Scene 4"};
  caption.duration_frames = 48;
  std::vector<model::Track> tracks{video, titles};
  std::vector<model::Clip> clips{shot, caption};
  std::vector<model::MediaItem> bin{item};
  viewer::ProjectView view;
  view.root = root;
  view.timeline = viewer::TimelineView{tracks, clips};
  view.bin_media = bin;

  auto engine = ov_engine::gpu::PictureEngine::new_headless();
  ov_app::ui::WindowOptions wo;
  wo.title = "Orvane";
  auto win = ov_app::ui::Window::create(wo);
  if (!win) {
    std::fprintf(stderr, "%s\n", win.error().c_str());
    return 2;
  }
  ov_app::theme::apply_modern_cinema_theme();
  {
    ov_app::ui::GlTextureStore textures;
    ov_engine::video_io::StreamingFrameCache cache(960);
    std::optional<viewer::EnginePictureOps> ops;
    if (engine) ops.emplace(*engine);
    // The frame is decoded before the window shows anything, so the screen never settles on
    // the placeholder of a machine busy decoding.
    const auto decode_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!cache.get_frame_nonblocking(root / "media/clip.mp4", 24) || cache.loads_in_flight() > 0) &&
           std::chrono::steady_clock::now() < decode_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    viewer::ViewerState state;
    viewer::PictureSettings settings;
    settings.grade.exposure = 0.4f;
    settings.grade.saturation = 0.55f;
    settings.grade.temperature = 0.35f;
    settings.grade.vignette = 0.45f;
    const viewer::PictureContext ctx{&cache, ops ? &*ops : nullptr, nullptr, &textures, {}};
    std::optional<std::string> status = std::string("Graded preview");
    viewer::ViewerFrame frame;
    frame.project = &view;
    frame.playhead_secs = 1.0;
    frame.rate = {24, 1};
    frame.end_secs = 2.0;
    frame.status = &status;
    viewer::SecondMonitor monitor;
    bool show_monitor = second;
    while (!(*win)->should_close()) {
      (*win)->wait_for_next_frame();
      (*win)->begin_frame();
      const ImVec2 size = ImGui::GetIO().DisplaySize;
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(size);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::Begin("##viewer_panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      ImGui::PopStyleVar();
      const viewer::ViewerActions a = viewer::draw_viewer(state, ctx, settings, frame);
      ImGui::End();
      // Only once the picture is there: a window that never shows it fails the comparison.
      if (state.texture) monitor.frame(show_monitor, state, "test");
      if (second && !show_monitor) {
        std::fprintf(stderr, "second monitor: %s\n", monitor.error().value_or("closed").c_str());
        return 2;
      }
      if (a.waiting_for_frame) ov_app::ui::request_redraw_after(std::chrono::milliseconds(15));
      (*win)->end_frame(ov_app::theme::COLOR_BG_PANEL);
    }
  }
  return 0;
}
