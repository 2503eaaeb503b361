// The desktop's copy of a project with a long history: one refresh after one agent command,
// opening and closing the project, with 100, 10,000 and 50,000 history entries; then the
// resident memory of a program holding the project open with 1,000 and with 30,000 entries
// (each measured in a fresh process of this program, so that one size's leftovers do not
// count for the other).
//
// Then the desktop program on a project of many jobs and bin items (20,000 finished jobs with
// 600-character prompts and inputs as an agent sends them, 5,000 bin items) against a new
// project: the user-interface thread's CPU time per agent command (the frame that receives
// its event, refreshes the copy and draws the workspace), opening the project (and its first
// frame), the resident memory of a program holding it open, and the longest wait of another
// agent whose commands go through the hub meanwhile: first as the user runs the program, in a
// real window (under a private Xvfb when no display is set), then headless.
//
//   ov_bench_refresh [runs]                    (default 20)
//   ov_bench_refresh rss <entries>             one memory figure: the resident bytes, alone on a line
//   ov_bench_refresh rss-app <jobs> <media>    the same for the desktop program, in a window, on a grown project
//   ov_bench_refresh rss-headless <jobs> <media>  the same, headless
//   ov_bench_refresh desktop [runs]            the desktop program's figures alone
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <atomic>
#include <malloc.h>
#include <ctime>
#include <thread>

#include "ov/app/app.hpp"
#include "ov/app/open_project.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/test_driver.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"
#include "../common/figures.hpp"
#include "../common/memory.hpp"
#include "../common/xvfb.hpp"

using namespace ov_core;
namespace fs = std::filesystem;
namespace cmd = ov_core::commands::cmd;

namespace {

// The same markers whatever the history's length: the history alone grows.
constexpr int kMarkers = 200;

// A project whose history holds `entries` rows: kMarkers real add_marker commands, then copies
// of the last one's row (same texts, fresh ids) written in one transaction.
bool make_project(const fs::path& root, long entries) {
  auto engine = ProjectEngine::init(root, "Bench", std::nullopt);
  if (!engine) return false;
  auto timelines = engine->store().list_timelines();
  if (!timelines || timelines->empty()) return false;
  const auto timeline = timelines->front().id;
  for (int i = 0; i < kMarkers && i < entries; ++i) {
    auto r = engine->execute(cmd::AddMarker{timeline, i * 12, "M" + std::to_string(i), "#f59e0b"},
                             CommandContext{ids::default_undo_batch_id(), model::Actor::agent("bench")});
    if (!r) return false;
  }
  auto rows = engine->store().list_history();
  if (!rows || rows->empty()) return false;
  model::HistoryEntry row = rows->front();
  auto tx = engine->store().conn().begin_immediate();
  if (!tx) return false;
  for (long i = static_cast<long>(rows->size()); i < entries; ++i) {
    row.id = ids::HistoryEntryId::new_id();
    row.undo_batch_id = ids::default_undo_batch_id();
    if (!engine->store().append_history(row)) return false;
  }
  return static_cast<bool>(tx->commit());
}

std::unique_ptr<ov_app::OpenProject> open(const fs::path& root) {
  ov_app::OpenOptions o;
  o.official_recipes = ov_app::default_official_recipes_dir();
  o.serve_socket = false;
  auto p = ov_app::OpenProject::open(root, o, std::chrono::steady_clock::now());
  if (!p) {
    std::fprintf(stderr, "open failed: %s\n", p.error().status.c_str());
    return nullptr;
  }
  return std::move(*p);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The figure a child printed alone on its last line: libraries may log to standard output
// before it (a machine without a GPU device says so).
long last_number(const std::string& out) {
  const size_t end = out.find_last_not_of("\n");
  if (end == std::string::npos) return -1;
  const size_t start = out.rfind('\n', end);
  return std::atol(out.c_str() + (start == std::string::npos ? 0 : start + 1));
}

// Resident bytes of a fresh process holding a project of `entries` open, after one agent
// command and its refresh.
int resident(long entries) {
  ov_testing::TempDir dir;
  const fs::path root = dir / "project";
  if (!make_project(root, entries)) return 1;
  auto p = open(root);
  if (!p) return 1;
  const auto timeline = p->timelines.front().id;
  if (!p->hub.execute_agent_command("bench", cmd::AddMarker{timeline, 5, "one more", "#f59e0b"})) return 1;
  p->refresh();
  std::printf("%ld\n", ov_bench::resident_set().now);
  return 0;
}

long resident_of(const fs::path& self, long entries) {
  ov_core::sys::ProcessSpec spec;
  spec.program = self.string();
  spec.args = {"rss", std::to_string(entries)};
  auto r = ov_core::sys::run(spec);
  if (!r || !r->success()) return -1;
  return last_number(r->stdout_bytes);
}

// ---- A project grown in jobs and bin items, in the desktop program ----

// A prompt as agents write them: about 600 characters of description.
std::string prompt_text(long i) {
  std::string p = "Shot " + std::to_string(i) +
                  ": a rain-soaked street at night, neon signs in magenta and teal reflecting on wet asphalt, a "
                  "lone figure in a long coat crossing under a flickering streetlight, steam rising from a grate, "
                  "shallow depth of field, anamorphic lens flare, 35mm film grain, low camera angle looking up at "
                  "the figure, volumetric haze catching the light, cinematic colour grade with crushed blacks and "
                  "warm highlights, the mood tense and quiet, distant traffic blurred in the background, puddles "
                  "rippling from the last drops of rain, high detail, photorealistic, consistent with the "
                  "previous shots of the sequence";
  p.resize(600, '.');
  return p;
}

// The inputs an agent sends with a generation request.
ov_core::json::Value job_inputs(long i, const std::string& prompt) {
  namespace json = ov_core::json;
  return json::Value{{"prompt", prompt},
                     {"negative_prompt", "blurry, low quality, watermark, text, extra limbs"},
                     {"image_size", json::Value{{"width", 1920}, {"height", 1080}}},
                     {"num_inference_steps", 28},
                     {"guidance_scale", 3.5},
                     {"seed", i * 7919},
                     {"image_urls", json::Value::array({"media/imports/ref_a.png", "media/imports/ref_b.png"})},
                     {"loras", json::Value::array({json::Value{{"path", "loras/neon_noir.safetensors"}, {"scale", 0.8}}})},
                     {"enable_safety_checker", true}};
}

// A new project with `jobs` finished generation jobs and `media` bin items, written in one
// transaction as a long life of the project would have left them.
bool make_grown_project(const fs::path& root, long jobs, long media) {
  auto engine = ProjectEngine::init(root, "Bench", std::nullopt);
  if (!engine) return false;
  auto& store = engine->store();
  auto tx = store.conn().begin_immediate();
  if (!tx) return false;
  const auto start = ov_core::now_utc();
  std::vector<ids::MediaId> outputs;
  for (long i = 0; i < media; ++i) {
    model::MediaItem m;
    m.id = ids::MediaId::new_id();
    m.rel_path = "media/generated/shot_" + std::to_string(i) + ".png";
    m.kind = model::MediaKind::Image;
    m.unseen = i % 3 == 0;
    m.created_by = model::Actor::agent("director-agent");
    m.created_at = start + std::chrono::seconds(i);
    if (!store.insert_media(m)) return false;
    outputs.push_back(m.id);
  }
  for (long i = 0; i < jobs; ++i) {
    model::AsyncJob j;
    j.id = ids::JobId::new_id();
    j.provider_id = "fal";
    j.model_id = "fal-ai/flux/dev";
    j.prompt_as_sent = prompt_text(i);
    j.inputs_json = job_inputs(i, *j.prompt_as_sent);
    j.quoted_cost_usd = 0.025;
    j.status = model::JobStatus::Completed;
    j.progress = 1.0f;
    if (!outputs.empty()) j.output_media_id = outputs[static_cast<size_t>(i) % outputs.size()];
    j.requested_by = model::Actor::agent("director-agent");
    j.created_at = start + std::chrono::seconds(i);
    j.updated_at = j.created_at;
    if (!store.insert_job(j)) return false;
  }
  return static_cast<bool>(tx->commit());
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The desktop program, signed in, without a project socket: by default as the user runs it, in
// a real window (OpenGL, the program's fonts and look, the GPU engine when there is one);
// headless (no window, no GPU) on request, which leaves out what every program pays.
struct Desktop {
  ov_testing::TempDir dir;
  bool windowed = true;
  std::unique_ptr<ov_app::ui::Window> window;
  std::optional<ov_app::ui_test::Driver> ui;
  ov_app::TestSeams fakes = ov_app::TestSeams::make();
  std::unique_ptr<ov_app::OrvaneApp> app;

  explicit Desktop(bool in_window) : windowed(in_window) {
    ov_app::AppOptions o;
    o.config_path = dir / "config.json";
    o.serve_project_socket = false;
    // As the program waits for a whole read.
    o.whole_read_wait = ov_app::kWholeReadWait;
    if (windowed) {
      ov_app::ui::WindowOptions wo;
      wo.title = "Orvane";
      wo.width = 1360;
      wo.height = 860;
      auto win = ov_app::ui::Window::create(wo);
      if (!win) {
        std::fprintf(stderr, "%s\n", win.error().c_str());
        std::exit(1);
      }
      window = std::move(*win);
      fakes.seams.textures = std::make_shared<ov_app::ui::GlTextureStore>();
    } else {
      ui.emplace(ov_app::ui_test::Options{.host_window = false});
      o.gpu = false;
    }
    app = ov_app::OrvaneApp::create(fakes.seams, o);
    app->config.sign_in_supabase_session("director@example.com", std::nullopt, "token", std::nullopt, true);
    // The program's first frames (fonts, look) are no part of opening a project.
    for (int i = 0; i < 2; ++i) frame();
  }
  ~Desktop() {
    // The program goes while its GL context is still current.
    app.reset();
  }
  void frame() {
    if (window) {
      window->begin_frame();
      app->update();
      window->end_frame(ov_app::theme::COLOR_BG_PANEL);
    } else {
      ui->frames(1, [this] { app->ui_frame(); });
    }
  }
  // The UI thread's CPU milliseconds to open `root` and draw the first frame, and, when the
  // project's whole read lands later from its worker, the frame that takes it in (the frames
  // the program would draw meanwhile, only when something wakes it, are left out).
  double open(const fs::path& root) {
    const double start = thread_cpu_ms();
    app->open_project_folder(root);
    frame();
    double cpu = thread_cpu_ms() - start;
    if (app->project && app->project->whole_read_pending()) {
      while (!app->project->whole_read_landed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const double landing = thread_cpu_ms();
      frame();
      cpu += thread_cpu_ms() - landing;
    }
    return cpu;
  }
};

// Resident bytes of a fresh process holding a grown project open in the desktop program,
// after one agent command and the frame that shows it.
int resident_app(long jobs, long media, bool windowed) {
  ov_testing::TempDir dir;
  const fs::path root = dir / "project";
  if (!make_grown_project(root, jobs, media)) return 1;
  Desktop d(windowed);
  d.open(root);
  if (!d.app->project_open()) return 1;
  const auto timeline = d.app->project->timelines.front().id;
  if (!d.app->project->hub.execute_agent_command("bench", cmd::AddMarker{timeline, 5, "one more", "#f59e0b"}))
    return 1;
  d.frame();
  std::printf("%ld\n", ov_bench::resident_set().now);
  if (std::getenv("OV_BENCH_TRIM")) {
    malloc_trim(0);
    std::fprintf(stderr, "after trim: %ld\n", ov_bench::resident_set().now);
  }
  return 0;
}

long resident_app_of(const fs::path& self, long jobs, long media, bool windowed) {
  ov_core::sys::ProcessSpec spec;
  spec.program = self.string();
  spec.args = {windowed ? "rss-app" : "rss-headless", std::to_string(jobs), std::to_string(media)};
  auto r = ov_core::sys::run(spec);
  if (!r || !r->success()) {
    std::fprintf(stderr, "%s %ld %ld failed: %s\n", spec.args[0].c_str(), jobs, media,
                 r ? r->stderr_bytes.c_str() : "not started");
    return -1;
  }
  return last_number(r->stdout_bytes);
}

struct DesktopFigures {
  double open_ms = 0;          // UI thread CPU, program start to the project's first frame (median)
  double project_open_ms = 0;  // the same from opening the project alone
  double command_ms = 0;       // UI thread CPU per agent command's frame (median)
  double command_p90_ms = 0;
  double other_worst_ms = 0;   // another agent's longest command while the window refreshes
  double other_median_ms = 0;
  double other_worst_full_read_ms = 0;  // the same while the window reads the whole project
  double full_read_ms = 0;     // the hub's full typed read alone (wall, median)
};

// Opens the project three times (the open figure is their median), then `runs` agent commands,
// each followed by the frame that shows it, while another agent's thread issues commands
// through the same hub.
bool measure_desktop(const fs::path& root, int runs, bool windowed, DesktopFigures& out) {
  // Each opening from the program's start, as the user timed it: the window, the fonts and
  // first frames, then the project and the frame that shows it.
  std::unique_ptr<Desktop> program;
  std::vector<double> opens, project_opens;
  for (int i = 0; i < 3; ++i) {
    program.reset();
    const double start = thread_cpu_ms();
    program = std::make_unique<Desktop>(windowed);
    project_opens.push_back(program->open(root));
    opens.push_back(thread_cpu_ms() - start);
    if (!program->app->project_open()) return false;
  }
  Desktop& d = *program;
  out.open_ms = ov_bench::summarize(opens).median;
  out.project_open_ms = ov_bench::summarize(project_opens).median;
  auto hub = d.app->project->hub;
  const auto timeline = d.app->project->timelines.front().id;
  for (int i = 0; i < 3; ++i) d.frame();

  // Another agent's commands throughout: first while the window reads the whole project (as at
  // opening, or after another program's write), then while it refreshes after each command.
  std::atomic<bool> stop{false};
  std::atomic<int> phase{0};
  std::vector<double> other[2];
  std::jthread other_agent([&] {
    int n = 0;
    while (!stop.load()) {
      const int now = phase.load();
      const auto start = std::chrono::steady_clock::now();
      if (!hub.execute_agent_command("second", cmd::AddMarker{timeline, 1000 + n++, "second", "#22c55e"})) return;
      other[now].push_back(ms_since(start));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Of the opening: the full typed read alone.
  std::vector<double> reads;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!hub.read_copy(std::nullopt)) return false;
    reads.push_back(ms_since(start));
  }
  out.full_read_ms = ov_bench::summarize(reads).median;
  // A command of the other agent that began during the reads ends in phase 0's figures.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  phase = 1;
  std::vector<double> commands;
  for (int i = 0; i < runs + 3; ++i) {
    if (!hub.execute_agent_command("bench", cmd::AddMarker{timeline, 7 + i, "agent", "#f59e0b"})) return false;
    const double start = thread_cpu_ms();
    d.frame();
    if (i >= 3) commands.push_back(thread_cpu_ms() - start);
  }
  stop = true;
  other_agent.join();
  const auto s = ov_bench::summarize(commands);
  out.command_ms = s.median;
  out.command_p90_ms = s.p90;
  const auto o = ov_bench::summarize(other[1]);
  out.other_worst_ms = o.max;
  out.other_median_ms = o.median;
  out.other_worst_full_read_ms = ov_bench::summarize(other[0]).max;
  return true;
}

// The goals are the real program's; the headless reference run prints its figures without them.
void print_desktop(const char* how, bool with_goals, long jobs, long media, const DesktopFigures& small,
                   const DesktopFigures& large, long rss_small, long rss_large) {
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  const auto goal = [with_goals](const char* text) { return with_goals ? text : ""; };
  std::printf("desktop (%s), new project against %ld jobs and %ld bin items:\n", how, jobs, media);
  std::printf("  UI work per agent command: %.2f ms (p90 %.2f) against %.2f ms (p90 %.2f): %.2fx%s\n",
              large.command_ms, large.command_p90_ms, small.command_ms, small.command_p90_ms,
              ratio(large.command_ms, small.command_ms), goal("  goal <= 1.5x"));
  std::printf("  resident memory: %.1f MB against %.1f MB: %.2fx%s\n", rss_large / 1e6, rss_small / 1e6,
              ratio(static_cast<double>(rss_large), static_cast<double>(rss_small)), goal("  goal <= 1.5x"));
  std::printf("  opening (UI work, program start to the project's first frame): %.1f ms against %.1f ms: %.2fx%s\n",
              large.open_ms, small.open_ms, ratio(large.open_ms, small.open_ms), goal("  goal <= 2x"));
  std::printf("  (of which opening the project and its first frame: %.1f ms against %.1f ms)\n", large.project_open_ms,
              small.project_open_ms);
  std::printf("  (of the opening: the hub's full typed read %.1f ms against %.1f ms)\n", large.full_read_ms,
              small.full_read_ms);
  std::printf("  another agent's worst wait while the window refreshes: %.1f ms (median %.2f; new project %.1f)%s\n",
              large.other_worst_ms, large.other_median_ms, small.other_worst_ms, goal("  goal < 50 ms"));
  std::printf("  another agent's worst wait while the window reads the whole project: %.1f ms (new project %.1f)%s\n",
              large.other_worst_full_read_ms, small.other_worst_full_read_ms, goal("  goal < 50 ms"));
}

// The desktop figures, in a real window (a private Xvfb when no display is set) and then
// headless.
int desktop_section(int runs) {
  constexpr long kJobs = 20000;
  constexpr long kMedia = 5000;
  std::optional<ov_core::sys::Child> xvfb;
  if (!ov_bench::ensure_display(xvfb)) return 1;
  ov_testing::TempDir dir;
  const fs::path fresh = dir / "new";
  const fs::path grown = dir / "grown";
  if (!make_grown_project(fresh, 0, 0) || !make_grown_project(grown, kJobs, kMedia)) {
    std::fprintf(stderr, "set-up failed\n");
    ov_bench::stop_xvfb(xvfb);
    return 1;
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (bool windowed : {true, false}) {
    DesktopFigures small, large;
    if (!measure_desktop(fresh, runs, windowed, small) || !measure_desktop(grown, runs, windowed, large)) {
      std::fprintf(stderr, "desktop run failed\n");
      ov_bench::stop_xvfb(xvfb);
      return 1;
    }
    const long rss_small = resident_app_of(self, 0, 0, windowed);
    const long rss_large = resident_app_of(self, kJobs, kMedia, windowed);
    print_desktop(windowed ? "the real program, in a window"
                           : "headless, for reference: no window, GPU or fonts, so the project's own costs stand "
                             "out against little; the goals are the real program's",
                  windowed, kJobs, kMedia, small, large, rss_small, rss_large);
    std::fflush(stdout);
  }
  ov_bench::stop_xvfb(xvfb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "rss") return resident(std::atol(argv[2]));
  if (argc > 1 && std::string(argv[1]) == "desktop") return desktop_section(argc > 2 ? std::max(1, std::atoi(argv[2])) : 20);
  if (argc > 3 && std::string(argv[1]) == "rss-app") return resident_app(std::atol(argv[2]), std::atol(argv[3]), true);
  if (argc > 3 && std::string(argv[1]) == "rss-headless")
    return resident_app(std::atol(argv[2]), std::atol(argv[3]), false);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

  std::vector<double> refresh_medians;
  for (long entries : {100L, 10000L, 50000L}) {
    ov_testing::TempDir dir;
    const fs::path root = dir / "project";
    if (!make_project(root, entries)) {
      std::fprintf(stderr, "set-up failed\n");
      return 1;
    }
    std::vector<double> opens, closes, refreshes, whole_history;
    for (int round = 0; round < 3; ++round) {
      auto start = std::chrono::steady_clock::now();
      auto p = open(root);
      if (!p) return 1;
      opens.push_back(ms_since(start));
      if (round == 2) {
        const auto timeline = p->timelines.front().id;
        for (int i = 0; i < runs + 3; ++i) {
          auto r = p->hub.execute_agent_command("bench", cmd::AddMarker{timeline, 7 + i, "agent", "#f59e0b"});
          if (!r) return 1;
          start = std::chrono::steady_clock::now();
          p->refresh();
          if (i >= 3) refreshes.push_back(ms_since(start));
        }
        // For comparison: the whole history read and typed, as every refresh once did on top
        // of the snapshot.
        for (int i = 0; i < 3; ++i) {
          start = std::chrono::steady_clock::now();
          auto listed = p->hub.list_history();
          if (!listed) return 1;
          auto typed = ov_core::json::from_value<std::vector<model::HistoryEntry>>(*listed);
          if (!typed) return 1;
          whole_history.push_back(ms_since(start));
        }
      }
      start = std::chrono::steady_clock::now();
      p.reset();
      closes.push_back(ms_since(start));
    }
    const std::string n = std::to_string(entries);
    ov_bench::print_summary("refresh after one agent command, " + n + " entries", ov_bench::summarize(refreshes));
    ov_bench::print_summary("(whole history read and typed, " + n + " entries)", ov_bench::summarize(whole_history));
    ov_bench::print_summary("open, " + n + " entries", ov_bench::summarize(opens));
    ov_bench::print_summary("close, " + n + " entries", ov_bench::summarize(closes));
    refresh_medians.push_back(ov_bench::summarize(refreshes).median);
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const long small = resident_of(self, 1000);
  const long large = resident_of(self, 30000);
  std::printf("resident memory, 1000 entries: %.1f MB; 30000 entries: %.1f MB: %.2fx\n", small / 1e6, large / 1e6,
              static_cast<double>(large) / static_cast<double>(small));
  if (desktop_section(runs) != 0) return 1;
  ov_bench::print_ratio(refresh_medians.back() / refresh_medians.front());
  return 0;
}
