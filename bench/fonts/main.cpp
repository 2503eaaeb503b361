// New letters in the desktop program: a project whose markers hold 3,000 distinct hanzi, open in
// the program's own window and app (under a private Xvfb when no display is set), its frame
// loop running. Prints, each beside its goal:
//  - what an agent's command that brings 20 new hanzi costs the UI thread: its longest frame
//    and the time of all its frames from the command until the letters are drawn, each also as
//    the UI thread's processor time, which a busy machine's other work doesn't blur (the
//    command runs on a thread of its own, as a socket client's does); beside it the same
//    command with 20 letters the project already shows;
//  - the resident memory of the program holding that project, against the same project in
//    Latin letters (each in a fresh process of this program).
// For comparison it also prints one build of the whole atlas with those letters, which is what
// the UI thread paid before the builds moved to the font worker.
//
//   ov_bench_fonts [runs]              (default 5)
//   ov_bench_fonts rss hanzi|latin     one memory figure: the resident bytes, alone on a line
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "ov/app/app.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/core/text.hpp"
#include "ov/project/engine.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/ui/glyphs.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"
#include "../common/figures.hpp"
#include "../common/memory.hpp"
#include "../common/signed_in.hpp"
#include "../common/xvfb.hpp"

namespace fs = std::filesystem;
namespace cmd = ov_core::commands::cmd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLetters = 3000;
constexpr int kPerMarker = 20;
constexpr double kCommandGoalMs = 50.0;
constexpr double kMemoryGoalMb = 60.0;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The n-th distinct hanzi of the project (from U+4E00 on; Droid Sans Fallback holds them all).
char32_t hanzi(int n) { return static_cast<char32_t>(0x4E00 + n); }

std::string label(bool latin, int first) {
  std::string s;
  for (int i = 0; i < kPerMarker; ++i) {
    if (latin) s.push_back(static_cast<char>('a' + (first + i) % 26));
    else ov_core::text::append_utf8(s, hanzi(first + i));
  }
  return s;
}

// A project whose markers hold kLetters letters, kPerMarker a marker.
bool make_project(const fs::path& root, bool latin) {
  auto engine = ov_core::ProjectEngine::init(root, "Fonts", std::nullopt);
  if (!engine) return false;
  auto timelines = engine->store().list_timelines();
  if (!timelines || timelines->empty()) return false;
  for (int m = 0; m < kLetters / kPerMarker; ++m) {
    auto r = engine->execute(cmd::AddMarker{timelines->front().id, m * 4, label(latin, m * kPerMarker), "#f59e0b"},
                             ov_core::CommandContext::human());
    if (!r) return false;
  }
  return true;
}

// The program as run_desktop_app makes it, on the project at `root`.
struct Program {
  std::unique_ptr<ov_app::ui::Window> window;
  std::unique_ptr<ov_app::OrvaneApp> app;  // goes first, while the window's GL context is current
  ~Program() { app.reset(); }

  // One frame of the loop, without its wait: its time, and the processor time the UI thread
  // spent in it (what a loaded machine's other work doesn't blur).
  struct Time {
    double wall = 0;
    double cpu = 0;
  };
  Time frame() {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    window->begin_frame();
    app->update();
    window->end_frame(ov_app::theme::COLOR_BG_PANEL);
    return Time{ms(Clock::now() - t0), thread_cpu_ms() - c0};
  }
};

std::unique_ptr<Program> open_program(const fs::path& root) {
  auto p = std::make_unique<Program>();
  auto win = ov_app::ui::Window::create({});
  if (!win) {
    std::fprintf(stderr, "%s\n", win.error().c_str());
    return nullptr;
  }
  p->window = std::move(*win);
  ov_app::Seams seams = ov_app::Seams::system();
  seams.provider_keys = std::make_shared<ov_providers::keychain::MemoryKeyStore>();
  seams.account_tokens = std::make_shared<ov_providers::keychain::MemoryKeyStore>();
  seams.textures = std::make_shared<ov_app::ui::GlTextureStore>();
  ov_app::AppOptions options;
  options.serve_project_socket = false;
  options.gpu = false;
  p->app = ov_app::OrvaneApp::create(std::move(seams), options);
  if (!p->app->config.session) {
    std::fprintf(stderr, "no session\n");
    return nullptr;
  }
  p->app->open_project_folder(root);
  if (!p->app->project_open()) {
    std::fprintf(stderr, "open failed: %s\n", p->app->status.value_or("").c_str());
    return nullptr;
  }
  return p;
}

// Frames as the loop draws them until the fonts hold every noted letter and nothing is pending.
bool settle(Program& p) {
  for (int i = 0; i < 3000; ++i) {
    p.window->wait_for_next_frame();
    p.frame();
    if (i > 5 && !p.window->fonts().pending() && ov_app::ui::noted_glyphs().size() > 0 &&
        ov_app::theme::font(ov_app::theme::FontRole::Body)->FindGlyphNoFallback(static_cast<ImWchar>(hanzi(0))) !=
            nullptr)
      return true;
    if (i > 5 && !p.window->fonts().pending() && ov_app::ui::noted_glyphs().size() == 0) return true;
  }
  return false;
}

// A fresh process's resident bytes holding the project open, its letters drawn.
int resident(bool latin) {
  ov_testing::TempDir dir;
  ov_bench::write_signed_in_config(dir / "home");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "home" / ".config").c_str(), 1);
  const fs::path root = dir / "project";
  if (!make_project(root, latin)) return 1;
  std::optional<ov_core::sys::Child> xvfb;
  if (!ov_bench::ensure_display(xvfb)) return 1;
  long bytes = 0;
  {
    auto p = open_program(root);
    if (!p || !settle(*p)) return 1;
    for (int i = 0; i < 30; ++i) p->frame();
    bytes = ov_bench::resident_set().now;
  }
  ov_bench::stop_xvfb(xvfb);
  std::printf("%ld\n", bytes);
  return 0;
}

long child_resident(const char* which) {
  ov_core::sys::ProcessSpec spec;
  spec.program = fs::read_symlink("/proc/self/exe").string();
  spec.args = {"rss", which};
  spec.capture_stderr = false;
  auto out = ov_core::sys::run(spec);
  if (!out || !out->success()) return -1;
  return std::atol(out->stdout_bytes.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "rss") return resident(std::string(argv[2]) == "latin");
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  ov_core::sys::ignore_sigpipe();

  // The memory figures first, each in a fresh process.
  std::vector<double> hanzi_mb, latin_mb;
  for (int i = 0; i < runs; ++i) {
    const long h = child_resident("hanzi");
    const long l = child_resident("latin");
    if (h < 0 || l < 0) {
      std::fprintf(stderr, "a memory run failed\n");
      return 1;
    }
    hanzi_mb.push_back(static_cast<double>(h) / 1e6);
    latin_mb.push_back(static_cast<double>(l) / 1e6);
  }

  ov_testing::TempDir dir;
  ov_bench::write_signed_in_config(dir / "home");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "home" / ".config").c_str(), 1);
  const fs::path root = dir / "project";
  if (!make_project(root, false)) return 1;
  std::optional<ov_core::sys::Child> xvfb;
  if (!ov_bench::ensure_display(xvfb)) return 1;

  struct Costs {
    std::vector<double> longest, busy, longest_cpu, busy_cpu, frames;
  };
  Costs fresh, known;
  double whole_build = 0;
  {
    auto p = open_program(root);
    if (!p || !settle(*p)) {
      std::fprintf(stderr, "the program did not settle\n");
      return 1;
    }
    const auto timeline = *p->app->project->selected_timeline;
    // An agent's marker, added from another thread as a socket client does; then the frames as
    // the loop draws them until `done`, at most 2000. The longest frame and their sum.
    auto command = [&](const std::string& text, const std::function<bool()>& done, Costs& costs) {
      std::thread agent([&] {
        (void)p->app->project->hub.execute_agent_command("bench", cmd::AddMarker{timeline, 2, text, "#f59e0b"});
      });
      agent.join();
      double max = 0, sum = 0, max_cpu = 0, sum_cpu = 0;
      int n = 0;
      for (; n < 2000; ++n) {
        p->window->wait_for_next_frame();
        const Program::Time t = p->frame();
        max = std::max(max, t.wall);
        sum += t.wall;
        max_cpu = std::max(max_cpu, t.cpu);
        sum_cpu += t.cpu;
        if (done()) break;
      }
      costs.longest.push_back(max);
      costs.busy.push_back(sum);
      costs.longest_cpu.push_back(max_cpu);
      costs.busy_cpu.push_back(sum_cpu);
      costs.frames.push_back(n + 1);
    };
    int next = kLetters;
    for (int r = 0; r < runs; ++r) {
      // 20 hanzi the project lacks: until the last of them is drawn.
      const ImWchar last = static_cast<ImWchar>(hanzi(next + kPerMarker - 1));
      command(label(false, next), [&] {
        return ov_app::theme::font(ov_app::theme::FontRole::Body)->FindGlyphNoFallback(last) != nullptr;
      }, fresh);
      next += kPerMarker;
      // 20 letters the project knows: until its copy was refreshed, and one frame more.
      const uint64_t before = p->app->project->refreshes;
      int after = 0;
      command(label(true, r), [&] { return p->app->project->refreshes > before && ++after > 1; }, known);
    }
    // What one build of the whole atlas with these letters costs, wherever it runs.
    ImFontAtlas scratch;
    const auto t0 = Clock::now();
    ov_app::ui::build_fonts_with(scratch, {}, &ov_app::ui::noted_glyphs());
    whole_build = ms(Clock::now() - t0);
    ov_app::ui::forget_fonts(scratch);
  }
  ov_bench::stop_xvfb(xvfb);

  const auto med = [](const std::vector<double>& v) { return ov_bench::summarize(v).median; };
  auto print_costs = [&](const Costs& c, bool goal) {
    std::printf("  longest UI frame          median %7.1f ms (max %7.1f), UI thread's processor time %6.1f ms%s\n",
                med(c.longest), ov_bench::summarize(c.longest).max, med(c.longest_cpu),
                goal ? "   goal <= 50 ms" : "");
    std::printf("  all its frames until drawn median %7.1f ms, processor %6.1f ms (%.0f frames)\n", med(c.busy),
                med(c.busy_cpu), med(c.frames));
  };
  std::printf("agent command with 20 new hanzi in a project of %d (%d runs):\n", kLetters, runs);
  print_costs(fresh, true);
  std::printf("the same with 20 letters the project knows:\n");
  print_costs(known, false);
  std::printf("  one whole atlas build (on the worker) %7.1f ms\n", whole_build);
  const double diff = med(hanzi_mb) - med(latin_mb);
  std::printf("resident memory, project open and drawn (%d runs):\n", runs);
  std::printf("  %d hanzi  %7.1f MB\n", kLetters, med(hanzi_mb));
  std::printf("  Latin      %7.1f MB\n", med(latin_mb));
  std::printf("  difference %7.1f MB                                          goal <= %.0f MB\n", diff, kMemoryGoalMb);
  return 0;
}
