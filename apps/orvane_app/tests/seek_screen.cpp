// ov_seek_screen: clicks on the timeline's ruler while the cut is paused, in the program's own
// window under Xvfb, sent as a person's mouse sends them (XTest), and what the viewer shows
// meanwhile read off the X screen every few milliseconds (seek_screen.sh runs it).
//
//   ov_seek_screen WORK_DIR
//
// The cut: shot A (file 1, 2 s) then shot B (file 2, 10 s, a key frame every 2 s). Every frame
// of both files is two flat halves whose colours (four levels a channel) name the file and the
// frame, so the screen says which picture the viewer shows. Paused on A, then:
//   1. a click on B's frame 170, between two key frames and past the middle of the frame cache's
//      window: B's frame 170 itself must show, and from the second frame drawn after the click no
//      picture of A may (a dark picture or a frame of B may stand in while it decodes);
//   2. a click back on B's frame 160, which no load has brought (the first one began at 170)
//      while B's frame 170 lies near enough to stand in at once, so the viewer waits for nothing
//      and the window goes to sleep. Its idle wait is ten minutes here: a frame 160 decoded
//      after that shows only through the wake-up its arrival asks for.
// The program's viewer decodes in the process: no GPU is needed (the picture is shown as
// decoded). The settings file under $HOME must hold a signed-in session (xvfb_lib.sh writes
// one). Exit status: 0 every check held, 1 a check failed, 2 the test could not run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ov/app/app.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/window.hpp"
#include "ov/views/timeline/state.hpp"
#include "program_workspace.hpp"

// Last: Xlib's macros would break the headers above.
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include "ov/testing/x_screen.hpp"

namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
namespace fs = std::filesystem;
namespace x_screen = ov_testing::x_screen;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kFileA = 1;
constexpr int kFileB = 2;
constexpr int kShotA = 48;    // A's length on the cut (frames)
constexpr int kLengthB = 240;  // B's file and shot
constexpr int kWidth = 320;
constexpr int kHeight = 180;

// Frame N of file F names both in its colours (x_screen::colour_clip_args).
std::string make_clip(const fs::path& path, int file, int frames) {
  ov_core::sys::ProcessSpec spec;
  spec.program = ov_engine::video_io::find_bin("ffmpeg");
  spec.args = x_screen::colour_clip_args(file, frames, kWidth, kHeight, path);
  auto made = ov_core::sys::run(spec);
  if (!made) return made.error();
  if (!made->success()) return made->stderr_bytes.empty() ? std::string("ffmpeg failed") : made->stderr_bytes;
  return {};
}

using x_screen::Seen;

// One drawn frame, as the frame loop saw it when it ended.
struct Drawn {
  double t = 0;  // after the X server took the frame's picture: any screen read from then on shows it or a later one
  int64_t playhead = 0;
  bool image = false;  // the viewer showed a picture (not its placeholder)
};

struct Shared {
  std::mutex mutex;
  std::optional<ov_app::ui::ItemRect> ruler;
  std::optional<ov_app::ui::ItemRect> image;
  float px_per_frame = 0;
  std::vector<Drawn> drawn;
  std::vector<Seen> seen;
  std::atomic<bool> done{false};
  std::atomic<bool> ui_ended{false};  // the frame loop stopped: nothing more will show
};

Clock::time_point g_t0;
double now() { return std::chrono::duration<double>(Clock::now() - g_t0).count(); }

// The top-level window's place on the screen.

// Reads the viewer's picture off the screen every ~3 ms until the test ends.
void watch_screen(Shared& shared, const char* display_name) {
  Display* d = XOpenDisplay(display_name);
  if (d == nullptr) return;
  int ox = 0, oy = 0;
  while (!shared.done && !x_screen::window_origin(d, ox, oy)) std::this_thread::sleep_for(50ms);
  while (!shared.done) {
    std::optional<ov_app::ui::ItemRect> image;
    {
      std::lock_guard lock(shared.mutex);
      image = shared.image;
    }
    if (image) {
      const int y = oy + static_cast<int>(image->min.y + image->height() * 0.5f);
      const int xl = ox + static_cast<int>(image->min.x + image->width() * 0.25f);
      const int xr = ox + static_cast<int>(image->min.x + image->width() * 0.75f);
      const double t = now();
      if (auto s = x_screen::read_colour_code_at(d, xl, xr, y, {kFileA, kFileB})) {
        s->t = t;
        std::lock_guard lock(shared.mutex);
        shared.seen.push_back(*s);
      }
    }
    std::this_thread::sleep_for(3ms);
  }
  XCloseDisplay(d);
}

Shared* g_shared = nullptr;

// Waits up to `limit` for `pred` (checked every 5 ms), while the frame loop runs.
bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until || g_shared->ui_ended) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The first screen read at or after `from` that showed `frame` of `file`.
std::optional<double> shown_at(Shared& shared, double from, int file, int frame) {
  std::lock_guard lock(shared.mutex);
  for (const Seen& s : shared.seen)
    if (s.t >= from && s.file == file && s.frame == frame) return s.t;
  return std::nullopt;
}

struct Report {
  std::vector<std::string> failures;
  std::vector<std::string> notes;
};

// The person's part, on its own thread: the clicks, and what the screen showed after each.
void drive(Shared& shared, const char* display_name, Report& report) {
  auto fail = [&](std::string why) { report.failures.push_back(std::move(why)); };
  Display* d = XOpenDisplay(display_name);
  if (d == nullptr || !x_screen::has_xtest(d)) {
    fail("no display with the XTest extension");
    if (d != nullptr) XCloseDisplay(d);
    return;
  }
  int ox = 0, oy = 0;
  if (!wait_for([&] { return x_screen::window_origin(d, ox, oy); }, 30s)) {
    fail("no window on the screen");
    XCloseDisplay(d);
    return;
  }
  // Paused on shot A's frame 10, shown.
  if (!wait_for([&] { return shown_at(shared, 0, kFileA, 10).has_value(); }, 120s)) {
    fail("shot A's frame 10 never showed before the clicks");
    XCloseDisplay(d);
    return;
  }
  auto click = [&](int timeline_frame) {
    ov_app::ui::ItemRect ruler;
    float px = 0;
    {
      std::lock_guard lock(shared.mutex);
      ruler = *shared.ruler;
      px = shared.px_per_frame;
    }
    const int x = ox + static_cast<int>(ruler.min.x + (static_cast<float>(timeline_frame) + 0.5f) * px);
    const int y = oy + static_cast<int>(ruler.center().y);
    x_screen::fake_move(d, x, y);
    std::this_thread::sleep_for(100ms);  // hovered before the press
    const double at = now();
    x_screen::fake_button(d, true);
    std::this_thread::sleep_for(100ms);
    x_screen::fake_button(d, false);
    return at;
  };
  // The end of the second frame drawn with the playhead on `frame` after `from`.
  auto settled_after = [&](double from, int64_t frame) -> std::optional<double> {
    std::lock_guard lock(shared.mutex);
    int n = 0;
    for (const Drawn& f : shared.drawn) {
      if (f.t < from || f.playhead != frame) continue;
      if (++n == 2) return f.t;
    }
    return std::nullopt;
  };

  // 1. Into shot B, between key frames, past the middle of a window.
  const int target1 = 170;
  const double t1 = click(kShotA + target1);
  if (!wait_for([&] { return settled_after(t1, kShotA + target1).has_value(); }, 60s)) {
    fail(fmt::format("the first click did not move the playhead to frame {}", kShotA + target1));
  }
  const std::optional<double> moved1 = settled_after(t1, kShotA + target1);
  const bool exact1 = wait_for([&] { return shown_at(shared, t1, kFileB, target1).has_value(); }, 60s);
  if (!exact1) fail(fmt::format("shot B's frame {} never showed after the click on it", target1));
  const double end1 = shown_at(shared, t1, kFileB, target1).value_or(now());
  report.notes.push_back(fmt::format("click 1: B's frame {} on the screen {:.0f} ms after the press", target1,
                                     (end1 - t1) * 1000));
  if (moved1) {
    std::lock_guard lock(shared.mutex);
    const double from = *moved1;
    int of_a = 0;
    for (const Seen& s : shared.seen) of_a += s.t > from && s.t <= end1 && s.file == kFileA ? 1 : 0;
    if (of_a > 0) fail(fmt::format("a picture of shot A stood in for shot B ({} screen reads)", of_a));
    int placeholder = 0;
    for (const Drawn& f : shared.drawn) placeholder += f.t > t1 && f.t <= end1 && !f.image ? 1 : 0;
    if (placeholder > 0) fail(fmt::format("the viewer's placeholder showed on {} frames", placeholder));
  }

  // 2. Back to a frame no load has brought, with one of the first click's frames standing in at
  // once: the window has nothing more to draw and sleeps until the decoded frame wakes it.
  std::this_thread::sleep_for(500ms);
  const int target2 = 160;
  const double t2 = click(kShotA + target2);
  const bool exact2 = wait_for([&] { return shown_at(shared, t2, kFileB, target2).has_value(); }, 60s);
  if (!exact2) {
    fail(fmt::format("shot B's frame {} never showed after the click on it: nothing woke the idle window", target2));
  } else {
    report.notes.push_back(fmt::format("click 2: B's frame {} on the screen {:.0f} ms after the press", target2,
                                       (*shown_at(shared, t2, kFileB, target2) - t2) * 1000));
  }
  {
    std::lock_guard lock(shared.mutex);
    int of_a = 0;
    for (const Seen& s : shared.seen) of_a += s.t > t2 && s.file == kFileA ? 1 : 0;
    if (of_a > 0) fail(fmt::format("a picture of shot A showed after the second click ({} screen reads)", of_a));
  }
  XCloseDisplay(d);
}

using ov_app::screen_test::track_of;

int cannot(const std::string& why) {
  std::fprintf(stderr, "ov_seek_screen: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ov_seek_screen WORK_DIR\n");
    return 2;
  }
  ov_core::sys::ignore_sigpipe();
  const char* display_name = std::getenv("DISPLAY");
  if (display_name == nullptr) return cannot("DISPLAY is not set");
  const fs::path work = argv[1];
  const fs::path outside = work / "outside";
  fs::create_directories(outside);
  const fs::path a = outside / "a.mp4", b = outside / "b.mp4";
  if (auto e = make_clip(a, kFileA, kShotA); !e.empty()) return cannot("ffmpeg: " + e);
  if (auto e = make_clip(b, kFileB, kLengthB); !e.empty()) return cannot("ffmpeg: " + e);

  // Idle, the window sleeps ten minutes: only a wake-up draws a frame that arrives meanwhile.
  auto opened = ov_app::screen_test::open_program_workspace(work / "Night_Drive", std::chrono::minutes(10));
  if (!opened) return cannot(opened.error());
  ov_app::OrvaneApp* app = (*opened)->app.get();
  for (const fs::path& f : {a, b}) app->run_human_command(cmd::ImportMedia{f.string(), model::MediaKind::Video, std::nullopt});
  if (app->project->bin_media.size() != 2) return cannot("import: " + app->status.value_or(""));
  auto item_of = [&](const std::string& name) {
    return *std::ranges::find_if(app->project->bin_media,
                                 [&](const model::MediaItem& m) { return m.rel_path.ends_with(name); });
  };
  const model::MediaItem item_a = item_of("a.mp4"), item_b = item_of("b.mp4");
  const model::Track* video = track_of(*app->project, model::TrackKind::Video);
  if (video == nullptr) return cannot("the new project has no video track");
  const auto video_id = video->id;
  app->run_human_command(
      cmd::AddClip{video_id, "A", model::ClipSource{model::clip_source::Media{item_a.id}}, 0, kShotA, 0, 1.0});
  app->run_human_command(
      cmd::AddClip{video_id, "B", model::ClipSource{model::clip_source::Media{item_b.id}}, kShotA, kLengthB, 0, 1.0});
  if (app->project->clips_by_timeline[app->project->selected_timeline->str()].size() != 2)
    return cannot("add clip: " + app->status.value_or(""));
  app->timeline_ui.playhead_secs = 10.0 / 24.0;

  Shared shared;
  g_shared = &shared;
  Report report;
  g_t0 = Clock::now();
  ov_app::ui::ItemRecorder recorder;
  ov_app::ui::set_item_recorder(&recorder);
  std::jthread watcher([&] { watch_screen(shared, display_name); });
  std::jthread driver([&] {
    drive(shared, display_name, report);
    shared.done = true;
    ov_app::ui::wake_ui();
  });
  bool placed = false;
  Display* own_display = glfwGetX11Display();
  auto error = ov_app::screen_test::run_frames(**opened, [&]() -> std::optional<std::string> {
    // The swap's picture reaches the X server on the window's own connection: once the server has
    // answered there, a screen read sent later shows this frame, however loaded the machine is.
    XSync(own_display, False);
    const auto ruler = recorder.find("ruler");
    const auto image = recorder.find("viewer_image");
    {
      std::lock_guard lock(shared.mutex);
      if (ruler) shared.ruler = ruler;
      if (image) shared.image = image;
      shared.px_per_frame = app->timeline_ui.px_per_frame;
      shared.drawn.push_back(Drawn{now(), ov_app::timeline_view::playhead_frame(app->timeline_ui), image.has_value()});
    }
    recorder.clear();
    if (ruler && !placed) {
      placed = true;
      // The whole cut must be within the ruler's reach for the clicks.
      const float reach = ruler->min.x + static_cast<float>(kShotA + kLengthB) * app->timeline_ui.px_per_frame;
      if (reach > ruler->max.x) return fmt::format("the ruler shows too little of the cut ({} px)", ruler->width());
    }
    if (shared.done) return std::string();
    return std::nullopt;
  });
  shared.ui_ended = true;
  driver.join();
  watcher.join();
  ov_app::ui::set_item_recorder(nullptr);
  if (error && !error->empty()) return cannot(*error);
  for (const std::string& n : report.notes) std::printf("%s\n", n.c_str());
  for (const std::string& f : report.failures) std::printf("FAIL: %s\n", f.c_str());
  return report.failures.empty() ? 0 : 1;
}
