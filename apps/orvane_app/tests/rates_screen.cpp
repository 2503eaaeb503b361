// ov_rates_screen: footage at other frame rates on a 24 fps cut, in the program's own window.
// Three files at 30, 25 and 29.97 fps, each frame carrying its file and its own frame number as
// coloured blocks, are cut by an agent into shots from an in-point of 36 (and the 30 fps file
// once more at 2.0x). Source frames count at the timeline's rate, so timeline frame f of a shot
// must show the file's frame nearest (in + (f - start) x speed) / 24 s: for 30 fps footage
// round(n x 30 / 24), halves to the later frame. It checks, and ends with status 0 when every
// check held (1 and the reason otherwise):
//   - paused, the screen (read through XGetImage) shows that frame at each frame asked;
//   - played through (Play clicked through XTest), every picture read is one the cut shows,
//     and the window draws about once a picture, not as fast as it can;
//   - the agent's export_cut shows that frame at every frame of the cut, and the same frame
//     as the paused viewer.
//
//   ov_rates_screen WORK_DIR
//
// The settings file under $HOME must hold a signed-in session (xvfb_lib.sh writes one).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ov/app/app.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/mcp/server.hpp"
#include "ov/testing/coded_frames.hpp"
#include "ov/ui/item_rects.hpp"
#include "program_workspace.hpp"

#include <GLFW/glfw3.h>

// Last: Xlib's macros (None, Status, Bool...) would break the headers above.
#include "ov/testing/x_screen.hpp"

namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;
namespace fs = std::filesystem;
using ov_core::json::Value;
using ov_testing::FrameCode;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kFileFrames = 110;
constexpr int64_t kIn = 36;
constexpr int64_t kShot = 24;

int fail(const std::string& why) {
  std::fprintf(stderr, "ov_rates_screen: %s\n", why.c_str());
  return 1;
}

using ov_testing::x_screen::code_text;
using ov_testing::x_screen::ScreenReader;

struct File {
  int number;
  uint32_t num, den;  // its rate
};
const File kFiles[] = {{1, 30, 1}, {2, 25, 1}, {3, 30000, 1001}};

// A shot of the cut: timeline frames [start, start + kShot) of `file` from kIn at `speed`.
struct Shot {
  int64_t start;
  const File* file;
  int64_t speed;
};
const Shot kShots[] = {{0, &kFiles[0], 1}, {24, &kFiles[1], 1}, {48, &kFiles[2], 1}, {72, &kFiles[0], 2}};
constexpr int64_t kCutFrames = 96;

// The file frame nearest source frame n of a 24 fps timeline: round(n x num / (24 x den)), a
// half to the later frame, in whole numbers.
int nearest(int64_t n, const File& file) {
  return static_cast<int>((2 * n * file.num + 24 * file.den) / (48 * int64_t{file.den}));
}

FrameCode wanted_at(int64_t f) {
  for (const Shot& s : kShots) {
    if (f >= s.start && f < s.start + kShot) return {s.file->number, nearest(kIn + (f - s.start) * s.speed, *s.file)};
  }
  return {};
}

using ov_app::screen_test::Step;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ov_rates_screen WORK_DIR\n");
    return 2;
  }
  ov_core::sys::ignore_sigpipe();
  const fs::path work = argv[1];
  fs::create_directories(work / "outside");
  for (const File& file : kFiles) {
    ov_core::sys::ProcessSpec spec;
    spec.program = ov_engine::video_io::find_bin("ffmpeg");
    spec.args = {"-y", "-v", "error"};
    for (std::string& a : ov_testing::coded_clip_args(file.number, kFileFrames, kWidth, kHeight, file.num, file.den))
      spec.args.push_back(std::move(a));
    spec.args.push_back((work / fmt::format("outside/coded{}.mp4", file.number)).string());
    auto made = ov_core::sys::run(spec);
    if (!made || !made->success()) return fail("ffmpeg failed: " + (made ? made->stderr_bytes : made.error()));
  }
  auto opened = ov_app::screen_test::open_program_workspace(work / "Night_Drive");
  if (!opened) return fail(opened.error());
  ov_app::OrvaneApp* app = (*opened)->app.get();
  ScreenReader screen;
  if (!screen.ok()) return fail("no X display");
  ov_app::ui::ItemRecorder items;
  ov_app::ui::set_item_recorder(&items);
  std::vector<ov_app::ui::ItemRect> drawn;
  auto item = [&](std::string_view name) -> std::optional<ov_app::ui::ItemRect> {
    auto it = std::ranges::find_if(drawn, [&](const ov_app::ui::ItemRect& r) { return r.name == name; });
    if (it == drawn.end()) return std::nullopt;
    return *it;
  };

  // What the person did: import the files and fill the work area with the viewer.
  for (const File& file : kFiles)
    app->run_human_command(cmd::ImportMedia{(work / fmt::format("outside/coded{}.mp4", file.number)).string(),
                                            model::MediaKind::Video, std::nullopt});
  if (app->project->bin_media.size() != std::size(kFiles)) return fail("import: " + app->status.value_or(""));
  std::map<int, std::string> media;
  for (const model::MediaItem& m : app->project->bin_media)
    for (const File& file : kFiles)
      if (m.rel_path.find(fmt::format("coded{}", file.number)) != std::string::npos) media[file.number] = m.id.str();
  app->filled_panel = ov_app::kPanelViewer;

  // What the agent does, through the tools its `orvane mcp` reaches.
  ov_app::screen_test::AgentTools agent{*app};
  const auto state = agent.tool("get_project_state", Value::object());
  if (state["timelines"][0]["fps_num"] != 24 || state["timelines"][0]["fps_den"] != 1)
    return fail("the new project's timeline does not run at 24 fps");
  std::string video_track;
  for (const auto& [tl, tracks] : state["tracks_by_timeline"].items())
    for (const auto& t : tracks)
      if (t["kind"] == "video") video_track = t["id"].get<std::string>();
  for (const Shot& s : kShots) {
    const std::string id =
        agent
            .command({{"command", "add_clip"},
                      {"track_id", video_track},
                      {"name", fmt::format("shot at {}", s.start)},
                      {"source", Value{{"source_kind", "media"}, {"media_id", media[s.file->number]}}},
                      {"start_frame", s.start},
                      {"duration_frames", kShot},
                      {"source_in_frame", kIn},
                      {"speed", 1.0}})["id"]
            .get<std::string>();
    if (s.speed != 1)
      agent.command({{"command", "set_clip_speed"}, {"clip_id", id}, {"speed", static_cast<double>(s.speed)}});
  }
  if (agent.error) return fail(*agent.error);

  auto frame_now = [&] { return static_cast<int64_t>(std::floor(app->timeline_ui.playhead_secs * 24.0 + 1e-6)); };
  auto park = [&](int64_t f) {
    app->playing = false;
    app->timeline_ui.playhead_secs = (static_cast<double>(f) + 0.5) / 24.0;
    ov_app::ui::request_redraw();
  };
  std::map<int64_t, FrameCode> paused;  // what the paused viewer showed
  std::vector<Step> steps;
  for (const Shot& s : kShots) {
    for (int64_t k : {0, 1, 2, 3, 12, 23}) {
      const int64_t f = s.start + k;
      const FrameCode want = wanted_at(f);
      steps.push_back({fmt::format("paused at frame {}: {}", f, code_text(want)), [&, f] { park(f); },
                       [&, f, want] {
                         if (screen.code() != want) return false;
                         paused[f] = want;
                         return true;
                       }});
    }
  }
  std::vector<std::pair<int64_t, std::optional<FrameCode>>> played;  // playhead frame, screen
  steps.push_back({"parked at the start", [&] { park(0); }, [&] { return screen.code() == wanted_at(0); }});
  steps.push_back({"Play pressed",
                   [&] {
                     if (auto play = item("Play"))
                       screen.press(static_cast<int>(play->center().x), static_cast<int>(play->center().y));
                   },
                   [&] { return true; }, 5.0});
  steps.push_back({"Play released, the cut plays through", [&] { screen.release(); },
                   [&] {
                     if (app->playing) played.emplace_back(frame_now(), screen.code());
                     return frame_now() >= kCutFrames - 6;
                   },
                   60.0});

  ov_app::screen_test::StepRunner runner(
      steps, [&] { return "the screen shows " + code_text(screen.code()); }, [&] { return screen.placed(); });
  auto error = ov_app::screen_test::run_frames(**opened, [&]() -> std::optional<std::string> {
    if (agent.error) return agent.error;
    drawn = items.items();
    if (auto image = item("viewer_image")) {
      int wx = 0, wy = 0;
      glfwGetWindowPos((*opened)->window->native(), &wx, &wy);
      screen.place(wx + static_cast<int>(image->min.x), wy + static_cast<int>(image->min.y),
                   static_cast<int>(image->width()), static_cast<int>(image->height()));
    }
    items.clear();
    // While the cut plays the program paces its own frames.
    if (!app->playing) ov_app::ui::request_redraw();
    return runner.next();
  });
  if (runner.failure()) return fail(*runner.failure());
  if (error && *error != "done") return fail(*error);

  // Playing, each picture read is one the cut shows (a frame of another numbering would be a
  // frame no timeline frame asks for).
  std::set<std::pair<int, int>> shown_by_cut;
  for (int64_t f = 0; f < kCutFrames; ++f) shown_by_cut.insert({wanted_at(f).file, wanted_at(f).frame});
  size_t read = 0;
  for (const auto& [f, seen] : played) {
    if (!seen) continue;
    ++read;
    if (!shown_by_cut.contains({seen->file, seen->frame}))
      return fail(fmt::format("playing, at frame {} the screen showed {}, which the cut never shows", f,
                              code_text(seen)));
  }
  std::printf("playing: %zu coded pictures read, each one the cut shows\n", read);
  if (read < 10) return fail(fmt::format("playing, only {} coded pictures were read", read));
  // Playing, the window draws when the picture moves: a frame drawn as fast as the machine allows
  // would cost cores for pictures nobody sees. Input and arriving frames add a few.
  size_t pictures = 0;
  for (size_t i = 0; i < played.size(); ++i) pictures += (i == 0 || played[i].first != played[i - 1].first) ? 1 : 0;
  std::printf("playing: %zu frames drawn for %zu pictures\n", played.size(), pictures);
  if (static_cast<double>(played.size()) > 1.5 * static_cast<double>(pictures) + 5)
    return fail(fmt::format("playing, the window drew {} frames for {} pictures", played.size(), pictures));

  // The agent's export: every frame the file's frame at its instant, and the paused viewer's.
  const Value exported = agent.tool("export_cut", {{"max_frames", kCutFrames}, {"width", kWidth}, {"height", kHeight}});
  if (agent.error) return fail(*agent.error);
  auto frames = ov_engine::video_io::decode_video_frames_fit_rgba8(exported["abs_path"].get<std::string>(), kWidth,
                                                                  kHeight, 24, kCutFrames);
  if (!frames || frames->size() != static_cast<size_t>(kCutFrames)) return fail("the export could not be read back");
  int right = 0;
  for (int64_t f = 0; f < kCutFrames; ++f) {
    const auto code = ov_testing::read_code((*frames)[static_cast<size_t>(f)], kWidth, kHeight);
    if (code == wanted_at(f)) ++right;
    else std::fprintf(stderr, "export frame %lld: %s, wanted %s\n", static_cast<long long>(f), code_text(code).c_str(),
                      code_text(wanted_at(f)).c_str());
    if (auto seen = paused.find(f); seen != paused.end() && code != seen->second)
      return fail(fmt::format("at frame {} the viewer showed {} and the export {}", f, code_text(seen->second),
                              code_text(code)));
  }
  std::printf("export: %d of %lld frames are the file's frame at their instant; viewer and export agree at %zu\n",
              right, static_cast<long long>(kCutFrames), paused.size());
  if (right != kCutFrames) return fail("the export shows other frames than the files' at their instants");
  std::printf("every check held\n");
  return 0;
}
