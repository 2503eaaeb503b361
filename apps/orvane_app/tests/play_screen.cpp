// ov_play_screen: a cut of graded and titled shots played in the program's own window under
// Xvfb, every picture read off the X screen (XGetImage) as a person sees it (play_screen.sh runs
// it).
//
//   ov_play_screen WORK_DIR
//
// The cut: four two-second shots of 1280x720 files whose every frame carries its file and frame
// number as coloured blocks; the second and the fourth graded, titles over the first and the
// third on the Titles track and one over the fourth on a second video track. It plays from the
// start to the fourth shot's end. It checks, and ends with status 0 when every check held (1 and
// the reason otherwise):
//   - the window composes the pictures of the playing cut ahead of the playhead, off its own
//     thread: but for a few at the start, no picture is composed in the frame that draws it
//     (counted, so a loaded machine draws fewer frames but never composes more of them itself);
//   - the frames of every shot show on the screen: how many went unseen is printed, and a loaded
//     machine (several screen tests at once beside a build) still shows at least half of each
//     shot's, which a cut that plays at all meets; the playback bench holds the goal itself;
//   - at most 3 decoders are open at once while it plays (from its 12th frame on: the thumbnails
//     made on opening let theirs go once Play is pressed), thumbnails included.
// The settings file under $HOME must hold a signed-in session (xvfb_lib.sh writes one).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ov/app/app.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/video_io/frame_source.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/testing/coded_frames.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/views/timeline/state.hpp"
#include "program_workspace.hpp"

#include <GLFW/glfw3.h>

// Last: Xlib's macros would break the headers above.
#include "ov/testing/x_screen.hpp"

namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
namespace fs = std::filesystem;
namespace x_screen = ov_testing::x_screen;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kShots = 4;
constexpr int kShotFrames = 48;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Pictures the window may compose itself after Play: the first ones, before the composer is
// ahead of the playhead (a window that composes them itself composes nearly all 192).
constexpr std::uint64_t kComposedAtStart = 16;
constexpr int kUnseenAllowed = kShotFrames / 2;
// Decoders open at once while the cut plays, thumbnails included.
constexpr std::size_t kMostDecoders = 3;

int cannot(const std::string& why) {
  std::fprintf(stderr, "ov_play_screen: %s\n", why.c_str());
  return 2;
}

int fail(const std::string& why) {
  std::printf("FAIL: %s\n", why.c_str());
  return 1;
}

std::string make_clip(const fs::path& path, int file) {
  ov_core::sys::ProcessSpec spec;
  spec.program = ov_engine::video_io::find_bin("ffmpeg");
  spec.args = {"-y", "-v", "error"};
  for (std::string& a : ov_testing::coded_clip_args(file, kShotFrames, kWidth, kHeight)) spec.args.push_back(std::move(a));
  spec.args.push_back(path.string());
  auto made = ov_core::sys::run(spec);
  if (!made) return made.error();
  if (!made->success()) return made->stderr_bytes.empty() ? std::string("ffmpeg failed") : made->stderr_bytes;
  return {};
}

struct Shared {
  std::atomic<int> left{0}, top{0}, width{0}, height{0};  // the viewer's picture on the screen
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::vector<std::optional<ov_testing::FrameCode>> seen;
};

void watch_screen(Shared& shared) {
  x_screen::ScreenReader reader;
  if (!reader.ok()) return;
  while (!shared.done) {
    reader.place(shared.left, shared.top, shared.width, shared.height);
    auto code = reader.code();
    {
      std::lock_guard lock(shared.mutex);
      shared.seen.push_back(code);
    }
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ov_play_screen WORK_DIR\n");
    return 2;
  }
  ov_core::sys::ignore_sigpipe();
  if (std::getenv("DISPLAY") == nullptr) return cannot("DISPLAY is not set");
  const fs::path work = argv[1];
  const fs::path outside = work / "outside";
  fs::create_directories(outside);
  std::vector<fs::path> files;
  for (int k = 0; k < kShots; ++k) {
    files.push_back(outside / fmt::format("shot{}.mp4", k));
    if (auto e = make_clip(files.back(), k); !e.empty()) return cannot("ffmpeg: " + e);
  }

  auto opened = ov_app::screen_test::open_program_workspace(work / "Night_Drive");
  if (!opened) return cannot(opened.error());
  ov_app::OrvaneApp* app = (*opened)->app.get();
  for (const fs::path& f : files) app->run_human_command(cmd::ImportMedia{f.string(), model::MediaKind::Video, std::nullopt});
  if (app->project->bin_media.size() != kShots) return cannot("import: " + app->status.value_or(""));
  const std::string tl = app->project->selected_timeline->str();
  const model::Track* video = ov_app::screen_test::track_of(*app->project, model::TrackKind::Video);
  const model::Track* titles = ov_app::screen_test::track_of(*app->project, model::TrackKind::Titles);
  if (video == nullptr || titles == nullptr) return cannot("the new project lacks a video or a titles track");
  const auto video_id = video->id, titles_id = titles->id;
  ov_engine::grade::GradeParams grade;  // mild: the blocks still read
  grade.temperature = 0.04f;
  grade.saturation = 1.05f;
  for (int k = 0; k < kShots; ++k) {
    const std::string name = files[static_cast<size_t>(k)].filename().string();
    const auto item = *std::ranges::find_if(app->project->bin_media,
                                            [&](const model::MediaItem& m) { return m.rel_path.ends_with(name); });
    app->run_human_command(cmd::AddClip{video_id, name, model::ClipSource{model::clip_source::Media{item.id}},
                                        int64_t{k} * kShotFrames, kShotFrames, 0, 1.0});
    if (k % 2 == 1) {
      for (const model::Clip& c : app->project->clips_by_timeline[tl])
        if (c.start_frame == int64_t{k} * kShotFrames && c.track_id == video_id)
          app->run_human_command(cmd::SetClipGrade{c.id, grade.serialize()});
    }
  }
  for (int k : {0, 2})
    app->run_human_command(cmd::AddClip{titles_id, "title", model::ClipSource{model::clip_source::Title{"NIGHT DRIVE"}},
                                        int64_t{k} * kShotFrames, kShotFrames, 0, 1.0});
  app->run_human_command(cmd::AddTrack{*app->project->selected_timeline, "V2", model::TrackKind::Video, 1});
  std::optional<ov_core::ids::TrackId> upper;
  for (const model::Track& t : app->project->tracks_by_timeline[tl])
    if (t.name == "V2") upper = t.id;
  if (!upper) return cannot("add track: " + app->status.value_or(""));
  app->run_human_command(cmd::AddClip{*upper, "title", model::ClipSource{model::clip_source::Title{"lower:Ana, director"}},
                                      3 * kShotFrames, kShotFrames, 0, 1.0});
  if (app->project->clips_by_timeline[tl].size() != kShots + 3) return cannot("add clip: " + app->status.value_or(""));

  Shared shared;
  ov_app::ui::ItemRecorder recorder;
  ov_app::ui::set_item_recorder(&recorder);
  std::jthread watcher([&] { watch_screen(shared); });
  ov_app::screen_test::ProgramWorkspace& w = **opened;
  // Paused on the first frame until it shows, then Play (as the button's click does) to the end
  // of the fourth shot.
  const auto began = Clock::now();
  Clock::time_point quiet_since{};
  bool quiet = false;
  std::optional<std::uint64_t> composed_at_play;
  std::uint64_t composed_at_end = 0;
  std::size_t most_decoders = 0;
  bool played = false;
  std::string error;
  while (!w.window->should_close()) {
    if (!app->playing) ov_app::ui::request_redraw();
    w.window->wait_for_next_frame();
    w.window->begin_frame();
    w.app->update();
    w.window->end_frame(ov_app::theme::COLOR_BG_PANEL);
    if (auto image = recorder.find("viewer_image")) {
      int wx = 0, wy = 0;
      glfwGetWindowPos(w.window->native(), &wx, &wy);
      shared.left = wx + static_cast<int>(image->min.x);
      shared.top = wy + static_cast<int>(image->min.y);
      shared.width = static_cast<int>(image->width());
      shared.height = static_cast<int>(image->height());
    }
    recorder.clear();
    const int64_t frame = ov_app::timeline_view::playhead_frame(app->timeline_ui);
    if (!composed_at_play) {
      const auto& drawn = app->viewer.drawn;
      const bool own = drawn && drawn->frame == 0 && !drawn->awaited && app->frame_cache.loads_in_flight() == 0;
      if (!own) {
        quiet = false;
      } else if (!quiet) {
        quiet = true;
        quiet_since = Clock::now();
      }
      if (quiet && Clock::now() - quiet_since > 1s) {
        composed_at_play = app->viewer.composed_here;
        app->playing = true;
        ov_app::ui::request_redraw();
      }
    } else if (app->playing && frame >= 12) {
      most_decoders = std::max(most_decoders, ov_engine::video_io::open_video_decoders());
    }
    if (composed_at_play && app->playing && frame >= kShots * kShotFrames - 1) {
      composed_at_end = app->viewer.composed_here;
      app->playing = false;
      played = true;
      break;
    }
    if (Clock::now() - began > 240s) {
      error = fmt::format("the cut did not play through in time (playhead at frame {})", frame);
      break;
    }
  }
  std::this_thread::sleep_for(100ms);
  shared.done = true;
  watcher.join();
  ov_app::ui::set_item_recorder(nullptr);
  if (!error.empty()) return cannot(error);
  if (!played) return cannot("the window closed");

  const std::uint64_t composed = composed_at_end - *composed_at_play;
  std::printf("pictures composed in the frame that drew them while playing: %llu of %d\n",
              static_cast<unsigned long long>(composed), kShots * kShotFrames);
  std::vector<std::set<int>> shown(kShots);
  size_t readable = 0;
  {
    std::lock_guard lock(shared.mutex);
    for (const auto& code : shared.seen) {
      if (!code || code->file < 0 || code->file >= kShots || code->frame >= kShotFrames) continue;
      ++readable;
      shown[static_cast<size_t>(code->file)].insert(code->frame);
    }
  }
  int worst = 0;
  for (int k = 0; k < kShots; ++k) {
    const int unseen = kShotFrames - static_cast<int>(shown[static_cast<size_t>(k)].size());
    std::printf("shot %d (%s%s): %d of %d frames never shown\n", k, k % 2 == 1 ? "graded" : "ungraded",
                k == 1 ? "" : ", titled", unseen, kShotFrames);
    worst = std::max(worst, unseen);
  }
  std::printf("screen reads %zu, readable %zu\n", shared.seen.size(), readable);
  std::printf("decoders open at once while playing: at most %zu\n", most_decoders);
  if (composed > kComposedAtStart)
    return fail(fmt::format("{} pictures of the playing cut were composed in the frame that drew them (at most {})",
                            composed, kComposedAtStart));
  if (most_decoders > kMostDecoders)
    return fail(fmt::format("{} decoders were open at once while the cut played (at most {})", most_decoders,
                            kMostDecoders));
  if (worst > kUnseenAllowed)
    return fail(fmt::format("a shot had {} of its frames never shown (at most {})", worst, kUnseenAllowed));
  return 0;
}
