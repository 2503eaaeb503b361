// ov_volume_screen: the program's own workspace in a real window under Xvfb, over a cut an agent
// made of a tone on the Dialogue track. A person's real mouse (XTest) expands the Dialogue rail
// and drags the sound clip's volume line up over several frames: the line follows the pointer,
// and letting go sends exactly one set_clip_gain, the person's, whose gain the clip then holds.
// Ctrl+Z (real keys) takes it back. Ends with status 0 when every check held (1 and the reason
// otherwise).
//
//   ov_volume_screen WORK_DIR
//
// The settings file under $HOME must hold a signed-in session (xvfb_lib.sh writes one).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ov/app/app.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/mcp/server.hpp"
#include "ov/ui/item_rects.hpp"
#include "program_workspace.hpp"

#include <GLFW/glfw3.h>

// Last: Xlib's macros (None, Status, Bool...) would break the headers above.
#include "ov/testing/x_screen.hpp"
#include <X11/keysym.h>

namespace fs = std::filesystem;
namespace x_screen = ov_testing::x_screen;
using ov_core::json::Value;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "ov_volume_screen: %s\n", why.c_str());
  return 1;
}

// A person's mouse and keys, through the XTest extension.
class Person {
 public:
  Person() : display_(XOpenDisplay(nullptr)) {}
  ~Person() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Person(const Person&) = delete;
  Person& operator=(const Person&) = delete;
  bool ok() const { return display_ != nullptr; }
  void move(int x, int y) {
    x_screen::fake_move(display_, x, y);
  }
  void button(bool down) {
    x_screen::fake_button(display_, down);
  }
  void key(KeySym sym, bool down) {
    x_screen::fake_key(display_, sym, down);
  }

 private:
  Display* display_;
};

using ov_app::screen_test::Step;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ov_volume_screen WORK_DIR\n");
    return 2;
  }
  ov_core::sys::ignore_sigpipe();
  const fs::path work = argv[1];
  fs::create_directories(work / "outside");
  {
    ov_core::sys::ProcessSpec spec;
    spec.program = ov_engine::video_io::find_bin("ffmpeg");
    spec.args = {"-y", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=6",
                 (work / "outside/tone.wav").string()};
    auto made = ov_core::sys::run(spec);
    if (!made || !made->success()) return fail("ffmpeg failed: " + (made ? made->stderr_bytes : made.error()));
  }
  auto opened = ov_app::screen_test::open_program_workspace(work / "Night_Drive");
  if (!opened) return fail(opened.error());
  ov_app::OrvaneApp* app = (*opened)->app.get();
  Person person;
  if (!person.ok()) return fail("no X display");
  ov_app::ui::ItemRecorder items;
  ov_app::ui::set_item_recorder(&items);
  std::vector<ov_app::ui::ItemRect> drawn;
  auto item = [&](std::string_view name) -> std::optional<ov_app::ui::ItemRect> {
    auto it = std::ranges::find_if(drawn, [&](const ov_app::ui::ItemRect& r) { return r.name == name; });
    if (it == drawn.end()) return std::nullopt;
    return *it;
  };
  int wx = 0, wy = 0;
  auto to_screen = [&](ImVec2 p) { return std::pair{wx + static_cast<int>(p.x), wy + static_cast<int>(p.y)}; };

  // The agent's tone on the Dialogue track, through the tools its `orvane mcp` reaches.
  ov_app::screen_test::AgentTools agent{*app};
  const auto state = agent.tool("get_project_state", Value::object());
  std::string dialogue;
  for (const auto& [tl, tracks] : state["tracks_by_timeline"].items())
    for (const auto& t : tracks)
      if (t["kind"] == "dialogue") dialogue = t["id"].get<std::string>();
  const std::string media = agent
                                .command({{"command", "import_media"},
                                          {"source_path", (work / "outside/tone.wav").string()},
                                          {"kind", "audio"},
                                          {"batch_label", nullptr}})["id"]
                                .get<std::string>();
  const std::string clip = agent
                               .command({{"command", "add_clip"},
                                         {"track_id", dialogue},
                                         {"name", "line"},
                                         {"source", {{"source_kind", "media"}, {"media_id", media}}},
                                         {"start_frame", 0},
                                         {"duration_frames", 120}})["id"]
                               .get<std::string>();
  if (agent.error) return fail(*agent.error);

  auto gain = [&]() -> std::optional<double> {
    for (const auto& [tl, clips] : app->project->clips_by_timeline)
      for (const auto& c : clips)
        if (c.id.str() == clip) return c.gain_db;
    return std::nullopt;
  };
  // The set_clip_gain entries of the history: how many, how many undone, and whether all are the
  // person's.
  auto entries = [&] {
    int n = 0, undone = 0;
    bool human = true;
    for (const auto& e : app->project->history) {
      if (e.command_name != "set_clip_gain") continue;
      ++n;
      undone += e.reverted ? 1 : 0;
      human = human && e.actor.is_human();
    }
    return std::tuple{n, undone, human};
  };

  const std::string vol = "vol:" + clip;
  float line_y = 0.0f;
  std::vector<float> dragged_ys;  // where the line was drawn while the pointer moved it
  std::vector<Step> steps;
  steps.push_back({"the Dialogue rail's expand button", [] {}, [&] { return item("expand:" + dialogue).has_value(); }});
  steps.push_back({"the Dialogue rail expanded",
                   [&] {
                     auto b = item("expand:" + dialogue);
                     auto [x, y] = to_screen(b->center());
                     person.move(x, y);
                     std::this_thread::sleep_for(std::chrono::milliseconds(60));
                     person.button(true);
                     std::this_thread::sleep_for(std::chrono::milliseconds(60));
                     person.button(false);
                   },
                   [&] { return item(vol).has_value(); }});
  int step_no = 0;
  steps.push_back({"the volume line pressed",
                   [&] {
                     line_y = item(vol)->center().y;
                     auto [x, y] = to_screen(item(vol)->center());
                     person.move(x, y);
                     std::this_thread::sleep_for(std::chrono::milliseconds(60));
                     person.button(true);
                   },
                   [&] { return true; }, 5.0});
  // Up 16 points in four moves, a frame or more apart (the expanded rail near the window's foot
  // leaves the line about 20 points of room up to +24 dB): the line follows, and nothing is sent
  // yet.
  constexpr int kMoves = 4;
  for (int k = 1; k <= kMoves; ++k) {
    steps.push_back({fmt::format("the volume line dragged, move {}", k),
                     [&, k] {
                       step_no = k;
                       auto [x, y] = to_screen(ImVec2(item(vol)->center().x, line_y - 4.0f * k));
                       person.move(x, y);
                     },
                     [&] {
                       auto v = item(vol);
                       if (!v || std::get<0>(entries()) != 0) return false;
                       dragged_ys.push_back(v->center().y);
                       return v->center().y < line_y - 4.0f * step_no + 2.0f;
                     },
                     10.0});
  }
  double dragged_gain = 0.0;
  steps.push_back({"let go: one set_clip_gain, the person's", [&] { person.button(false); },
                   [&] {
                     if (!(entries() == std::tuple{1, 0, true} && gain() && *gain() > 0.0)) return false;
                     dragged_gain = *gain();
                     return true;
                   }});
  steps.push_back({"the line stays where the drag left it", [] {},
                   [&] { return item(vol) && std::abs(item(vol)->center().y - (line_y - 4.0f * kMoves)) < 2.0f; }, 10.0});
  steps.push_back({"Ctrl+Z takes it back",
                   [&] {
                     person.key(XK_Control_L, true);
                     std::this_thread::sleep_for(std::chrono::milliseconds(40));
                     person.key(XK_z, true);
                     std::this_thread::sleep_for(std::chrono::milliseconds(40));
                     person.key(XK_z, false);
                     std::this_thread::sleep_for(std::chrono::milliseconds(40));
                     person.key(XK_Control_L, false);
                   },
                   [&] { return gain() == 0.0 && entries() == std::tuple{1, 1, true}; }});

  ov_app::screen_test::StepRunner runner(steps, [&] {
    const auto [n, undone, human] = entries();
    return fmt::format("the clip's gain is {} dB, {} set_clip_gain entries ({} undone, {})", gain().value_or(-999.0), n,
                       undone, human ? "the person's" : "not all the person's");
  });
  auto error = ov_app::screen_test::run_frames(**opened, [&]() -> std::optional<std::string> {
    if (agent.error) return agent.error;
    glfwGetWindowPos((*opened)->window->native(), &wx, &wy);
    drawn = items.items();
    items.clear();
    ov_app::ui::request_redraw();
    return runner.next();
  });
  if (runner.failure()) return fail(*runner.failure());
  if (error && *error != "done") return fail(*error);
  std::printf("one drag of the volume line up 16 points set the clip to %+.1f dB in one command; Ctrl+Z took it back\n",
              dragged_gain);
  return 0;
}
