// ov_cut_screen: the program's own workspace in a real window, its viewer filling the work area,
// over a cut an agent makes of two files whose every frame carries its file and frame number
// as coloured blocks; the picture is read off the X screen (XGetImage), as a person sees it.
// It checks, in order, and ends with status 0 when every check held (1 and the reason
// otherwise):
//   - paused on a 2.0x shot, the viewer shows source frames two apart (0, 2, 4 ...);
//   - paused anywhere in a hold (freeze_frame), its one frame; after it, the shot goes on;
//   - a title on a second video track shows over the shot of the track below (not the
//     empty-project placeholder);
//   - an agent's set_clip_grade changes the picture on the screen, and the clip keeps it;
//   - played through the hold (Play clicked through XTest), every picture while the playhead is
//     in it is that one frame;
//   - Export Still (clicked) of a graded, titled frame and the agent's export_cut of the cut
//     at the viewer's picture size agree within 2 levels a channel on average;
//   - the screen's picture of a shot under a plug-in band with stored values and a key, and of a
//     title over nothing, each agree with export_cut's frame at the viewer's picture size
//     within 2 levels a channel on average.
//
//   ov_cut_screen WORK_DIR
//
// The settings file under $HOME must hold a signed-in session (xvfb_lib.sh writes one).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ov/app/app.hpp"
#include "ov/app/viewer/marks.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/image.hpp"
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
using Clock = std::chrono::steady_clock;
using ov_testing::FrameCode;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;

int fail(const std::string& why) {
  std::fprintf(stderr, "ov_cut_screen: %s\n", why.c_str());
  return 1;
}

using ov_testing::x_screen::code_text;
using ov_testing::x_screen::ScreenReader;

// The mean level of the grey left of the middle, under the blocks and away from any title.
double grey_level(const ScreenReader& screen) {
  int w = 0, h = 0;
  const auto rgba = screen.grab(0.04, 0.45, 0.2, 0.6, w, h);
  double sum = 0;
  for (size_t i = 0; i < rgba.size(); i += 4) sum += (rgba[i] + rgba[i + 1] + rgba[i + 2]) / 3.0;
  return sum / std::max<size_t>(rgba.size() / 4, 1);
}

// Pixels near white in the picture's middle band (a title's letters over the grey).
size_t light_pixels(const ScreenReader& screen) {
  int w = 0, h = 0;
  const auto rgba = screen.grab(0.0, 0.3, 1.0, 0.75, w, h);
  size_t n = 0;
  for (size_t i = 0; i < rgba.size(); i += 4)
    if (rgba[i] > 200 && rgba[i + 1] > 200 && rgba[i + 2] > 200) ++n;
  return n;
}

using ov_app::screen_test::Step;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ov_cut_screen WORK_DIR\n");
    return 2;
  }
  ov_core::sys::ignore_sigpipe();
  const fs::path work = argv[1];
  fs::create_directories(work / "outside");
  for (int file : {1, 2}) {
    ov_core::sys::ProcessSpec spec;
    spec.program = ov_engine::video_io::find_bin("ffmpeg");
    spec.args = {"-y", "-v", "error"};
    for (std::string& a : ov_testing::coded_clip_args(file, 160, kWidth, kHeight)) spec.args.push_back(std::move(a));
    spec.args.push_back((work / fmt::format("outside/coded{}.mp4", file)).string());
    auto made = ov_core::sys::run(spec);
    if (!made || !made->success()) return fail("ffmpeg failed: " + (made ? made->stderr_bytes : made.error()));
  }
  auto opened = ov_app::screen_test::open_program_workspace(work / "Night_Drive");
  if (!opened) return fail(opened.error());
  ov_app::OrvaneApp* app = (*opened)->app.get();
  const fs::path root = app->project->root;
  ScreenReader screen;
  if (!screen.ok()) return fail("no X display");
  ov_app::ui::ItemRecorder items;
  ov_app::ui::set_item_recorder(&items);
  // The items the last frame drew (the recorder is emptied for each frame).
  std::vector<ov_app::ui::ItemRect> drawn;
  auto item = [&](std::string_view name) -> std::optional<ov_app::ui::ItemRect> {
    auto it = std::ranges::find_if(drawn, [&](const ov_app::ui::ItemRect& r) { return r.name == name; });
    if (it == drawn.end()) return std::nullopt;
    return *it;
  };

  // What the person did: import the two files and fill the work area with the viewer.
  for (int file : {1, 2})
    app->run_human_command(cmd::ImportMedia{(work / fmt::format("outside/coded{}.mp4", file)).string(),
                                            model::MediaKind::Video, std::nullopt});
  if (app->project->bin_media.size() != 2) return fail("import: " + app->status.value_or(""));
  std::string media[3];
  for (const model::MediaItem& m : app->project->bin_media)
    media[m.rel_path.find("coded1") != std::string::npos ? 1 : 2] = m.id.str();
  app->filled_panel = ov_app::kPanelViewer;

  // What the agent does, through the tools its `orvane mcp` reaches.
  ov_app::screen_test::AgentTools agent{*app};
  const auto state = agent.tool("get_project_state", Value::object());
  std::string video_track;
  for (const auto& [tl, tracks] : state["tracks_by_timeline"].items())
    for (const auto& t : tracks)
      if (t["kind"] == "video") video_track = t["id"].get<std::string>();
  const std::string timeline = state["timelines"][0]["id"].get<std::string>();
  auto place = [&](const std::string& track, Value source, int64_t start, int64_t duration, int64_t source_in) {
    return agent
        .command({{"command", "add_clip"},
                  {"track_id", track},
                  {"name", fmt::format("clip at {}", start)},
                  {"source", std::move(source)},
                  {"start_frame", start},
                  {"duration_frames", duration},
                  {"source_in_frame", source_in},
                  {"speed", 1.0}})["id"]
        .get<std::string>();
  };
  auto file = [&](int n) { return Value{{"source_kind", "media"}, {"media_id", media[n]}}; };
  // 0-23: file 1 at 2.0x from 0. 24-71: file 2 from 0, held at 36 for 24 frames (frame 12).
  // 72-119: file 1 from 60, under a title on a second video track above the Video track.
  // 120-143: file 2 from 60, graded later, under a title on the Titles track.
  const std::string fast = place(video_track, file(1), 0, 24, 0);
  agent.command({{"command", "set_clip_speed"}, {"clip_id", fast}, {"speed", 2.0}});
  const std::string shot = place(video_track, file(2), 24, 48, 0);
  agent.command({{"command", "freeze_frame"}, {"clip_id", shot}, {"at_frame", 36}, {"hold_frames", 24}});
  place(video_track, file(1), 72, 48, 60);
  const std::string graded = place(video_track, file(2), 120, 24, 60);
  const std::string upper = agent
                                .command({{"command", "add_track"},
                                          {"timeline_id", timeline},
                                          {"name", "V2"},
                                          {"kind", "video"},
                                          {"order_index", 1}})["id"]
                                .get<std::string>();
  place(upper, Value{{"source_kind", "title"}, {"text", "NIGHT DRIVE"}}, 72, 48, 0);
  std::string titles_track;
  for (const auto& [tl, tracks] : state["tracks_by_timeline"].items())
    for (const auto& t : tracks)
      if (t["kind"] == "titles") titles_track = t["id"].get<std::string>();
  place(titles_track, Value{{"source_kind", "title"}, {"text", "THE END"}}, 120, 24, 0);
  // 144-167: file 1 from 0 under a plug-in band keeping its own values and a key. 168-191: a
  // title over nothing.
  std::string plugins_track;
  for (const auto& [tl, tracks] : state["tracks_by_timeline"].items())
    for (const auto& t : tracks)
      if (t["kind"] == "plugins") plugins_track = t["id"].get<std::string>();
  place(video_track, file(1), 144, 24, 0);
  const std::string band =
      place(plugins_track, Value{{"source_kind", "title"}, {"text", "plugin:official.film_look"}}, 144, 24, 0);
  agent.tool("set_clip_effect",
             {{"clip_id", band},
              {"effect_json",
               // No grain: noise is what an encoder loses most of.
               {{"values", {{"grain", 0.0}, {"flicker", 0.0}, {"density", 0.8}}},
                {"key", {{"color", {0.5, 0.5, 0.5}}, {"tolerance", 0.2}, {"softness", 0.1}, {"spill", 0.0}}}}}});
  place(titles_track, Value{{"source_kind", "title"}, {"text", "OVER NOTHING"}}, 168, 24, 0);
  if (agent.error) return fail(*agent.error);

  auto frame_now = [&] { return static_cast<int64_t>(std::floor(app->timeline_ui.playhead_secs * 24.0 + 1e-6)); };
  auto park = [&](int64_t f) {
    app->playing = false;
    // Inside the frame, clear of its edges.
    app->timeline_ui.playhead_secs = (static_cast<double>(f) + 0.5) / 24.0;
    ov_app::ui::request_redraw();
  };
  // Paused at f, the screen comes to show `want` (a stand-in may show first while it decodes).
  auto shows = [&](int64_t f, FrameCode want) {
    return Step{fmt::format("paused at frame {}: {}", f, code_text(want)), [&, f] { park(f); },
                [&, want] { return screen.code() == want; }};
  };

  double ungraded_level = 0;
  std::vector<std::pair<int64_t, std::optional<FrameCode>>> played;  // playhead frame, screen
  std::optional<std::string> still_path;
  std::vector<Step> steps;
  // A 2.0x shot: source frames two apart.
  for (int64_t f : {0, 1, 2, 3, 11, 23}) steps.push_back(shows(f, {1, static_cast<int>(2 * f)}));
  // The hold and the shot around it.
  for (int64_t f : {24, 35}) steps.push_back(shows(f, {2, static_cast<int>(f - 24)}));
  for (int64_t f : {36, 37, 48, 59}) steps.push_back(shows(f, {2, 12}));
  steps.push_back(shows(60, {2, 36}));
  // The title on the second video track over the shot below it.
  steps.push_back(shows(96, {1, 84}));
  steps.push_back({"the title on the second video track is drawn over the shot", [] {},
                   [&] { return light_pixels(screen) > 60; }, 10.0});
  // An agent's grade shows on the screen, on its clip only.
  steps.push_back(shows(125, {2, 65}));
  steps.push_back({"the ungraded shot's level", [] {},
                   [&] {
                     ungraded_level = grey_level(screen);
                     return true;
                   },
                   5.0});
  steps.push_back(
      {"the agent's set_clip_grade shows in the viewer",
       [&] {
         ov_engine::grade::GradeParams brighter;
         brighter.exposure = 1.0f;
         agent.command({{"command", "set_clip_grade"}, {"clip_id", graded}, {"grade_json", brighter.serialize()}});
       },
       [&] { return grey_level(screen) > ungraded_level + 25.0; }, 10.0});
  steps.push_back(shows(96, {1, 84}));
  steps.push_back({"the shot before the graded one keeps its own (no) grade", [] {},
                   [&] { return std::abs(grey_level(screen) - ungraded_level) < 12.0; }, 5.0});
  // (A graded picture's blocks no longer read: its level tells it.)
  steps.push_back({"the graded clip keeps its grade", [&] { park(130); },
                   [&] { return grey_level(screen) > ungraded_level + 25.0; }, 30.0});
  // Played through the hold: its one frame all along.
  steps.push_back(shows(36, {2, 12}));
  steps.push_back(shows(30, {2, 6}));
  steps.push_back({"Play pressed",
                   [&] {
                     auto play = item("Play");
                     if (play) screen.press(static_cast<int>(play->center().x), static_cast<int>(play->center().y));
                   },
                   [&] { return true; }, 5.0});
  steps.push_back({"Play released, the cut plays past the hold", [&] { screen.release(); },
                   [&] {
                     if (app->playing) played.emplace_back(frame_now(), screen.code());
                     return frame_now() >= 64;
                   },
                   60.0});
  // Paused on a graded, titled frame until its own frame is decoded and drawn (no load left for
  // half a second).
  auto quiet_since = Clock::now();
  steps.push_back({"Export Still of a graded, titled frame",
                   [&] {
                     park(130);
                     quiet_since = Clock::now();
                   },
                   [&] {
                     if (app->frame_cache.loads_in_flight() > 0 || grey_level(screen) <= ungraded_level + 25.0)
                       quiet_since = Clock::now();
                     return std::chrono::duration<double>(Clock::now() - quiet_since).count() > 0.5;
                   },
                   30.0});
  steps.push_back({"Export Still clicked",
                   [&] {
                     auto still = item("Export Still (.png)");
                     if (still) screen.press(static_cast<int>(still->center().x), static_cast<int>(still->center().y));
                   },
                   [&] { return true; }, 5.0});
  steps.push_back({"Export Still written", [&] { screen.release(); },
                   [&] {
                     std::error_code ec;
                     for (const auto& e : fs::directory_iterator(root / "media/generated", ec))
                       if (e.path().filename().string().starts_with("still_f130")) still_path = e.path().string();
                     return still_path.has_value();
                   },
                   10.0});

  // The screen's picture at f once it is that frame's own and nothing is loading, with the size
  // the viewer composed it at.
  struct Seen {
    int64_t frame = 0;
    std::vector<uint8_t> rgba;
    int width = 0, height = 0;
    uint32_t composed_width = 0, composed_height = 0;
  };
  std::vector<Seen> seen;
  for (int64_t f : {150, 180}) {
    steps.push_back({fmt::format("the picture at frame {} settles and is read", f),
                     [&, f] {
                       park(f);
                       quiet_since = Clock::now();
                     },
                     [&, f] {
                       const auto& drawn_now = app->viewer.drawn;
                       if (app->frame_cache.loads_in_flight() > 0 || !drawn_now || drawn_now->frame != f ||
                           drawn_now->awaited)
                         quiet_since = Clock::now();
                       if (std::chrono::duration<double>(Clock::now() - quiet_since).count() < 0.5) return false;
                       Seen s{f, {}, 0, 0, app->viewer.frame_width, app->viewer.frame_height};
                       s.rgba = screen.grab(0.0, 0.0, 1.0, 1.0, s.width, s.height);
                       seen.push_back(std::move(s));
                       return true;
                     },
                     30.0});
  }

  ov_app::screen_test::StepRunner runner(
      steps, [&] { return "the screen shows " + code_text(screen.code()); }, [&] { return screen.placed(); });
  auto error = ov_app::screen_test::run_frames(**opened, [&]() -> std::optional<std::string> {
    if (agent.error) return agent.error;
    // The picture's place on the screen: the viewer's image rectangle inside the window.
    drawn = items.items();
    if (auto image = item("viewer_image")) {
      int wx = 0, wy = 0;
      glfwGetWindowPos((*opened)->window->native(), &wx, &wy);
      screen.place(wx + static_cast<int>(image->min.x), wy + static_cast<int>(image->min.y),
                   static_cast<int>(image->width()), static_cast<int>(image->height()));
    }
    items.clear();
    // Keep drawing: the checks read each new frame.
    ov_app::ui::request_redraw();
    return runner.next();
  });
  if (runner.failure()) return fail(*runner.failure());
  if (error && *error != "done") return fail(*error);

  // While the playhead was in the hold (after a frame for the picture to follow), the screen
  // showed the hold's frame and nothing else.
  size_t in_hold = 0;
  for (const auto& [f, seen] : played) {
    if (f < 38 || f > 59) continue;
    ++in_hold;
    if (seen != FrameCode{2, 12})
      return fail(fmt::format("playing, at frame {} (in the hold) the screen showed {}", f, code_text(seen)));
  }
  if (in_hold < 3) return fail(fmt::format("playing, only {} pictures were read in the hold", in_hold));

  // Export Still keeps the picture's own size, whatever size the viewer shows it at; the export
  // at that size, its frame 130 against Export Still's picture. The encoder takes even sizes.
  auto even = [](uint32_t v) { return std::max<uint32_t>(v & ~1u, 2); };
  auto still = ov_engine::image::decode_file(*still_path);
  if (!still) return fail("Export Still's picture could not be read");
  if (still->width == app->viewer.frame_width && still->height == app->viewer.frame_height &&
      (still->width != app->viewer.source_width || still->height != app->viewer.source_height))
    return fail(fmt::format("Export Still is at the viewer's size {}x{}, not the picture's own {}x{}", still->width,
                            still->height, app->viewer.source_width, app->viewer.source_height));
  const uint32_t w = still->width, h = still->height;
  const Value exported = agent.tool("export_cut", {{"max_frames", 131}, {"width", even(w)}, {"height", even(h)}});
  if (agent.error) return fail(*agent.error);
  auto frames = ov_engine::video_io::decode_video_frames_fit_rgba8(exported["abs_path"].get<std::string>(), w, h, 24,
                                                                  131);
  if (!frames || frames->size() != 131) return fail("the export could not be read back");
  double diff[3] = {0, 0, 0};
  const auto& cut = (*frames)[130];
  for (size_t i = 0; i < cut.size(); i += 4)
    for (int c = 0; c < 3; ++c) diff[c] += std::abs(int{cut[i + c]} - int{still->pixels[i + c]});
  for (double& d : diff) d /= static_cast<double>(w) * h;
  std::printf("Export Still against export_cut, mean difference a channel: %.2f %.2f %.2f (at most 2)\n", diff[0],
              diff[1], diff[2]);
  if (std::max({diff[0], diff[1], diff[2]}) > 2.0)
    return fail(fmt::format("Export Still and export_cut differ by {:.2f} {:.2f} {:.2f} levels", diff[0], diff[1],
                            diff[2]));
  // The screen's pictures against export_cut's frames, each exported at the size the viewer
  // composed it at and read back at the size it has on the screen.
  for (const Seen& s : seen) {
    const Value cut_file = agent.tool(
        "export_cut",
        {{"max_frames", s.frame + 1}, {"width", even(s.composed_width)}, {"height", even(s.composed_height)}});
    if (agent.error) return fail(*agent.error);
    auto read = ov_engine::video_io::decode_video_frames_fit_rgba8(
        cut_file["abs_path"].get<std::string>(), static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height), 24,
        static_cast<uint64_t>(s.frame + 1));
    if (!read || read->size() != static_cast<size_t>(s.frame + 1)) return fail("the export could not be read back");
    const auto& frame = read->back();
    double d[3] = {0, 0, 0};
    for (size_t i = 0; i < s.rgba.size() && i < frame.size(); i += 4)
      for (int c = 0; c < 3; ++c) d[c] += std::abs(int{frame[i + c]} - int{s.rgba[i + c]});
    for (double& x : d) x /= static_cast<double>(s.width) * s.height;
    std::printf("frame %lld on the screen against export_cut, mean difference a channel: %.2f %.2f %.2f (at most 2)\n",
                static_cast<long long>(s.frame), d[0], d[1], d[2]);
    if (std::max({d[0], d[1], d[2]}) > 2.0)
      return fail(fmt::format("frame {}: the screen and export_cut differ by {:.2f} {:.2f} {:.2f} levels", s.frame,
                              d[0], d[1], d[2]));
  }
  std::printf("every check held\n");
  return 0;
}
