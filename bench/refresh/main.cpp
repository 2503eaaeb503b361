// The desktop's copy of a project with a long history: one refresh after one agent command,
// opening and closing the project, with 100, 10,000 and 50,000 history entries; then the
// resident memory of a program holding the project open with 1,000 and with 30,000 entries
// (each measured in a fresh process of this program, so that one size's leftovers do not
// count for the other).
//
//   ov_bench_refresh [runs]            (default 20)
//   ov_bench_refresh rss <entries>     one memory figure: the resident bytes, alone on a line
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ov/app/open_project.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "../common/figures.hpp"
#include "../common/memory.hpp"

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
  return std::atol(r->stdout_bytes.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "rss") return resident(std::atol(argv[2]));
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
  ov_bench::print_ratio(refresh_medians.back() / refresh_medians.front());
  return 0;
}
