// ov_viewer_screen: the program's own workspace in a real window, its viewer panel filling the
// work area (as Space leaves it) on a graded, titled frame of a generated clip, for the
// screenshot test (viewer_screen.sh). The app is the one the program builds, drawn by its own
// frame (top bar, the viewer panel's header and picture through the frame cache, picture engine
// and GL texture); only what a person would have done by hand before the picture is taken is
// done here directly. It draws until it is killed.
//
//   ov_viewer_screen WORK_DIR [--second-monitor]
//
// With --second-monitor the program's second monitor window is open too, showing the viewer's
// picture from the shared texture.
//
// The settings file under $HOME must hold a signed-in session (xvfb_lib.sh writes one). WORK_DIR
// gets a project "Night Drive" into which ffmpeg's testsrc2 clip (640x360, 24 fps, 2 s) is
// imported and put on the cut for 2 s, with a lower-third title over it. The playhead rests at
// 1.0 s; the shot has a warm, brighter, less saturated grade with a vignette saved to it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ov/app/app.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "program_workspace.hpp"

namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
namespace fs = std::filesystem;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "ov_viewer_screen: %s\n", why.c_str());
  return 2;
}

using ov_app::screen_test::track_of;

}  // namespace

int main(int argc, char** argv) {
  const bool second = argc == 3 && std::string(argv[2]) == "--second-monitor";
  if (argc != 2 && !second) {
    std::fprintf(stderr, "usage: ov_viewer_screen WORK_DIR [--second-monitor]\n");
    return 2;
  }
  ov_core::sys::ignore_sigpipe();
  const fs::path work = argv[1];
  const fs::path clip = work / "outside/clip.mp4";
  fs::create_directories(clip.parent_path());
  ov_core::sys::ProcessSpec spec;
  spec.program = ov_engine::video_io::find_bin("ffmpeg");
  spec.args = {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=24:duration=2", "-c:v",
               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()};
  auto made = ov_core::sys::run(spec);
  if (!made || !made->success()) return fail("ffmpeg failed");
  auto opened = ov_app::screen_test::open_program_workspace(work / "Night_Drive");
  if (!opened) return fail(opened.error());
  ov_app::OrvaneApp* app = (*opened)->app.get();
  const fs::path root = app->project->root;

  // What the person did: import the clip, lay it on the cut with a title over it, save a grade
  // to it, park the playhead at 1 s and fill the work area with the viewer.
  app->run_human_command(cmd::ImportMedia{clip.string(), model::MediaKind::Video, std::nullopt});
  if (app->project->bin_media.size() != 1) return fail("import: " + app->status.value_or(""));
  const model::MediaItem item = app->project->bin_media[0];
  const model::Track* video = track_of(*app->project, model::TrackKind::Video);
  const model::Track* titles = track_of(*app->project, model::TrackKind::Titles);
  if (!video || !titles) return fail("the new project has no video or titles track");
  const auto video_id = video->id;
  const auto titles_id = titles->id;
  app->run_human_command(
      cmd::AddClip{video_id, "shot", model::ClipSource{model::clip_source::Media{item.id}}, 0, 48, 0, 1.0});
  app->run_human_command(cmd::AddClip{titles_id, "caption",
                                      model::ClipSource{model::clip_source::Title{"lower:Night Drive — Scene 4"}},
                                      0, 48, 0, 1.0});
  const auto& clips = app->project->clips_by_timeline[app->project->selected_timeline->str()];
  if (clips.size() != 2) return fail("add clip: " + app->status.value_or(""));
  auto shot = std::ranges::find_if(clips, [](const model::Clip& c) { return c.name == "shot"; });
  if (shot == clips.end()) return fail("the shot is not on the cut");
  ov_engine::grade::GradeParams grade;
  grade.exposure = 0.4f;
  grade.saturation = 0.55f;
  grade.temperature = 0.35f;
  grade.vignette = 0.45f;
  app->run_human_command(cmd::SetClipGrade{shot->id, grade.serialize()});
  app->timeline_ui.playhead_secs = 1.0;
  app->filled_panel = ov_app::kPanelViewer;

  // The frame is decoded before the window shows anything, so the screen never settles on
  // the placeholder of a machine busy decoding.
  const fs::path media = root / item.rel_path;
  const auto decode_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!app->frame_cache.get_frame_nonblocking(media, 24) || app->frame_cache.loads_in_flight() > 0) &&
         std::chrono::steady_clock::now() < decode_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  bool monitor_asked = false;
  auto error = ov_app::screen_test::run_frames(**opened, [&]() -> std::optional<std::string> {
    if (monitor_asked && !app->show_second_monitor)
      return "second monitor: " + app->second_monitor.error().value_or("closed");
    // The second monitor opens (as from the top bar) once the picture is there: a window that
    // never shows it fails the comparison.
    if (second && !monitor_asked && app->viewer.texture) {
      monitor_asked = true;
      app->show_second_monitor = true;
      ov_app::ui::request_redraw();
    }
    return std::nullopt;
  });
  if (error) return fail(*error);
  return 0;
}
