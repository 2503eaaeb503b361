// ov_timeline_gestures_screen: a person's editing gestures on the timeline of the program's own
// window under Xvfb, sent as a real mouse and keyboard send them (XTest), and what each left in
// the project read back from the window's copy of it (timeline_gestures_screen.sh runs it).
//
//   ov_timeline_gestures_screen WORK_DIR
//
// The cut: shots A (frames 0-47) and B (48-95) of one ten-second file on the Video track, and a
// sound S (48-95) on the Dialogue track, which keeps sync. Then, in turn:
//   1. Alt and a drag of A's end 12 frames later ripples: A is 60 frames, and B and S start at
//      60; Ctrl+Z puts all three back;
//   2. a drag on the cut between A and B, 6 frames earlier, rolls it: A is 42 frames, B starts
//      at 42 and still ends at 96;
//   3. a drag of A's fade-in handle 10 frames in stores a 10-frame fade in;
//   4. a click on the cut and Ctrl+T add a 1 s (24-frame) dissolve centred on it;
//   5. a click on B, a Ctrl-click on S and a drag of B 24 frames later move both, as one
//      move_clips.
// The settings file under $HOME must hold a signed-in session (xvfb_lib.sh writes one). Exit
// status: 0 every check held, 1 a check failed, 2 the test could not run.
#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "program_workspace.hpp"

// Last: Xlib's macros would break the headers above.
#include "ov/testing/x_screen.hpp"
#include <X11/keysym.h>

namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
namespace fs = std::filesystem;
namespace x_screen = ov_testing::x_screen;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// What the window's copy held after the last frame, and where the items were drawn.
struct Shared {
  std::mutex mutex;
  std::map<std::string, ov_app::ui::ItemRect> items;
  std::map<std::string, model::Clip> clips;  // by name
  std::vector<model::Transition> transitions;
  std::vector<std::string> history;  // command names of the entries not undone, newest first
  std::string status;
  std::string a_id, b_id, s_id;
  std::atomic<bool> done{false};
  std::atomic<bool> ui_ended{false};
};

Shared* g_shared = nullptr;

bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until || g_shared->ui_ended) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The person: a mouse and keyboard on the X display.
class Person {
 public:
  Person(Display* d, int ox, int oy) : d_(d), ox_(ox), oy_(oy) {}

  void move(float x, float y) {
    x_screen::fake_move(d_, ox_ + static_cast<int>(x), oy_ + static_cast<int>(y));
  }
  void button(bool down) {
    x_screen::fake_button(d_, down);
  }
  void key(KeySym sym, bool down) {
    x_screen::fake_key(d_, sym, down);
  }
  // Modifiers are pressed a few frames before the pointer acts and let go after it, as a hand does.
  void hold(const std::vector<KeySym>& mods, bool down) {
    for (KeySym m : mods) key(m, down);
    std::this_thread::sleep_for(120ms);
  }
  void click(ImVec2 at, const std::vector<KeySym>& mods = {}) {
    move(at.x, at.y);
    std::this_thread::sleep_for(120ms);
    hold(mods, true);
    button(true);
    std::this_thread::sleep_for(100ms);
    button(false);
    std::this_thread::sleep_for(100ms);
    hold(mods, false);
  }
  // Press at `from`, move by dx in eight steps a frame or more apart, let go.
  void drag(ImVec2 from, float dx, const std::vector<KeySym>& mods = {}) {
    move(from.x, from.y);
    std::this_thread::sleep_for(120ms);
    hold(mods, true);
    button(true);
    std::this_thread::sleep_for(100ms);
    for (int i = 1; i <= 8; ++i) {
      move(from.x + dx * static_cast<float>(i) / 8.0f, from.y);
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(100ms);
    button(false);
    std::this_thread::sleep_for(100ms);
    hold(mods, false);
  }
  void tap(const std::vector<KeySym>& mods, KeySym k) {
    hold(mods, true);
    key(k, true);
    std::this_thread::sleep_for(60ms);
    key(k, false);
    std::this_thread::sleep_for(60ms);
    hold(mods, false);
  }

 private:
  Display* d_;
  int ox_, oy_;
};

struct Report {
  std::vector<std::string> failures;
  std::vector<std::string> notes;
};

// The clips' places, as "A 0+48 B 48+48 S 48+48".
std::string places(Shared& s) {
  std::lock_guard lock(s.mutex);
  std::string out;
  for (const char* n : {"A", "B", "S"}) {
    auto it = s.clips.find(n);
    if (it == s.clips.end()) continue;
    out += fmt::format("{}{} {}+{}", out.empty() ? "" : " ", n, it->second.start_frame, it->second.duration_frames);
  }
  return out;
}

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
  Person person(d, ox, oy);
  std::string a, b, s;
  {
    std::lock_guard lock(shared.mutex);
    a = shared.a_id, b = shared.b_id, s = shared.s_id;
  }
  auto item = [&](const std::string& name) -> std::optional<ov_app::ui::ItemRect> {
    std::lock_guard lock(shared.mutex);
    auto it = shared.items.find(name);
    if (it == shared.items.end()) return std::nullopt;
    return it->second;
  };
  auto settle = [&](const std::string& name) {
    // Drawn, and two more frames for hover to settle.
    if (!wait_for([&] { return item(name).has_value(); }, 60s)) return false;
    std::this_thread::sleep_for(200ms);
    return true;
  };
  auto expect_places = [&](const std::string& want, const std::string& what) {
    if (!wait_for([&] { return places(shared) == want; }, 20s))
      fail(fmt::format("{}: the clips are at {}, expected {} (status: {})", what, places(shared), want,
                       [&] { std::lock_guard lock(shared.mutex); return shared.status; }()));
  };
  const std::string initial = "A 0+48 B 48+48 S 48+48";
  expect_places(initial, "before any gesture");
  if (!settle("trim:" + a)) {
    fail("A's card was never drawn");
    XCloseDisplay(d);
    return;
  }

  // 1. Ripple with Alt, then Ctrl+Z.
  person.drag(item("trim:" + a)->center(), 36.0f, {XK_Alt_L});
  expect_places("A 0+60 B 60+48 S 60+48", "Alt-drag of A's end by 12 frames");
  person.tap({XK_Control_L}, XK_z);
  expect_places(initial, "Ctrl+Z after the ripple");

  // 2. Roll the cut between A and B.
  settle("cut:" + a);
  person.drag(item("cut:" + a)->center(), -18.0f);
  expect_places("A 0+42 B 42+54 S 48+48", "a drag on the cut between A and B");

  // 3. A's fade in.
  settle("fade_in:" + a);
  person.drag(item("fade_in:" + a)->center(), 30.0f);
  if (!wait_for([&] { std::lock_guard lock(shared.mutex); return shared.clips["A"].fade_in_frames == 10; }, 20s))
    fail(fmt::format("the fade handle dragged 10 frames in left A's fade in at {}",
                     [&] { std::lock_guard lock(shared.mutex); return shared.clips["A"].fade_in_frames; }()));

  // 4. Ctrl+T on the chosen cut.
  settle("cut:" + a);
  person.click(item("cut:" + a)->center());
  std::this_thread::sleep_for(200ms);
  person.tap({XK_Control_L}, XK_t);
  if (!wait_for([&] { std::lock_guard lock(shared.mutex); return !shared.transitions.empty(); }, 20s)) {
    fail(fmt::format("Ctrl+T on the cut added no transition (status: {})",
                     [&] { std::lock_guard lock(shared.mutex); return shared.status; }()));
  } else {
    std::lock_guard lock(shared.mutex);
    const model::Transition& t = shared.transitions.front();
    if (t.duration_frames != 24 || t.alignment != model::TransitionAlignment::Center ||
        t.kind != model::TransitionKind::CrossDissolve || t.from_clip_id.str() != a || t.to_clip_id.str() != b)
      fail(fmt::format("Ctrl+T added a {}-frame transition, alignment {}, kind {}", t.duration_frames,
                       static_cast<int>(t.alignment), static_cast<int>(t.kind)));
  }

  // 5. B, then S with Ctrl, dragged together.
  settle("clip:" + b);
  person.click(item("clip:" + b)->center());
  settle("clip:" + s);
  person.click(item("clip:" + s)->center(), {XK_Control_L});
  std::this_thread::sleep_for(200ms);
  person.drag(item("clip:" + b)->center(), 72.0f);
  expect_places("A 0+42 B 66+54 S 72+48", "B and S chosen with Ctrl-click, B dragged 24 frames");
  {
    std::lock_guard lock(shared.mutex);
    if (shared.history.empty() || shared.history.front() != "move_clips")
      fail(fmt::format("the newest history entry is {}, expected one move_clips",
                       shared.history.empty() ? "none" : shared.history.front()));
    else if (shared.history.size() > 1 && shared.history[1] == "move_clips")
      fail("the drag of two clips made more than one history entry");
  }
  XCloseDisplay(d);
}

using ov_app::screen_test::track_of;

int cannot(const std::string& why) {
  std::fprintf(stderr, "ov_timeline_gestures_screen: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ov_timeline_gestures_screen WORK_DIR\n");
    return 2;
  }
  ov_core::sys::ignore_sigpipe();
  const char* display_name = std::getenv("DISPLAY");
  if (display_name == nullptr) return cannot("DISPLAY is not set");
  const fs::path work = argv[1];
  const fs::path outside = work / "outside";
  fs::create_directories(outside);
  const fs::path shot = outside / "shot.mp4";
  {
    ov_core::sys::ProcessSpec spec;
    spec.program = ov_engine::video_io::find_bin("ffmpeg");
    spec.args = {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x36:rate=24:duration=10",
                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", shot.string()};
    auto made = ov_core::sys::run(spec);
    if (!made || !made->success()) return cannot("ffmpeg could not make the shot");
  }

  auto opened = ov_app::screen_test::open_program_workspace(work / "Night_Drive");
  if (!opened) return cannot(opened.error());
  ov_app::OrvaneApp* app = (*opened)->app.get();
  app->run_human_command(cmd::ImportMedia{shot.string(), model::MediaKind::Video, std::nullopt});
  if (app->project->bin_media.size() != 1) return cannot("import: " + app->status.value_or(""));
  const auto media = app->project->bin_media.front().id;
  const model::Track* video = track_of(*app->project, model::TrackKind::Video);
  const model::Track* dialogue = track_of(*app->project, model::TrackKind::Dialogue);
  if (video == nullptr || dialogue == nullptr) return cannot("the new project has no Video or Dialogue track");
  const auto video_id = video->id, dialogue_id = dialogue->id;
  app->run_human_command(cmd::AddClip{video_id, "A", model::ClipSource{model::clip_source::Media{media}}, 0, 48, 0, 1.0});
  app->run_human_command(cmd::AddClip{video_id, "B", model::ClipSource{model::clip_source::Media{media}}, 48, 48, 48, 1.0});
  app->run_human_command(
      cmd::AddClip{dialogue_id, "S", model::ClipSource{model::clip_source::Title{"sfx:boom"}}, 48, 48, 0, 1.0});
  const std::string tl = app->project->selected_timeline->str();
  if (app->project->clips_by_timeline[tl].size() != 3) return cannot("add clip: " + app->status.value_or(""));

  Shared shared;
  g_shared = &shared;
  for (const auto& c : app->project->clips_by_timeline[tl]) {
    if (c.name == "A") shared.a_id = c.id.str();
    if (c.name == "B") shared.b_id = c.id.str();
    if (c.name == "S") shared.s_id = c.id.str();
  }
  Report report;
  ov_app::ui::ItemRecorder recorder;
  ov_app::ui::set_item_recorder(&recorder);
  std::jthread driver([&] {
    drive(shared, display_name, report);
    shared.done = true;
    ov_app::ui::wake_ui();
  });
  auto error = ov_app::screen_test::run_frames(**opened, [&]() -> std::optional<std::string> {
    {
      std::lock_guard lock(shared.mutex);
      shared.items.clear();
      for (const auto& it : recorder.items()) shared.items.insert_or_assign(it.name, it);
      shared.clips.clear();
      for (const auto& c : app->project->clips_by_timeline[tl]) shared.clips.insert_or_assign(c.name, c);
      shared.transitions = app->project->transitions_by_timeline[tl];
      shared.history.clear();
      for (const auto& h : app->project->history)
        if (!h.reverted) shared.history.push_back(h.command_name);
      shared.status = app->status.value_or("");
    }
    recorder.clear();
    if (shared.done) return std::string();
    return std::nullopt;
  });
  shared.ui_ended = true;
  driver.join();
  ov_app::ui::set_item_recorder(nullptr);
  if (error && !error->empty()) return cannot(*error);
  for (const std::string& n : report.notes) std::printf("%s\n", n.c_str());
  for (const std::string& f : report.failures) std::printf("FAIL: %s\n", f.c_str());
  if (report.failures.empty()) std::printf("ripple, undo, roll, fade handle, Ctrl+T and a two-clip move all held\n");
  return report.failures.empty() ? 0 : 1;
}
