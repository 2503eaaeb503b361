// Executes 10,000 add_clip commands, then undoes one batch of 1,000, and prints the rates.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "ov/core/sys/files.hpp"
#include "ov/project/engine.hpp"

using namespace ov_core;
using Clock = std::chrono::steady_clock;

int main() {
  ov_core::sys::TempDir dir;
  auto engine = ProjectEngine::init(dir.path() / "bench", "Bench", std::nullopt);
  if (!engine) {
    std::fprintf(stderr, "init failed: %s\n", engine.error().display().c_str());
    return 1;
  }
  auto track = engine->store().list_tracks_for_timeline(engine->store().list_timelines()->front().id)->front().id;

  constexpr int kCommands = 10'000;
  constexpr int kBatch = 1'000;
  auto big_batch = ids::UndoBatchId::new_id();
  auto t0 = Clock::now();
  for (int i = 0; i < kCommands; ++i) {
    commands::cmd::AddClip c{track, "clip", model::clip_source::Title{"t"}, i * 10, 10, 0, 1.0};
    // The last thousand form one agent task.
    CommandContext ctx{i >= kCommands - kBatch ? big_batch : ids::UndoBatchId::new_id(), model::Actor::agent("bench")};
    if (auto r = engine->execute(c, ctx); !r) {
      std::fprintf(stderr, "execute failed: %s\n", r.error().display().c_str());
      return 1;
    }
  }
  double exec_s = std::chrono::duration<double>(Clock::now() - t0).count();

  auto t1 = Clock::now();
  auto undone = engine->undo_last();
  double undo_s = std::chrono::duration<double>(Clock::now() - t1).count();
  if (!undone) {
    std::fprintf(stderr, "undo failed: %s\n", undone.error().display().c_str());
    return 1;
  }
  std::printf("add_clip: %d commands in %.3f s = %.0f commands/s\n", kCommands, exec_s, kCommands / exec_s);
  std::printf("undo_last: %llu entries in %.3f s (%.3f ms/entry)\n", static_cast<unsigned long long>(*undone), undo_s,
              undo_s * 1000.0 / static_cast<double>(*undone));
  return 0;
}
