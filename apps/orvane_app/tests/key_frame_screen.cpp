// ov_key_frame_screen: an editor's keys sent through XTest to the program's own window under
// Xvfb, each answered in the frame the window draws when the key reaches it (key_frame_screen.sh
// runs it). A key reaches the window when GLFW hands it over (the test chains the window's key
// callback to note when); the answer is read from what that frame drew (the items it drew, the
// viewer's picture), so a key seen a frame late or an answer drawn a frame late both fail.
//
//   ov_key_frame_screen WORK_DIR
//
// The cut: shot A (file 1, 2 s) then shot B (file 2, 4 s) then shot C (file 3, 2 s). Paused on
// A's frame 10, the window idle, the keys: Right, Left, Down (B's first frame, an edit point the
// window reaches from memory), Up (back to A's first frame), Down twice (C's first frame); Space
// (the transport shows Pause, the picture still C's first frame or the next), Space while playing
// (Play), L, K while playing, J, K while
// playing; I and O (the marks drawn on the ruler); a click on B, Delete (B's card gone), Ctrl+Z
// (back), Shift+Delete (B gone and C drawn where B was), Ctrl+Z (C back in its place). Frames are
// counted, not timed: a loaded machine draws fewer of them, never a different order.
// Exit status: 0 every key was answered in the frame it arrived in, 1 one was not, 2 the test
// could not run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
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
  bool playing = false;
  double rate = 1.0;
  bool pause_button = false;  // the transport's button reads Pause (else Play)
  bool mark_in = false, mark_out = false;  // drawn on the ruler
  std::map<std::string, ov_app::ui::ItemRect> clips;  // the clip cards drawn, by clip id
  std::string selected;  // the timeline's selected clip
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
  std::string clip_b, clip_c;  // the ids of shots B and C
  std::mutex mutex;
  std::vector<Drawn> drawn;
  // When GLFW handed each key press to the window (GLFW's key code).
  std::vector<std::pair<int, Clock::time_point>> arrived;
  std::atomic<bool> done{false};
  std::atomic<bool> ui_ended{false};
};

Shared* g_shared = nullptr;
GLFWkeyfun g_window_key = nullptr;

// Notes when a key press reached the window, then hands it on to the window's own callback.
void note_key(GLFWwindow* w, int key, int scancode, int action, int mods) {
  if (action == GLFW_PRESS && g_shared != nullptr) {
    std::lock_guard lock(g_shared->mutex);
    g_shared->arrived.emplace_back(key, Clock::now());
  }
  if (g_window_key != nullptr) g_window_key(w, key, scancode, action, mods);
}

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
    KeySym modifier;  // held around it (0: none)
    int glfw_key;     // as the window gets it
    bool settle;      // sent to an idle window (else while it draws, as while playing)
    std::function<bool(const Drawn&)> answered;
    bool click_b = false;  // a click on B's card first (not a key: no answer counted)
    int file = 0, frame = 0;  // the picture it shows (file 0: none named)
  };
  auto at = [](int64_t frame, int file, int pic) {
    return [=](const Drawn& f) { return f.playhead == frame && f.picture.file == file && f.picture.frame == pic; };
  };
  auto clip_x = [](const Drawn& f, const std::string& id) -> std::optional<float> {
    auto it = f.clips.find(id);
    if (it == f.clips.end()) return std::nullopt;
    return it->second.min.x;
  };
  // Where B's and C's cards stand before the edits (read before the first edit key).
  std::optional<float> b_x, c_x;
  auto same_x = [](std::optional<float> a, std::optional<float> b) {
    return a && b && std::abs(*a - *b) < 0.5f;
  };
  const std::string& clip_b = shared.clip_b;
  const std::string& clip_c = shared.clip_c;
  const std::vector<Key> keys = {
      {"Right", XK_Right, 0, GLFW_KEY_RIGHT, true, at(11, 1, 11), false, 1, 11},
      {"Left", XK_Left, 0, GLFW_KEY_LEFT, true, at(10, 1, 10), false, 1, 10},
      {"Down", XK_Down, 0, GLFW_KEY_DOWN, true, at(kShotA, 2, 0), false, 2, 0},
      {"Up", XK_Up, 0, GLFW_KEY_UP, true, at(0, 1, 0), false, 1, 0},
      {"Down", XK_Down, 0, GLFW_KEY_DOWN, true, at(kShotA, 2, 0), false, 2, 0},
      {"Down", XK_Down, 0, GLFW_KEY_DOWN, true, at(kShotA + kShotB, 3, 0), false, 3, 0},
      // Play starts from the picture on the screen (C's first frame), not a tenth of a second on.
      {"Space (play)", XK_space, 0, GLFW_KEY_SPACE, true,
       [](const Drawn& f) { return f.playing && f.pause_button && f.picture.file == 3 && f.picture.frame <= 1; }},
      {"Space (pause)", XK_space, 0, GLFW_KEY_SPACE, false,
       [](const Drawn& f) { return !f.playing && !f.pause_button; }},
      {"L", XK_l, 0, GLFW_KEY_L, true, [](const Drawn& f) { return f.playing && f.rate > 0.0 && f.pause_button; }},
      {"K (stop)", XK_k, 0, GLFW_KEY_K, false, [](const Drawn& f) { return !f.playing && !f.pause_button; }},
      {"J", XK_j, 0, GLFW_KEY_J, true, [](const Drawn& f) { return f.playing && f.rate < 0.0 && f.pause_button; }},
      {"K (stop)", XK_k, 0, GLFW_KEY_K, false, [](const Drawn& f) { return !f.playing && !f.pause_button; }},
      {"I", XK_i, 0, GLFW_KEY_I, true, [](const Drawn& f) { return f.mark_in; }},
      {"O", XK_o, 0, GLFW_KEY_O, true, [](const Drawn& f) { return f.mark_in && f.mark_out; }},
      {"Delete", XK_Delete, 0, GLFW_KEY_DELETE, true,
       [&](const Drawn& f) { return !f.clips.contains(clip_b) && same_x(clip_x(f, clip_c), c_x); }, true},
      {"Ctrl+Z (the delete undone)", XK_z, XK_Control_L, GLFW_KEY_Z, true,
       [&](const Drawn& f) { return same_x(clip_x(f, clip_b), b_x); }},
      {"Shift+Delete", XK_Delete, XK_Shift_L, GLFW_KEY_DELETE, true,
       [&](const Drawn& f) { return !f.clips.contains(clip_b) && same_x(clip_x(f, clip_c), b_x); }, true},
      {"Ctrl+Z (the ripple undone)", XK_z, XK_Control_L, GLFW_KEY_Z, true,
       [&](const Drawn& f) { return same_x(clip_x(f, clip_b), b_x) && same_x(clip_x(f, clip_c), c_x); }},
  };
  auto settle = [&] {
    // The window settles (its pictures decoded, the frames it owes drawn) and sleeps.
    std::size_t before = 0;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(i < 4 ? 400ms : 200ms);
      std::lock_guard lock(shared.mutex);
      if (i >= 4 && shared.drawn.size() == before) break;
      before = shared.drawn.size();
    }
  };
  for (const Key& key : keys) {
    if (key.click_b) {
      settle();
      const Drawn now = last();
      auto card = now.clips.find(clip_b);
      if (card == now.clips.end()) {
        fail(fmt::format("{}: B's card is not drawn to click", key.name));
        break;
      }
      if (!b_x) {
        b_x = clip_x(now, clip_b);
        c_x = clip_x(now, clip_c);
      }
      const ImVec2 c = card->second.center();
      x_screen::fake_move(d, ox + static_cast<int>(c.x), oy + static_cast<int>(c.y));
      std::this_thread::sleep_for(150ms);
      x_screen::fake_button(d, true);
      std::this_thread::sleep_for(150ms);
      x_screen::fake_button(d, false);
      if (!wait_for(shared, [&] { return last().selected == clip_b; }, 60s)) {
        fail(fmt::format("{}: a click on B's card did not choose it", key.name));
        break;
      }
    }
    if (key.settle) settle();
    else std::this_thread::sleep_for(1s);  // a second of playing, frames drawn all along
    const bool held_before = key.file != 0 && shared.holds(key.file, key.frame);
    const Clock::time_point sent = Clock::now();
    if (key.modifier != 0) x_screen::fake_key(d, key.modifier, true);
    x_screen::fake_key(d, key.sym, true);
    x_screen::fake_key(d, key.sym, false);
    if (key.modifier != 0) x_screen::fake_key(d, key.modifier, false);
    // When the window got the key, and the first frame after that which drew its answer.
    auto arrival = [&]() -> std::optional<Clock::time_point> {
      for (const auto& [k, t] : shared.arrived)
        if (k == key.glfw_key && t >= sent) return t;
      return std::nullopt;
    };
    auto answered = [&]() -> std::optional<std::size_t> {
      std::lock_guard lock(shared.mutex);
      const auto got = arrival();
      if (!got) return std::nullopt;
      for (std::size_t i = 0; i < shared.drawn.size(); ++i)
        if (shared.drawn[i].polled > *got && key.answered(shared.drawn[i])) return i;
      return std::nullopt;
    };
    if (!wait_for(shared, [&] { return answered().has_value(); }, 60s)) {
      std::lock_guard lock(shared.mutex);
      fail(fmt::format("{}: {}", key.name,
                       arrival() ? "its answer never showed" : "the key never reached the window"));
      continue;
    }
    const std::size_t answer = *answered();
    std::lock_guard lock(shared.mutex);
    const Clock::time_point got = *arrival();
    if (const char* t = std::getenv("OV_KEY_FRAME_TRACE"); t != nullptr && *t != 0)
      for (std::size_t i = 0; i < shared.drawn.size(); ++i)
        if (shared.drawn[i].polled > got - 300ms && i <= answer + 1)
          std::fprintf(stderr, "%s: frame %zu polled %+.1f ms after the key, playhead %lld, picture %d/%d, %s\n",
                       key.name, i, std::chrono::duration<double, std::milli>(shared.drawn[i].polled - got).count(),
                       static_cast<long long>(shared.drawn[i].playhead), shared.drawn[i].picture.file,
                       shared.drawn[i].picture.frame, shared.drawn[i].playing ? "playing" : "paused");
    int late = 0;
    for (std::size_t i = 0; i < answer; ++i) late += shared.drawn[i].polled > got ? 1 : 0;
    report.notes.push_back(fmt::format("{}: answered after {} frame(s) that missed it{}", key.name, late,
                                       key.file == 0 ? ""
                                       : held_before ? " (its frame decoded before the key)"
                                                     : " (its frame not decoded before the key)"));
    if (late > 0) {
      const Drawn& missed = shared.drawn[answer - static_cast<std::size_t>(late)];
      fail(fmt::format("{}: {} frame(s) drawn after the key reached the window before its answer (the first with the "
                       "playhead on {}, the picture of file {} frame {}, {})",
                       key.name, late, missed.playhead, missed.picture.file, missed.picture.frame,
                       missed.playing ? "playing" : "paused"));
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
  for (const model::Clip& c : app->project->clips_by_timeline[app->project->selected_timeline->str()]) {
    if (c.start_frame == kShotA) shared.clip_b = c.id.str();
    if (c.start_frame == kShotA + kShotB) shared.clip_c = c.id.str();
  }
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
  g_shared = &shared;
  g_window_key = glfwSetKeyCallback(w.window->native(), note_key);
  ov_app::ui::ItemRecorder items;
  ov_app::ui::set_item_recorder(&items);
  while (!w.window->should_close() && !shared.done) {
    w.window->wait_for_next_frame();
    const Clock::time_point polled = Clock::now();
    items.clear();
    w.window->begin_frame();
    w.app->update();
    w.window->end_frame(ov_app::theme::COLOR_BG_PANEL);
    Drawn drawn{polled, ov_app::timeline_view::playhead_frame(app->timeline_ui), picture_of(app->viewer)};
    drawn.playing = app->playing;
    drawn.rate = app->play_rate;
    drawn.pause_button = items.count("Pause") > 0;
    drawn.mark_in = items.count("mark_in") > 0;
    drawn.mark_out = items.count("mark_out") > 0;
    for (const ov_app::ui::ItemRect& r : items.items())
      if (r.name.starts_with("clip:")) drawn.clips.emplace(r.name.substr(5), r);
    if (app->timeline_ui.selected_clip) drawn.selected = app->timeline_ui.selected_clip->str();
    std::lock_guard lock(shared.mutex);
    shared.drawn.push_back(std::move(drawn));
  }
  ov_app::ui::set_item_recorder(nullptr);
  shared.ui_ended = true;
  driver.join();
  for (const std::string& n : report.notes) std::printf("%s\n", n.c_str());
  for (const std::string& f : report.failures) std::printf("FAIL: %s\n", f.c_str());
  return report.failures.empty() ? 0 : 1;
}
