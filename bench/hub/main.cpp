// Median time of one agent `add_marker` through the hub and of one project snapshot, on a
// project holding many clips. Usage: ov_bench_hub [clip count] (default 5000).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ov/core/sys/files.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/providers/keychain.hpp"

using namespace ov_core;
using namespace ov_core::model;
using ov_mcp::hub::MultiAgentHub;

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

template <class F>
double time_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5000;
  if (count <= 0) {
    std::fprintf(stderr, "clip count must be positive\n");
    return 2;
  }
  sys::TempDir dir;
  const auto root = dir / "proj";
  Timeline timeline;
  {
    auto engine = ProjectEngine::init(root, "Benchmark", std::nullopt);
    if (!engine) {
      std::fprintf(stderr, "init failed: %s\n", engine.error().display().c_str());
      return 1;
    }
    auto& store = engine->store();
    timeline = store.list_timelines()->front();
    const auto tracks = *store.list_tracks_for_timeline(timeline.id);
    for (long i = 0; i < count; ++i) {
      Clip c;
      c.id = ids::ClipId::new_id();
      c.track_id = tracks[i % tracks.size()].id;
      c.name = "Clip " + std::to_string(i);
      c.source = clip_source::Media{ids::MediaId::new_id()};
      c.start_frame = i * 24;
      c.duration_frames = 24;
      c.created_by = Actor::agent("bench");
      if (auto r = store.insert_clip(c); !r) {
        std::fprintf(stderr, "insert failed: %s\n", r.error().display().c_str());
        return 1;
      }
    }
  }

  ov_providers::keychain::MemoryKeyStore keys;
  auto hub = MultiAgentHub::open(root, dir / "official_recipes", ov_mcp::hub::HubOptions{&keys, {}});
  if (!hub) {
    std::fprintf(stderr, "open failed: %s\n", hub.error().display().c_str());
    return 1;
  }
  hub->register_agent("bench");

  constexpr int kCommands = 200;
  std::vector<double> execute;
  for (int i = 0; i < kCommands; ++i) {
    execute.push_back(time_ms([&] {
      auto r = hub->execute_agent_command("bench", commands::cmd::AddMarker{timeline.id, i, "m", "#4a9eff"});
      if (!r) std::fprintf(stderr, "add_marker failed: %s\n", r.error().display().c_str());
    }));
  }

  constexpr int kSnapshots = 15;
  std::vector<double> snapshot;
  size_t bytes = 0;
  for (int i = 0; i < kSnapshots; ++i) {
    snapshot.push_back(time_ms([&] {
      auto r = hub->project_snapshot();
      if (!r) std::fprintf(stderr, "snapshot failed: %s\n", r.error().display().c_str());
      else if (i == 0) bytes = json::print(*r).size();
    }));
  }

  std::printf("clips: %ld\n", count);
  std::printf("execute add_marker (agent): median %.3f ms over %d runs\n", median_ms(execute), kCommands);
  std::printf("project_snapshot: median %.3f ms over %d runs (%zu bytes as text)\n", median_ms(snapshot),
              kSnapshots, bytes);
  return 0;
}
