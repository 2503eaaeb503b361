// ov_deliver_screen: the Project menu's Deliver… in the program's own window under Xvfb, driven
// by a person's real mouse (XTest). An agent cuts a 29.97 fps timeline of a small clip with sound
// and marks In and Out on it; the person picks that timeline in the top bar, then:
//   1. delivers In to Out as H.264 MP4: the file the chooser named is there under its name and
//      alone, holds as many frames as In to Out at 30000/1001, lasts that long, and sounds;
//   2. delivers the whole cut as ProRes and presses Cancel while it is encoded: neither the file
//      nor its temporary is left, the status line says nothing, and no encoder runs on;
//   3. delivers again through the same menu and closes the window while it is encoded: the
//      program's state goes promptly (the time is printed), no encoder is left running and the
//      folder holds only the first delivery.
// The chooser is the stand-in `yad` deliver_screen.sh puts first on PATH: it prints the path the
// test wrote in WORK_DIR/chooser-answer. A gate (AppOptions::cut_export_gate) holds the
// deliveries of 2 and 3 once a few frames are in the encoder, as a long cut holds them for
// minutes, until they are stopped. Ends with status 0 when every check held (1 and the reason
// otherwise).
//
//   ov_deliver_screen WORK_DIR
//
// The settings file under $HOME must hold a signed-in session (xvfb_lib.sh writes one).
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ov/app/app.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/ui/item_rects.hpp"
#include "program_workspace.hpp"

#include <GLFW/glfw3.h>

// Last: Xlib's macros (None, Status, Bool...) would break the headers above.
#include "ov/testing/x_screen.hpp"

namespace fs = std::filesystem;
namespace x_screen = ov_testing::x_screen;
namespace delivery = ov_delivery;
using ov_app::screen_test::Step;
using ov_core::json::Value;
using namespace std::chrono_literals;

namespace {

// The timeline: 29.97 fps, so a length in seconds that assumed whole rates would be off.
constexpr uint32_t kFpsNum = 30000;
constexpr uint32_t kFpsDen = 1001;
constexpr int64_t kClipFrames = 120;
constexpr int64_t kMarkIn = 15;
constexpr int64_t kMarkOut = 75;  // the frame after the last delivered one
constexpr uint64_t kHeldAt = 6;   // frames in the encoder when the gate holds a delivery

int fail(const std::string& why) {
  std::fprintf(stderr, "ov_deliver_screen: %s\n", why.c_str());
  return 1;
}

// Holds an armed delivery once kHeldAt frames are in its encoder, until the delivery is stopped;
// gives up after 30 s, so a program that never stops it fails the test's checks instead of
// hanging it.
class DeliveryGate {
 public:
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    held_ = false;
    let_go_by_stop_ = false;
  }
  std::function<void(uint64_t, uint64_t, std::stop_token)> gate() {
    return [this](uint64_t done, uint64_t, std::stop_token stop) {
      std::unique_lock lock(mutex_);
      if (!armed_ || done < kHeldAt) return;
      armed_ = false;
      held_ = true;
      cv_.wait_for(lock, stop, 30s, [] { return false; });
      let_go_by_stop_ = stop.stop_requested();
    };
  }
  bool held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  bool let_go_by_stop() const {
    std::lock_guard lock(mutex_);
    return let_go_by_stop_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  bool armed_ = false;
  bool held_ = false;
  bool let_go_by_stop_ = false;
};

std::expected<std::string, std::string> run_tool(std::string_view tool, std::vector<std::string> args) {
  ov_core::sys::ProcessSpec spec;
  spec.program = ov_engine::video_io::find_bin(tool);
  spec.args = std::move(args);
  auto r = ov_core::sys::run(spec);
  if (!r) return std::unexpected(fmt::format("{} could not start: {}", tool, r.error()));
  if (!r->success()) return std::unexpected(fmt::format("{} failed: {}", tool, r->stderr_bytes));
  return r->stdout_bytes + r->stderr_bytes;
}

// This process's children named `name`, zombies too.
std::vector<int> children_named(std::string_view name) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == name) pids.push_back(std::stoi(stat));
  }
  return pids;
}

// What the deliveries' folder holds.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

std::string listed(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "nothing" : out;
}

// The delivered file against the timeline: H.264 at its rate, In to Out's frames and length, and
// sound that is not silence. A failure's text, or none.
std::optional<std::string> check_delivered(const fs::path& file) {
  auto probed = run_tool("ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                                     "stream=codec_type,codec_name,r_frame_rate,nb_read_frames,duration", "-of", "json",
                                     "file:" + file.string()});
  if (!probed) return probed.error();
  auto report = ov_core::json::parse_value(*probed);
  if (!report) return "ffprobe's report does not read: " + *probed;
  const Value* video = nullptr;
  const Value* audio = nullptr;
  for (const Value& s : (*report)["streams"]) {
    if (s.value("codec_type", "") == "video") video = &s;
    if (s.value("codec_type", "") == "audio") audio = &s;
  }
  if (!video) return "no picture in " + *probed;
  if (!audio) return "no sound in " + *probed;
  const uint64_t frames = static_cast<uint64_t>(kMarkOut - kMarkIn);
  const double secs = static_cast<double>(frames) * kFpsDen / kFpsNum;
  const double frame_secs = static_cast<double>(kFpsDen) / kFpsNum;
  auto seconds = [](const Value& s) { return std::stod(s.value("duration", std::string("nan"))); };
  if (video->value("codec_name", "") != "h264") return "not H.264: " + *probed;
  if (video->value("r_frame_rate", "") != fmt::format("{}/{}", kFpsNum, kFpsDen)) return "not at 29.97 fps: " + *probed;
  if (video->value("nb_read_frames", "") != std::to_string(frames))
    return fmt::format("not the {} frames from In to Out: {}", frames, *probed);
  if (!(std::abs(seconds(*video) - secs) <= frame_secs / 2))
    return fmt::format("the picture does not last {:.4f} s: {}", secs, *probed);
  // AAC's whole blocks of 1024 samples may end the sound a little after the picture.
  if (!(std::abs(seconds(*audio) - secs) <= frame_secs))
    return fmt::format("the sound does not last {:.4f} s: {}", secs, *probed);
  auto level = run_tool("ffmpeg", {"-hide_banner", "-nostats", "-i", "file:" + file.string(), "-map", "0:a", "-af",
                                   "volumedetect", "-f", "null", "-"});
  if (!level) return level.error();
  const size_t at = level->find("max_volume: ");
  if (at == std::string::npos) return "no level measured: " + *level;
  // The clip's tone peaks near -18 dBFS; silence reads about -91.
  if (std::stod(level->substr(at + 12)) < -40.0) return "the sound is silent: " + level->substr(at, 30);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ov_deliver_screen WORK_DIR\n");
    return 2;
  }
  ov_core::sys::ignore_sigpipe();
  const fs::path work = fs::absolute(argv[1]);
  const fs::path out = work / "deliveries";
  fs::create_directories(work / "outside");
  fs::create_directories(out);
  {
    const std::string rate = fmt::format("{}/{}", kFpsNum, kFpsDen);
    auto made = run_tool("ffmpeg", {"-y",
                                    "-v",
                                    "error",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc=size=320x180:rate=" + rate + ":duration=5",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "sine=frequency=440:sample_rate=48000:duration=5",
                                    "-c:v",
                                    "libx264",
                                    "-preset",
                                    "ultrafast",
                                    "-pix_fmt",
                                    "yuv420p",
                                    "-c:a",
                                    "aac",
                                    "-shortest",
                                    (work / "outside/take.mp4").string()});
    if (!made) return fail(made.error());
  }
  DeliveryGate gate;
  ov_app::AppOptions options;
  options.cut_export_gate = gate.gate();
  auto opened = ov_app::screen_test::open_program_workspace(work / "Night_Drive", std::nullopt, std::move(options));
  if (!opened) return fail(opened.error());
  ov_app::OrvaneApp* app = (*opened)->app.get();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr || !x_screen::has_xtest(display)) return fail("no X display with XTest");
  ov_app::ui::ItemRecorder items;
  ov_app::ui::set_item_recorder(&items);
  ov_app::ui::ItemRecorder drawn, drawn_before;
  // An item drawn in the same place in the last two frames: a popup or a window that sizes
  // itself is laid out in its first frames, so an item found at once may still move.
  auto settled = [&](std::string_view name, size_t nth = 0) {
    const auto now = drawn.find(name, nth), before = drawn_before.find(name, nth);
    return now && before && now->min.x == before->min.x && now->min.y == before->min.y && now->max.x == before->max.x &&
           now->max.y == before->max.y;
  };
  int wx = 0, wy = 0;
  // A person's click on a recorded item: the pointer goes there, then the button goes down and up.
  auto click = [&](std::string_view name, size_t nth = 0) {
    const auto r = drawn.find(name, nth);
    if (!r) return;
    x_screen::fake_move(display, wx + static_cast<int>(r->center().x), wy + static_cast<int>(r->center().y));
    std::this_thread::sleep_for(60ms);
    x_screen::fake_button(display, true);
    std::this_thread::sleep_for(60ms);
    x_screen::fake_button(display, false);
  };

  // The agent's cut: a timeline at 29.97 fps, the clip on its picture track (the clip's sound
  // with it), In and Out.
  ov_app::screen_test::AgentTools agent{*app};
  agent.command({{"command", "create_timeline"},
                 {"name", "Dailies"},
                 {"fps_num", kFpsNum},
                 {"fps_den", kFpsDen},
                 {"width", 320},
                 {"height", 180}});
  std::string timeline, video_track;
  const Value state = agent.tool("get_project_state", Value::object());
  for (const auto& t : state.value("timelines", Value::array()))
    if (t.value("name", "") == "Dailies") timeline = t["id"].get<std::string>();
  if (timeline.empty()) return fail(agent.error.value_or("the agent's timeline is not there"));
  // A new timeline has no tracks of its own.
  if (const Value v1 = agent.command(
          {{"command", "add_track"}, {"timeline_id", timeline}, {"name", "V1"}, {"kind", "video"}, {"order_index", 0}});
      v1.contains("id"))
    video_track = v1["id"].get<std::string>();
  if (video_track.empty()) return fail(agent.error.value_or("the agent's timeline has no picture track"));
  const Value media = agent.command({{"command", "import_media"},
                                     {"source_path", (work / "outside/take.mp4").string()},
                                     {"kind", "video"},
                                     {"batch_label", nullptr}});
  if (agent.error) return fail(*agent.error);
  agent.command({{"command", "add_clip"},
                 {"track_id", video_track},
                 {"name", "take"},
                 {"source", {{"source_kind", "media"}, {"media_id", media["id"]}}},
                 {"start_frame", 0},
                 {"duration_frames", kClipFrames}});
  agent.command(
      {{"command", "set_timeline_marks"}, {"timeline_id", timeline}, {"mark_in", kMarkIn}, {"mark_out", kMarkOut}});
  if (agent.error) return fail(*agent.error);

  std::optional<std::string> check_failed;
  auto check = [&](bool ok, std::string why) {
    if (!ok && !check_failed) check_failed = std::move(why);
  };
  std::vector<Step> steps;
  auto clicked = [&](std::string what, std::string item, std::function<bool()> done) {
    steps.push_back({std::move(what), [&, item] { click(item); }, std::move(done)});
  };
  const auto settings = [&] { return app->delivery_settings; };
  // Project menu, Deliver…, the dialog's choices, then its Deliver… answered with `answer`:
  // done once the delivery is under way (or over).
  struct Choice {
    std::string item;
    std::function<bool()> taken;
  };
  auto deliver = [&](std::vector<Choice> choices, fs::path answer) {
    clicked("the Project menu", "Project menu", [&] { return settled("Deliver"); });
    clicked("the Deliver dialog", "Deliver", [&] { return app->deliver_dialog_open && settled("Deliver to file"); });
    for (Choice& c : choices) clicked("the dialog's " + c.item, c.item, std::move(c.taken));
    steps.push_back({"the dialog's Deliver… answered by the chooser",
                     [&, answer] {
                       std::ofstream(work / "chooser-answer") << answer.string() << "\n";
                       click("Deliver to file");
                     },
                     [&] { return app->cut_export || app->status.value_or("").starts_with("Delivered"); }});
  };

  // The agent's timeline, picked in the top bar.
  steps.push_back({"the timeline picker", [] {}, [&] { return settled("timeline_picker"); }});
  clicked("the timeline picker open", "timeline_picker", [&] {
    const size_t n = app->project->timelines.size();
    return drawn.count("timeline item") == n && settled("timeline item", n - 1);
  });
  steps.push_back(
      {"the agent's timeline picked",
       [&] {
         // Its row: the timelines in the window's order, which takes the agent's in a frame.
         const auto& all = app->project->timelines;
         auto row = std::ranges::find_if(all, [&](const auto& t) { return t.id.str() == timeline; });
         click("timeline item", static_cast<size_t>(row - all.begin()));
       },
       [&] { return app->project->selected_timeline && app->project->selected_timeline->str() == timeline; }});

  // 1. In to Out as H.264 MP4.
  const fs::path first = out / "In-Out.mp4";
  deliver({{"In to Out", [&] { return settings().range == delivery::Range::InToOut; }},
           {"H.264 MP4", [&] { return settings().preset == delivery::Preset::H264Mp4; }}},
          first);
  steps.push_back({"In to Out delivered", [] {},
                   [&] { return !app->cut_export && app->status.value_or("").starts_with("Delivered"); }, 120.0});
  steps.push_back({"the delivered file checked",
                   [&] {
                     check(names_in(out) == std::set<std::string>{first.filename().string()},
                           "the deliveries' folder holds " + listed(names_in(out)));
                     check(app->status->find(first.string()) != std::string::npos,
                           "the status line names another file: " + *app->status);
                     if (auto wrong = check_delivered(first)) check(false, *wrong);
                   },
                   [] { return true; }});

  // 2. The whole cut as ProRes, cancelled while it is encoded. The chosen name has no extension:
  // the preset's is added.
  const fs::path cancelled = out / "Cancelled.mov";
  // A cancelled delivery, like a cancelled dialog, has nothing to say on the status line.
  std::optional<std::string> status_before;
  steps.push_back({"the gate armed",
                   [&] {
                     gate.arm();
                     status_before = app->status;
                   },
                   [] { return true; }});
  deliver({{"Whole cut", [&] { return settings().range == delivery::Range::WholeCut; }},
           {"ProRes 422 HQ MOV", [&] { return settings().preset == delivery::Preset::ProResHqMov; }}},
          out / "Cancelled");
  steps.push_back({"the ProRes delivery under way", [] {}, [&] { return gate.held() && settled("Cancel delivery"); }});
  steps.push_back({"its temporary beside the file's place",
                   [&] {
                     const auto names = names_in(out);
                     check(!names.contains(cancelled.filename().string()), "the file has its name before it is whole");
                     check(names.size() == 2 &&
                               std::ranges::any_of(names, [](const std::string& n) { return n.starts_with("."); }),
                           "while delivering, the folder holds " + listed(names));
                     check(!children_named("ffmpeg").empty(), "no encoder runs while the delivery is held");
                   },
                   [] { return true; }});
  // On a loaded machine a click can land while the progress line is laid out anew: as a person
  // would, it is given again where the button stands now if nothing happened within 5 s. The
  // checks below still ask that the delivery was stopped, and by Cancel.
  auto cancel_clicked_at = std::chrono::steady_clock::now();
  int cancel_clicks = 0;
  steps.push_back({"Cancel pressed",
                   [&] {
                     click("Cancel delivery");
                     cancel_clicked_at = std::chrono::steady_clock::now();
                     ++cancel_clicks;
                   },
                   [&] {
                     if (!app->cut_export) return true;
                     if (std::chrono::steady_clock::now() - cancel_clicked_at > 5s && settled("Cancel delivery")) {
                       std::fprintf(stderr, "ov_deliver_screen: Cancel clicked again (%d before)\n", cancel_clicks);
                       click("Cancel delivery");
                       cancel_clicked_at = std::chrono::steady_clock::now();
                       ++cancel_clicks;
                     }
                     return false;
                   }});
  steps.push_back({"nothing left of the cancelled delivery",
                   [&] {
                     check(gate.let_go_by_stop(), "the delivery was not stopped by Cancel");
                     check(names_in(out) == std::set<std::string>{first.filename().string()},
                           "after Cancel the folder holds " + listed(names_in(out)));
                     check(app->status == status_before, "the status line says: " + app->status.value_or(""));
                     check(children_named("ffmpeg").empty(), "an encoder outlived the cancelled delivery");
                   },
                   [] { return true; }});

  // 3. The window keeps working: the same menu delivers again, and the window is closed while it
  // is encoded.
  steps.push_back({"the gate armed again", [&] { gate.arm(); }, [] { return true; }});
  deliver({}, out / "Closed.mov");
  steps.push_back(
      {"the third delivery under way", [] {}, [&] { return gate.held() && !children_named("ffmpeg").empty(); }});
  std::optional<std::chrono::steady_clock::time_point> close_sent;
  steps.push_back({"the window closed",
                   [&] {
                     check(x_screen::request_close(display), "no window to close");
                     close_sent = std::chrono::steady_clock::now();
                   },
                   [] { return false; }, 20.0});

  ov_app::screen_test::StepRunner runner(steps, [&] {
    return fmt::format("status line: \"{}\", delivering: {}, the folder holds {}", app->status.value_or(""),
                       app->cut_export ? "yes" : "no", listed(names_in(out)));
  });
  auto error = ov_app::screen_test::run_frames(**opened, [&]() -> std::optional<std::string> {
    if (agent.error) return agent.error;
    if (check_failed) return check_failed;
    if (app->status.value_or("").starts_with("Delivery error")) return app->status;
    glfwGetWindowPos((*opened)->window->native(), &wx, &wy);
    drawn_before = std::move(drawn);
    drawn = items;
    items.clear();
    ov_app::ui::request_redraw();
    return runner.next();
  });
  if (runner.failure()) return fail(*runner.failure());
  if (error) return fail(*error == "done" ? "the window never closed" : *error);
  if (!close_sent) return fail("the window closed before the test closed it");

  // What the program does after its frame loop: its state goes while the window's GL context is
  // still current.
  opened->reset();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *close_sent);
  std::printf("closed during a delivery: the program's state was gone %lld ms after the close request\n",
              static_cast<long long>(ms.count()));
  XCloseDisplay(display);
  if (!gate.let_go_by_stop()) return fail("closing the window did not stop the delivery");
  if (auto left = children_named("ffmpeg"); !left.empty())
    return fail(fmt::format("{} encoder(s) outlived the program's state", left.size()));
  if (names_in(out) != std::set<std::string>{first.filename().string()})
    return fail("after the close the folder holds " + listed(names_in(out)));
  // The gate holds a delivery up to 30 s when nothing stops it; a prompt close takes a fraction
  // of a second, and the bound leaves room for a loaded machine.
  if (ms > 5000ms) return fail(fmt::format("closing during a delivery took {} ms", ms.count()));
  std::printf(
      "In to Out delivered as H.264 (%lld frames at %u/%u, with sound); Cancel and the window's close left "
      "nothing behind\n",
      static_cast<long long>(kMarkOut - kMarkIn), kFpsNum, kFpsDen);
  return 0;
}
