// ov_keys_screen: the editor's keys on the program's own window under Xvfb, pressed as a
// person's keyboard and mouse send them (XTest), with what the viewer shows read off the X screen
// (keys_screen.sh runs it).
//
//   ov_keys_screen WORK_DIR
//
// The cut: shot A (file 1, 240 frames) on the video track; file 2 (B, 96 frames) waits in the
// bin. Every frame of both files is two flat halves whose colours name the file and the frame.
//   1. Space plays and Space pauses.
//   2. L, L, L shuttles forwards at 4x: the screen's frames go up; J then plays backwards: they go
//      down; K stops; K held with L steps one frame on, with J one back.
//   3. The Bin tab, B's card, then Home, Shift+→, I, Shift+→ and twelve →, O: B's own In and Out
//      (24 and 61, the frame after the one marked), with B's frame 60 in the viewer.
//   4. The Timeline tab, Home, Shift+→, I, Shift+→, ←, O: the timeline's marks 24 and 48.
//      F10 overwrites 24..48 with B from its frame 24 (the source fitted to the marks); Ctrl+Z
//      takes it back whole; F9 inserts the same and pushes the rest of A along.
//   5. A click on B's card and Shift+Delete close the cut up behind it; Ctrl+Z brings it back.
// The program's viewer decodes in the process: no GPU is needed. The settings file under $HOME
// must hold a signed-in session (xvfb_lib.sh writes one). Exit status: 0 every check held, 1 a
// check failed, 2 the test could not run.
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
#include "ov/testing/x_screen.hpp"
#include <X11/keysym.h>

namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
namespace fs = std::filesystem;
namespace x_screen = ov_testing::x_screen;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kFileA = 1;
constexpr int kFileB = 2;
constexpr int kLengthA = 240;
constexpr int kLengthB = 96;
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

// What the frame loop held at the end of its last frame.
struct Snapshot {
  uint64_t frames = 0;
  bool playing = false;
  double rate = 1.0;
  int64_t playhead = 0;
  uint8_t lower_view = 0;
  std::optional<std::string> bin_selected;
  std::optional<std::string> selected_clip;
  std::optional<int64_t> mark_in, mark_out;
  std::map<std::string, ov_app::transport::Marks> source_marks;
  std::vector<model::Clip> clips;  // by start
  std::vector<ov_app::ui::ItemRect> items;
  std::string status;
};

struct Shared {
  std::mutex mutex;
  Snapshot now;
  std::vector<Seen> seen;
  std::atomic<bool> done{false};
  std::atomic<bool> ui_ended{false};
};

Clock::time_point g_t0;
double now() { return std::chrono::duration<double>(Clock::now() - g_t0).count(); }
Shared* g_shared = nullptr;

Snapshot snapshot() {
  std::lock_guard lock(g_shared->mutex);
  return g_shared->now;
}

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
      for (const auto& i : shared.now.items)
        if (i.name == "viewer_image") image = i;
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

bool wait_for(const std::function<bool(const Snapshot&)>& pred, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!pred(snapshot())) {
    if (Clock::now() > until || g_shared->ui_ended) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The distinct frames of `file` the screen showed from `from` to `to`, in the order shown.
std::vector<int> frames_shown(double from, double to, int file) {
  std::lock_guard lock(g_shared->mutex);
  std::vector<int> out;
  for (const Seen& s : g_shared->seen)
    if (s.t >= from && s.t <= to && s.file == file && (out.empty() || out.back() != s.frame)) out.push_back(s.frame);
  return out;
}

std::string clips_text(const std::vector<model::Clip>& clips) {
  std::string out;
  for (const auto& c : clips)
    out += fmt::format("[{} at {} for {} from {}] ", c.name, c.start_frame, c.duration_frames, c.source_in_frame);
  return out;
}

struct Report {
  std::vector<std::string> failures;
  std::vector<std::string> notes;
};

class Person {
 public:
  Person(Display* d, int ox, int oy) : d_(d), ox_(ox), oy_(oy) {}

  void press(KeySym sym, bool down) {
    x_screen::fake_key(d_, sym, down);
    std::this_thread::sleep_for(40ms);
  }
  // A key tapped with its modifiers held around it.
  void tap(KeySym sym, std::vector<KeySym> mods = {}) {
    for (KeySym m : mods) press(m, true);
    press(sym, true);
    press(sym, false);
    for (KeySym m : mods) press(m, false);
    std::this_thread::sleep_for(60ms);
  }
  void move(float x, float y) {
    x_screen::fake_move(d_, ox_ + static_cast<int>(x), oy_ + static_cast<int>(y));
    std::this_thread::sleep_for(100ms);
  }
  void click(ov_app::ui::ItemRect r) {
    move(r.center().x, r.center().y);
    x_screen::fake_button(d_, true);
    std::this_thread::sleep_for(100ms);
    x_screen::fake_button(d_, false);
    std::this_thread::sleep_for(100ms);
  }

 private:
  Display* d_;
  int ox_, oy_;
};

std::optional<ov_app::ui::ItemRect> item(const Snapshot& s, const std::function<bool(const std::string&)>& named,
                                        size_t nth = 0) {
  for (const auto& i : s.items)
    if (named(i.name) && nth-- == 0) return i;
  return std::nullopt;
}

void drive(const char* display_name, const std::string& media_b, Report& report) {
  auto fail = [&](std::string why) { report.failures.push_back(std::move(why)); };
  Display* d = XOpenDisplay(display_name);
  if (d == nullptr || !x_screen::has_xtest(d)) {
    fail("no display with the XTest extension");
    if (d != nullptr) XCloseDisplay(d);
    return;
  }
  int ox = 0, oy = 0;
  const auto until = Clock::now() + 30s;
  while (!x_screen::window_origin(d, ox, oy) && Clock::now() < until) std::this_thread::sleep_for(50ms);
  Person p(d, ox, oy);
  if (!wait_for([](const Snapshot& s) { return item(s, [](auto& n) { return n == "ruler"; }).has_value(); }, 60s)) {
    fail("the timeline never showed");
    XCloseDisplay(d);
    return;
  }
  // Focus follows the pointer: over the timeline's rails.
  {
    const auto ruler = *item(snapshot(), [](auto& n) { return n == "ruler"; });
    p.move(ruler.min.x + 600.0f, ruler.max.y + 120.0f);
  }
  auto step = [&](const char* what, const std::function<bool(const Snapshot&)>& pred) {
    if (wait_for(pred, 60s)) return true;
    const Snapshot s = snapshot();
    fail(fmt::format("{} (playing {}, rate {}, playhead {}, marks {}..{}, clips {}, status '{}')", what, s.playing,
                     s.rate, s.playhead, s.mark_in.value_or(-1), s.mark_out.value_or(-1), clips_text(s.clips),
                     s.status));
    return false;
  };

  // 1. Space plays, Space pauses.
  p.tap(XK_space);
  if (!step("Space did not play", [](const Snapshot& s) { return s.playing && s.rate == 1.0 && s.playhead >= 12; }))
    return XCloseDisplay(d), void();
  p.tap(XK_space);
  if (!step("a second Space did not pause", [](const Snapshot& s) { return !s.playing; })) return XCloseDisplay(d), void();
  const int64_t paused_at = snapshot().playhead;
  std::this_thread::sleep_for(400ms);
  if (snapshot().playhead != paused_at) fail("the playhead moved on after the pause");

  // 2. L, L, L: 4x forwards; the screen's frames go up.
  p.tap(XK_Home);
  p.tap(XK_l);
  p.tap(XK_l);
  p.tap(XK_l);
  step("L, L, L did not shuttle at 4x", [](const Snapshot& s) { return s.playing && s.rate == 4.0; });
  double t = now();
  step("4x did not get far", [](const Snapshot& s) { return s.playhead >= 120; });
  std::vector<int> up = frames_shown(t, now(), kFileA);
  auto count_moves = [](const std::vector<int>& f, int& ups, int& downs) {
    ups = downs = 0;
    for (size_t i = 1; i < f.size(); ++i) (f[i] > f[i - 1] ? ups : downs)++;
  };
  int ups = 0, downs = 0;
  count_moves(up, ups, downs);
  if (ups < 3 || downs > 1) fail(fmt::format("at 4x the screen did not go forwards: {}", fmt::join(up, " ")));
  report.notes.push_back(fmt::format("L x3: {} distinct pictures of A in {:.2f} s ({:.0f} a second), largest step {}",
                                     up.size(), now() - t, static_cast<double>(up.size()) / std::max(now() - t, 1e-3),
                                     [&] {
                                       int m = 0;
                                       for (size_t i = 1; i < up.size(); ++i) m = std::max(m, up[i] - up[i - 1]);
                                       return m;
                                     }()));
  // J: backwards at 1x; the frames go down.
  p.tap(XK_j);
  step("J did not play backwards", [](const Snapshot& s) { return s.playing && s.rate == -1.0; });
  const int64_t from = snapshot().playhead;
  t = now();
  step("backwards did not get far", [&](const Snapshot& s) { return s.playhead <= from - 36 && s.playhead > 0; });
  std::vector<int> down = frames_shown(t, now(), kFileA);
  count_moves(down, ups, downs);
  if (downs < 3 || ups > 1) fail(fmt::format("J did not show the frames backwards: {}", fmt::join(down, " ")));
  report.notes.push_back(fmt::format("J: {} distinct pictures of A in {:.2f} s backwards", down.size(), now() - t));
  p.tap(XK_k);
  step("K did not stop", [](const Snapshot& s) { return !s.playing; });
  const int64_t stopped = snapshot().playhead;
  p.press(XK_k, true);
  p.tap(XK_l);
  p.press(XK_k, false);
  step("K held with L did not step a frame on", [&](const Snapshot& s) { return s.playhead == stopped + 1; });
  p.press(XK_k, true);
  p.tap(XK_j);
  p.tap(XK_j);
  p.press(XK_k, false);
  step("K held with J did not step frames back", [&](const Snapshot& s) { return s.playhead == stopped - 1; });
  if (snapshot().playing) fail("a K step left the cut playing");

  // 3. B's own In and Out, from the bin.
  auto tab = [&](const char* name, uint8_t view) {
    // The Bin tab's label counts the unseen items: "Bin (2)".
    const auto r = item(snapshot(), [&](auto& n) { return n == name || n.rfind(std::string(name) + " (", 0) == 0; });
    if (!r) return fail(fmt::format("no {} tab", name));
    p.click(*r);
    step(fmt::format("the {} tab did not open", name).c_str(), [&](const Snapshot& s) { return s.lower_view == view; });
  };
  tab("Bin", 2);
  for (size_t nth = 0; nth < 2 && snapshot().bin_selected != media_b; ++nth) {
    if (auto card = item(snapshot(), [](auto& n) { return n == "bin card"; }, nth)) p.click(*card);
    wait_for([](const Snapshot& s) { return s.bin_selected.has_value(); }, 10s);
  }
  if (snapshot().bin_selected != media_b) fail("B's card could not be chosen in the bin");
  p.tap(XK_Home);
  p.tap(XK_Right, {XK_Shift_L});
  p.tap(XK_i);
  p.tap(XK_Right, {XK_Shift_L});
  for (int i = 0; i < 12; ++i) p.tap(XK_Right);
  step("the arrows did not reach frame 60", [](const Snapshot& s) { return s.playhead == 60; });
  p.tap(XK_o);
  step("I and O did not mark B's own In and Out", [&](const Snapshot& s) {
    auto m = s.source_marks.find(media_b);
    return m != s.source_marks.end() && m->second == ov_app::transport::Marks{24, 61};
  });
  t = now();
  if (!wait_for([&](const Snapshot&) { return !frames_shown(0, now(), kFileB).empty() &&
                                             frames_shown(0, now(), kFileB).back() == 60; }, 60s))
    fail("the viewer did not show B's frame 60 while it was marked");

  // 4. The timeline's marks, then F10, Ctrl+Z, F9.
  tab("Timeline", 0);
  p.tap(XK_Home);
  p.tap(XK_Right, {XK_Shift_L});
  p.tap(XK_i);
  p.tap(XK_Right, {XK_Shift_L});
  p.tap(XK_Left);
  p.tap(XK_o);
  step("I and O did not set the timeline's marks 24 and 48",
       [](const Snapshot& s) { return s.mark_in == 24 && s.mark_out == 48; });
  auto is = [](const Snapshot& s, std::vector<std::array<int64_t, 3>> want) {
    if (s.clips.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i)
      if (s.clips[i].start_frame != want[i][0] || s.clips[i].duration_frames != want[i][1] ||
          s.clips[i].source_in_frame != want[i][2])
        return false;
    return true;
  };
  p.tap(XK_F10);
  step("F10 did not overwrite 24..48 with B from its frame 24",
       [&](const Snapshot& s) { return is(s, {{0, 24, 0}, {24, 24, 24}, {48, 192, 48}}); });
  p.tap(XK_z, {XK_Control_L});
  step("Ctrl+Z did not take the overwrite back", [&](const Snapshot& s) { return is(s, {{0, 240, 0}}); });
  p.tap(XK_F9);
  step("F9 did not insert B's marked stretch and push A along",
       [&](const Snapshot& s) { return is(s, {{0, 24, 0}, {24, 24, 24}, {48, 216, 24}}); });

  // 5. B's clip chosen with a click; Shift+Delete closes the cut up; Ctrl+Z brings it back.
  const Snapshot before = snapshot();
  const std::string b_clip = before.clips.size() == 3 ? before.clips[1].id.str() : std::string();
  if (auto card = item(before, [&](auto& n) { return n == "clip:" + b_clip; })) p.click(*card);
  step("a click did not choose B's clip", [&](const Snapshot& s) { return s.selected_clip == b_clip; });
  p.tap(XK_Delete, {XK_Shift_L});
  step("Shift+Delete did not close the cut up", [&](const Snapshot& s) { return is(s, {{0, 24, 0}, {24, 216, 24}}); });
  p.tap(XK_z, {XK_Control_L});
  step("Ctrl+Z did not bring the ripple-deleted clip back",
       [&](const Snapshot& s) { return is(s, {{0, 24, 0}, {24, 24, 24}, {48, 216, 24}}); });
  XCloseDisplay(d);
}

int cannot(const std::string& why) {
  std::fprintf(stderr, "ov_keys_screen: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ov_keys_screen WORK_DIR\n");
    return 2;
  }
  ov_core::sys::ignore_sigpipe();
  const char* display_name = std::getenv("DISPLAY");
  if (display_name == nullptr) return cannot("DISPLAY is not set");
  const fs::path work = argv[1];
  const fs::path outside = work / "outside";
  fs::create_directories(outside);
  const fs::path a = outside / "a.mp4", b = outside / "b.mp4";
  if (auto e = make_clip(a, kFileA, kLengthA); !e.empty()) return cannot("ffmpeg: " + e);
  if (auto e = make_clip(b, kFileB, kLengthB); !e.empty()) return cannot("ffmpeg: " + e);

  auto opened = ov_app::screen_test::open_program_workspace(work / "Night_Drive");
  if (!opened) return cannot(opened.error());
  ov_app::OrvaneApp* app = (*opened)->app.get();
  for (const fs::path& f : {a, b})
    app->run_human_command(cmd::ImportMedia{f.string(), model::MediaKind::Video, std::nullopt});
  if (app->project->bin_media.size() != 2) return cannot("import: " + app->status.value_or(""));
  auto item_of = [&](const std::string& name) {
    return *std::ranges::find_if(app->project->bin_media,
                                 [&](const model::MediaItem& m) { return m.rel_path.ends_with(name); });
  };
  const model::MediaItem item_a = item_of("a.mp4"), item_b = item_of("b.mp4");
  const std::string tl = app->project->selected_timeline->str();
  const auto& tracks = app->project->tracks_by_timeline[tl];
  auto video = std::ranges::find_if(tracks, [](const model::Track& t) { return t.kind == model::TrackKind::Video; });
  if (video == tracks.end()) return cannot("the new project has no video track");
  app->run_human_command(
      cmd::AddClip{video->id, "A", model::ClipSource{model::clip_source::Media{item_a.id}}, 0, kLengthA, 0, 1.0});
  if (app->project->clips_by_timeline[tl].size() != 1) return cannot("add clip: " + app->status.value_or(""));

  Shared shared;
  g_shared = &shared;
  Report report;
  g_t0 = Clock::now();
  ov_app::ui::ItemRecorder recorder;
  ov_app::ui::set_item_recorder(&recorder);
  std::jthread watcher([&] { watch_screen(shared, display_name); });
  std::jthread driver([&] {
    drive(display_name, item_b.id.str(), report);
    shared.done = true;
    ov_app::ui::wake_ui();
  });
  Display* own_display = glfwGetX11Display();
  auto error = ov_app::screen_test::run_frames(**opened, [&]() -> std::optional<std::string> {
    XSync(own_display, False);
    {
      std::lock_guard lock(shared.mutex);
      Snapshot& s = shared.now;
      ++s.frames;
      s.playing = app->playing;
      s.rate = app->play_rate;
      s.playhead = ov_app::timeline_view::playhead_frame(app->timeline_ui);
      s.lower_view = app->lower_view;
      s.bin_selected = app->bin.selected ? std::optional(app->bin.selected->str()) : std::nullopt;
      s.selected_clip =
          app->timeline_ui.selected_clip ? std::optional(app->timeline_ui.selected_clip->str()) : std::nullopt;
      s.source_marks.clear();
      for (const auto& [k, v] : app->bin.source_marks) s.source_marks.emplace(k, v);
      if (const auto* t = app->project->selected_timeline_record()) {
        s.mark_in = t->mark_in;
        s.mark_out = t->mark_out;
      }
      s.clips = app->project->clips_by_timeline[tl];
      std::ranges::sort(s.clips, {}, &model::Clip::start_frame);
      s.items = recorder.items();
      s.status = app->status.value_or("");
    }
    recorder.clear();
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
