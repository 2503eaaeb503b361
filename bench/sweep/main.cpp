// The desktop's opening of a project whose media/imports holds 1,000 files (400 copies named by
// bin items, 300 whole copies that nothing names and 300 abandoned temporary copies, as killed
// imports leave them), against the same project once its sweep has cleared the 600 leftovers.
// The sweep runs on the hub's thread: the opening's work on the user-interface thread (its CPU
// time, and the wall time of OpenProject::open) should not differ measurably. Also the time
// until the sweep has ended on its thread.
//
//   ov_bench_sweep [runs]     (default 15)
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ov/app/open_project.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "../common/figures.hpp"

namespace fs = std::filesystem;
using namespace ov_core;

namespace {

constexpr int kNamed = 400;
constexpr int kUnnamed = 300;
constexpr int kTemporaries = 300;
// Within this of the opening without the files, the sweep costs the opening nothing measurable.
constexpr double kGoalMs = 1.0;

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The bin items and their copies, once.
bool make_project(const fs::path& root, bool with_files) {
  auto engine = ProjectEngine::init(root, "Bench", std::nullopt);
  if (!engine) return false;
  const fs::path imports = root / "media" / "imports";
  fs::create_directories(imports);
  auto tx = engine->store().conn().begin_immediate();
  if (!tx) return false;
  for (int i = 0; i < kNamed; ++i) {
    const std::string name = "take_" + std::to_string(i) + ".mov";
    if (with_files) write(imports / name, std::string(4096, 'n'));
    model::MediaItem m{ids::MediaId::new_id(), "media/imports/" + name, model::MediaKind::Video, std::nullopt, false,
                       model::CurationRating::None, model::Actor::human(), engine->clock().now()};
    if (!engine->store().insert_media(m)) return false;
  }
  return static_cast<bool>(tx->commit());
}

// What killed imports leave, made again before each opening with the files.
void leave_leftovers(const fs::path& root) {
  const fs::path imports = root / "media" / "imports";
  for (int i = 0; i < kUnnamed; ++i) write(imports / ("orphan_" + std::to_string(i) + ".mov"), std::string(4096, 'o'));
  for (int i = 0; i < kTemporaries; ++i) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", i);
    write(imports / (std::string(".import-") + hex + ".part"), std::string(4096, 't'));
  }
}

struct Opening {
  double ui_cpu_ms = 0;
  double open_wall_ms = 0;
  double sweep_wall_ms = 0;  // from the opening's start to the sweep's end
};

bool open_once(const fs::path& root, Opening& out) {
  ov_app::OpenOptions o;
  o.official_recipes = ov_app::default_official_recipes_dir();
  o.serve_socket = false;
  const auto start = std::chrono::steady_clock::now();
  const double cpu = thread_cpu_ms();
  auto p = ov_app::OpenProject::open(root, o, start);
  out.ui_cpu_ms = thread_cpu_ms() - cpu;
  out.open_wall_ms = ms_since(start);
  if (!p) {
    std::fprintf(stderr, "open failed: %s\n", p.error().status.c_str());
    return false;
  }
  (*p)->hub.wait_for_sweep();
  out.sweep_wall_ms = ms_since(start);
  return true;
}

void print(const char* what, const std::vector<double>& v) {
  const auto s = ov_bench::summarize(v);
  std::printf("  %-34s median %8.2f ms  min %8.2f  p90 %8.2f\n", what, s.median, s.min, s.p90);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  ov_testing::TempDir dir;
  const fs::path full = dir / "full";
  if (!make_project(full, true)) return 1;

  std::vector<double> bare_cpu, bare_wall, full_cpu, full_wall, full_sweep;
  for (int i = 0; i < runs + 2; ++i) {
    // Each goes first in every other round, so that neither gains from the order.
    // Without leftovers: the same project once its sweep has cleared them.
    Opening a, b;
    if (i % 2 == 0 && !open_once(full, a)) return 1;
    leave_leftovers(full);
    if (!open_once(full, b)) return 1;
    if (i % 2 == 1 && !open_once(full, a)) return 1;
    // The named copies stay, the leftovers go.
    size_t left = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(full / "media" / "imports")) ++left;
    if (left != static_cast<size_t>(kNamed)) {
      std::fprintf(stderr, "the sweep left %zu files, not %d\n", left, kNamed);
      return 1;
    }
    if (i < 2) continue;  // warm-up
    bare_cpu.push_back(a.ui_cpu_ms);
    bare_wall.push_back(a.open_wall_ms);
    full_cpu.push_back(b.ui_cpu_ms);
    full_wall.push_back(b.open_wall_ms);
    full_sweep.push_back(b.sweep_wall_ms);
  }
  std::printf("desktop opening, %d runs each:\n", runs);
  print("UI thread CPU, 400 named copies", bare_cpu);
  print("UI thread CPU, + 600 leftovers", full_cpu);
  print("open wall, 400 named copies", bare_wall);
  print("open wall, + 600 leftovers", full_wall);
  print("until the sweep ended (its thread)", full_sweep);
  const double diff = ov_bench::summarize(full_cpu).median - ov_bench::summarize(bare_cpu).median;
  std::printf("UI thread CPU with the files minus without: %+.2f ms (goal: within %.1f ms)%s\n", diff, kGoalMs,
              diff > kGoalMs ? "  MISSED" : "");
  return 0;
}
