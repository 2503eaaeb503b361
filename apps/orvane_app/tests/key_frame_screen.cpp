// ov_key_frame_screen: the transport's keys sent through XTest to the program's own window
// under Xvfb while the cut is paused, each answered in the first frame the window draws after
// the key reached it: its playhead moved, and the viewer's picture that of the new frame, not
// one still on its way (key_frame_screen.sh runs it).
//
//   ov_key_frame_screen WORK_DIR
//
// The cut: shot A (file 1, 2 s) then shot B (file 2, 4 s) then shot C (file 3, 2 s). Paused on
// A's frame 10, the window idle, the keys: Right, Left, Down (B's first frame, an edit point the
// window reaches from memory), Up (back to A's first frame), Down twice (C's first frame). Frames
// are counted, not timed: a loaded machine draws fewer of them, never a different order.
// Exit status: 0 every key was answered in the frame it arrived in, 1 one was not, 2 the test
// could not run.
#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "ov/ui/window.hpp"
#include "ov/views/timeline/state.hpp"
#include "program_workspace.hpp"

// Last: Xlib's macros would break the headers above.
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/keysym.h>
#include "ov/testing/x_screen.hpp"

namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
namespace fs = std::filesystem;
namespace x_screen = ov_testing::x_screen;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kShotA = 48;
constexpr int kShotB = 96;
constexpr int kShotC = 48;
constexpr int kWidth = 320;
constexpr int kHeight = 180;

std::string make_clip(const fs::path& path, int file, int frames) {
  ov_core::sys::ProcessSpec spec;
  spec.program = ov_engine::video_io::find_bin("ffmpeg");
  spec.args = x_screen::colour_clip_args(file, frames, kWidth, kHeight, path);
  auto made = ov_core::sys::run(spec);
  if (!made) return made.error();
  if (!made->success()) return made->stderr_bytes.empty() ? std::string("ffmpeg failed") : made->stderr_bytes;
  return {};
}

// One frame of the window: when its wait for input returned, and what it drew.
struct Drawn {
  Clock::time_point polled;
  int64_t playhead = 0;
  x_screen::Seen picture;  // the file and frame the viewer's picture shows
};

// What the viewer's picture (its texture's pixels) shows.
x_screen::Seen picture_of(const ov_app::viewer::ViewerState& viewer) {
  const auto& f = viewer.last_frame;
  if (!f.rgba || f.width < 4 || f.height < 4) return {};
  auto px = [&](uint32_t x) {
    const std::size_t i = (static_cast<std::size_t>(f.height / 2) * f.width + x) * 4;
    const auto& p = *f.rgba;
    return (static_cast<unsigned long>(p[i]) << 16) | (static_cast<unsigned long>(p[i + 1]) << 8) | p[i + 2];
  };
  return x_screen::read_colour_code(px(f.width / 4), px(3 * f.width / 4), {1, 2, 3});
}

struct Shared {
  // Whether the frame cache holds frame `frame` of file `file` (1: a.mp4 ...).
  std::function<bool(int file, int frame)> holds;
  std::mutex mutex;
  std::vector<Drawn> drawn;
  std::atomic<bool> done{false};
  std::atomic<bool> ui_ended{false};
};

bool wait_for(Shared& shared, const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until || shared.ui_ended) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Report {
  std::vector<std::string> failures;
  std::vector<std::string> notes;
};

void drive(Shared& shared, const char* display_name, Report& report) {
  auto fail = [&](std::string why) { report.failures.push_back(std::move(why)); };
  Display* d = XOpenDisplay(display_name);
  if (d == nullptr || !x_screen::has_xtest(d)) {
    fail("no display with the XTest extension");
    if (d != nullptr) XCloseDisplay(d);
    return;
  }
  int ox = 0, oy = 0;
  if (!wait_for(shared, [&] { return x_screen::window_origin(d, ox, oy); }, 30s)) {
    fail("no window on the screen");
    XCloseDisplay(d);
    return;
  }
  // Over the window (the keyboard focus follows the pointer), on the top bar where nothing
  // reacts to it.
  x_screen::fake_move(d, ox + 680, oy + 20);
  auto last = [&] {
    std::lock_guard lock(shared.mutex);
    return shared.drawn.empty() ? Drawn{} : shared.drawn.back();
  };
  // Paused on A's frame 10 with its own picture, and the window gone idle.
  if (!wait_for(shared, [&] { return last().picture.file == 1 && last().picture.frame == 10; }, 120s)) {
    fail("A's frame 10 never showed before the keys");
    XCloseDisplay(d);
    return;
  }
  struct Key {
    const char* name;
    KeySym sym;
    int64_t to;  // the playhead's frame after it
    int file, frame;  // the picture there
  };
  const Key keys[] = {{"Right", XK_Right, 11, 1, 11},     {"Left", XK_Left, 10, 1, 10},
                      {"Down", XK_Down, kShotA, 2, 0},    {"Up", XK_Up, 0, 1, 0},
                      {"Down", XK_Down, kShotA, 2, 0},    {"Down", XK_Down, kShotA + kShotB, 3, 0}};
  for (const Key& key : keys) {
    // The window settles (its pictures decoded, the frames it owes drawn) and sleeps.
    std::size_t before = 0;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(i < 4 ? 400ms : 200ms);
      std::lock_guard lock(shared.mutex);
      if (i >= 4 && shared.drawn.size() == before) break;
      before = shared.drawn.size();
    }
    const bool held_before = shared.holds(key.file, key.frame);
    // Taken before the key is sent: the window may wake to it before the send returns here. The
    // window is idle, so nothing else wakes it meanwhile.
    const Clock::time_point sent = Clock::now();
    x_screen::fake_key(d, key.sym, true);
    x_screen::fake_key(d, key.sym, false);
    auto answered = [&]() -> std::optional<std::size_t> {
      std::lock_guard lock(shared.mutex);
      for (std::size_t i = 0; i < shared.drawn.size(); ++i)
        if (shared.drawn[i].polled > sent && shared.drawn[i].playhead == key.to &&
            shared.drawn[i].picture.file == key.file && shared.drawn[i].picture.frame == key.frame)
          return i;
      return std::nullopt;
    };
    if (!wait_for(shared, [&] { return answered().has_value(); }, 60s)) {
      fail(fmt::format("{}: the picture of frame {} (file {} frame {}) never showed", key.name, key.to, key.file,
                       key.frame));
      continue;
    }
    const std::size_t at = *answered();
    std::lock_guard lock(shared.mutex);
    if (const char* t = std::getenv("OV_KEY_FRAME_TRACE"); t != nullptr && *t != 0)
      for (std::size_t i = 0; i < shared.drawn.size(); ++i)
        if (shared.drawn[i].polled > sent - 300ms && i <= at + 1)
          std::fprintf(stderr, "%s: frame %zu polled %+.1f ms, playhead %lld, picture %d/%d\n", key.name, i,
                       std::chrono::duration<double, std::milli>(shared.drawn[i].polled - sent).count(),
                       static_cast<long long>(shared.drawn[i].playhead), shared.drawn[i].picture.file,
                       shared.drawn[i].picture.frame);
    int late = 0;
    for (std::size_t i = 0; i < at; ++i) late += shared.drawn[i].polled > sent ? 1 : 0;
    report.notes.push_back(fmt::format("{} to frame {}: answered after {} frame(s) that missed it (its frame {} before "
                                       "the key)",
                                       key.name, key.to, late, held_before ? "decoded" : "not decoded"));
    if (late > 0) {
      const Drawn& missed = shared.drawn[at - static_cast<std::size_t>(late)];
      fail(fmt::format("{}: {} frame(s) drawn after the key reached the window before its answer (the first with the "
                       "playhead on {} and the picture of file {} frame {})",
                       key.name, late, missed.playhead, missed.picture.file, missed.picture.frame));
    }
  }
  XCloseDisplay(d);
}

int cannot(const std::string& why) {
  std::fprintf(stderr, "ov_key_frame_screen: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ov_key_frame_screen WORK_DIR\n");
    return 2;
  }
  ov_core::sys::ignore_sigpipe();
  const char* display_name = std::getenv("DISPLAY");
  if (display_name == nullptr) return cannot("DISPLAY is not set");
  const fs::path work = argv[1];
  const fs::path outside = work / "outside";
  fs::create_directories(outside);
  const fs::path files[] = {outside / "a.mp4", outside / "b.mp4", outside / "c.mp4"};
  const int lengths[] = {kShotA, kShotB, kShotC};
  for (int i = 0; i < 3; ++i)
    if (auto e = make_clip(files[i], i + 1, lengths[i]); !e.empty()) return cannot("ffmpeg: " + e);

  // Idle, the window sleeps ten minutes: only the key (or a frame it waits for) wakes it.
  auto opened = ov_app::screen_test::open_program_workspace(work / "Night_Drive", std::chrono::minutes(10));
  if (!opened) return cannot(opened.error());
  ov_app::OrvaneApp* app = (*opened)->app.get();
  for (const fs::path& f : files)
    app->run_human_command(cmd::ImportMedia{f.string(), model::MediaKind::Video, std::nullopt});
  if (app->project->bin_media.size() != 3) return cannot("import: " + app->status.value_or(""));
  const model::Track* video = ov_app::screen_test::track_of(*app->project, model::TrackKind::Video);
  if (video == nullptr) return cannot("the new project has no video track");
  const auto video_id = video->id;
  int64_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string name = files[i].filename().string();
    const auto item = *std::ranges::find_if(app->project->bin_media,
                                            [&](const model::MediaItem& m) { return m.rel_path.ends_with(name); });
    app->run_human_command(cmd::AddClip{video_id, name, model::ClipSource{model::clip_source::Media{item.id}}, start,
                                        lengths[i], 0, 1.0});
    start += lengths[i];
  }
  if (app->project->clips_by_timeline[app->project->selected_timeline->str()].size() != 3)
    return cannot("add clip: " + app->status.value_or(""));
  app->timeline_ui.playhead_secs = 10.0 / 24.0;

  Shared shared;
  shared.holds = [app, &files](int file, int frame) {
    const std::string name = files[static_cast<std::size_t>(file - 1)].filename().string();
    for (const model::MediaItem& m : app->project->bin_media)
      if (m.rel_path.ends_with(name)) return app->frame_cache.holds_frame(app->project->root / m.rel_path, frame);
    return false;
  };
  Report report;
  std::jthread driver([&] {
    drive(shared, display_name, report);
    shared.done = true;
    ov_app::ui::wake_ui();
  });
  ov_app::screen_test::ProgramWorkspace& w = **opened;
  while (!w.window->should_close() && !shared.done) {
    w.window->wait_for_next_frame();
    const Clock::time_point polled = Clock::now();
    w.window->begin_frame();
    w.app->update();
    w.window->end_frame(ov_app::theme::COLOR_BG_PANEL);
    const x_screen::Seen shown = picture_of(app->viewer);
    std::lock_guard lock(shared.mutex);
    shared.drawn.push_back(Drawn{polled, ov_app::timeline_view::playhead_frame(app->timeline_ui), shown});
  }
  shared.ui_ended = true;
  driver.join();
  for (const std::string& n : report.notes) std::printf("%s\n", n.c_str());
  for (const std::string& f : report.failures) std::printf("FAIL: %s\n", f.c_str());
  return report.failures.empty() ? 0 : 1;
}
