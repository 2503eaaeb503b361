// The hub on a project holding many clips, against plain SQLite on the same rows: one agent
// `add_marker` against a plain transaction writing the marker and its history row (a second
// database of the same schema and pragmas), and one project snapshot against reading every row
// it holds from the same database file with plain sqlite3. Runs are interleaved after warm-up;
// the last line is project_snapshot over its peer.
//
//   ov_bench_hub [clip count] [runs]     (defaults 5000 and 15)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ov/core/sys/files.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/testing/temp_dir.hpp"
#include "../common/figures.hpp"
#include "../common/plain_sqlite.hpp"
#include "../common/plain_state.hpp"

using namespace ov_core;
using namespace ov_core::model;
using ov_mcp::hub::MultiAgentHub;

namespace {

// Both marker workloads loop this many times and hand the same number to their Workload entry, so
// the loop bound and the stated count have to change together.
constexpr int kMarkersPerRun = 20;
constexpr int kWarmUp = 3;

// Spreads the clips over the timeline's tracks in turn, each 24 frames long and starting where the
// one before ended, so none overlap. With 3 tracks, clip 7 goes to tracks[1] and covers frames 168
// up to 192. The timeline needs at least one track, since the track index is taken modulo their
// number.
bool fill(storage::ProjectStore& store, const Timeline& timeline, long count) {
  const auto tracks = *store.list_tracks_for_timeline(timeline.id);
  // One transaction: the set-up is not what is measured.
  auto tx = store.conn().begin_immediate();
  if (!tx) return false;
  for (long i = 0; i < count; ++i) {
    Clip c;
    c.id = ids::ClipId::new_id();
    c.track_id = tracks[static_cast<size_t>(i) % tracks.size()].id;
    c.name = "Clip " + std::to_string(i);
    // Each clip points at a media id made on the spot; no media row is inserted for it here.
    c.source = clip_source::Media{ids::MediaId::new_id()};
    c.start_frame = i * 24;
    c.duration_frames = 24;
    c.created_by = Actor::agent("bench");
    // The first refused clip ends the fill before the commit below is reached.
    if (auto r = store.insert_clip(c); !r) {
      std::fprintf(stderr, "insert failed: %s\n", r.error().display().c_str());
      return false;
    }
  }
  return static_cast<bool>(tx->commit());
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 here and is turned away by the check below. For the run
  // count the same text becomes 1 through std::max.
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  if (count <= 0) {
    std::fprintf(stderr, "clip count must be positive\n");
    return 2;
  }
  // Declared before everything that opens files under it: locals are destroyed in reverse order,
  // so the folder outlives the hub and both plain connections.
  ov_testing::TempDir dir;
  const auto root = dir / "proj";
  Timeline timeline;
  {
    // The block ends the engine's life before the hub opens the same root. The timeline is copied
    // out because its id is needed for the markers later.
    auto engine = ProjectEngine::init(root, "Benchmark", std::nullopt);
    if (!engine) {
      std::fprintf(stderr, "init failed: %s\n", engine.error().display().c_str());
      return 1;
    }
    timeline = engine->store().list_timelines()->front();
    if (!fill(engine->store(), timeline, count)) return 1;
  }

  // The peer's writes go to a twin project, so both databases grow alike.
  ov_bench::PlainSqlite plain;
  std::string plain_timeline;
  {
    auto twin = storage::ProjectStore::init(dir / "twin", "Benchmark", std::nullopt);
    if (!twin) {
      std::fprintf(stderr, "init failed: %s\n", twin.error().display().c_str());
      return 1;
    }
    // The twin is a project of its own, so the plain marker rows must carry its timeline id and
    // not the one from the first project.
    plain_timeline = twin->list_timelines()->front().id.str();
    if (!fill(*twin, twin->list_timelines()->front(), count)) return 1;
  }
  // A failed open becomes -1, so the single check below covers opening and preparing alike.
  const int insert_marker = [&] {
    if (!plain.open(dir / "twin" / "project.db")) return -1;
    return plain.prepare(
        "INSERT INTO markers (id, timeline_id, frame, label, color, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  }();
  const int insert_history = plain.prepare(ov_bench::kPlainHistoryInsert);
  ov_bench::PlainStateReader reader;
  // The reader opens the hub's own database, not the twin, so it also meets the markers the hub
  // adds between runs.
  if (insert_marker < 0 || insert_history < 0 || !reader.open(root / "project.db")) {
    std::fprintf(stderr, "plain sqlite3: could not open the databases\n");
    return 1;
  }

  // The hub is given a pointer to this store, so it is declared first and outlives the hub.
  ov_providers::keychain::MemoryKeyStore keys;
  auto hub = MultiAgentHub::open(root, dir / "official_recipes", ov_mcp::hub::HubOptions{&keys, {}});
  if (!hub) {
    std::fprintf(stderr, "open failed: %s\n", hub.error().display().c_str());
    return 1;
  }
  hub->register_agent("bench");

  // Only the two hub workloads write here. If it is still empty when a run fails, the message
  // blames plain sqlite3.
  std::string failure;
  // Both counters live outside the workloads and run on through warm-up and measured runs. The
  // third call of a marker workload therefore covers frames 40 to 59, and the plain ids built from
  // the number never repeat.
  int64_t frame = 0;
  int64_t plain_frame = 0;
  size_t bytes = 0;
  // The order of the entries matters: the comparisons at the end pick them by index, 0 and 2 being
  // the peers of 1 and 3.
  std::vector<ov_bench::Workload> work;
  work.push_back({"peer: plain SQLite transaction (marker + history row)", [&] {
                    for (int i = 0; i < kMarkersPerRun; ++i, ++plain_frame) {
                      const std::string n = std::to_string(plain_frame);
                      // One transaction for each marker, not one around the whole loop, to set
                      // against one command at a time on the hub's side.
                      if (!plain.begin()) return false;
                      // The marker and its history row share one number: at frame 7 they are
                      // mrk_plain7 and his_plain7, and the delete_marker text names mrk_plain7.
                      // The history insert is skipped if the marker insert fails.
                      const bool ok =
                          plain.run(insert_marker, {"mrk_plain" + n, plain_timeline, plain_frame, std::string("m"),
                                                    std::string("#4a9eff"),
                                                    std::string("2026-01-01T00:00:00.000000+00:00")}) &&
                          plain.run(insert_history,
                                    {"his_plain" + n, std::string("bat_plain") + n,
                                     std::string(R"({"type":"agent","id":"bench"})"), std::string("add_marker"),
                                     std::string("Added marker 'm' at frame ") + n,
                                     R"({"color":"#4a9eff","command":"add_marker","frame":)" + n +
                                         R"(,"label":"m","timeline_id":")" + plain_timeline + "\"}",
                                     R"({"action":"delete_marker","marker_id":"mrk_plain)" + n + "\"}", int64_t{0},
                                     std::string("2026-01-01T00:00:00.000000+00:00")});
                      if (!plain.commit() || !ok) return false;
                    }
                    return true;
                  }, kMarkersPerRun});
  work.push_back({"execute add_marker (agent)", [&] {
                    for (int i = 0; i < kMarkersPerRun; ++i) {
                      auto r = hub->execute_agent_command(
                          "bench", commands::cmd::AddMarker{timeline.id, frame++, "m", "#4a9eff"});
                      if (!r) {
                        failure = r.error().display();
                        return false;
                      }
                    }
                    return true;
                  }, kMarkersPerRun});
  // A negative result means failure; zero or more counts as a good run.
  work.push_back({"peer: the snapshot's rows read with plain SQLite", [&] { return reader.read_all() >= 0; }});
  work.push_back({"project_snapshot", [&] {
                    auto r = hub->project_snapshot();
                    if (!r) failure = r.error().display();
                    return static_cast<bool>(r);
                  }});
  if (!ov_bench::run_interleaved(work, kWarmUp, runs)) {
    std::fprintf(stderr, "failed: %s\n", failure.empty() ? "plain sqlite3" : failure.c_str());
    return 1;
  }
  // Taken once more after the timed runs, so printing it to text costs no workload anything. The
  // size includes the markers added by then, and stays 0 if this snapshot fails.
  if (auto r = hub->project_snapshot()) bytes = json::print(*r).size();

  std::printf("clips: %ld, snapshot %zu bytes as text; %d interleaved runs after %d warm-up\n", count, bytes, runs,
              kWarmUp);
  for (const auto& w : work) ov_bench::print_workload(w);
  ov_bench::print_comparison("add_marker vs plain SQLite transaction", work[1], work[0]);
  const double ratio = ov_bench::print_comparison("project_snapshot vs plain SQLite reads", work[3], work[2]);
  ov_bench::print_ratio(ratio);
  return 0;
}
