// Engine commands against plain SQLite doing the same writes. Ours: add_clip through the engine
// (one transaction holding the clip and its history row), and the undo of one agent task of
// 1,000 add_clips. The peer: a second project of the same schema opened with plain sqlite3 and
// the same pragmas, where each command is one transaction of the same two inserts through
// prepared statements, and the undo of a task one transaction deleting each clip and marking its
// history row (the engine also undoes a batch in one transaction). Runs are interleaved after warm-up; the last line is add_clip over its peer.
//
//   ov_bench_engine [runs]     (default 15; each add_clip run is 200 commands)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ov/core/sys/files.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"
#include "../common/figures.hpp"
#include "../common/plain_sqlite.hpp"

using namespace ov_core;

namespace {

constexpr int kCommandsPerRun = 200;
constexpr int kUndoBatch = 1'000;
constexpr int kWarmUp = 2;

const std::string kActor = R"({"type":"agent","id":"bench"})";

// The rows of one add_clip, about the size the engine writes: the clip and its history row.
class PlainClips {
 public:
  bool open(const std::filesystem::path& file, std::string track_id) {
    track_id_ = std::move(track_id);
    if (!db_.open(file)) return false;
    insert_clip_ = db_.prepare(
        "INSERT INTO clips (id, track_id, name, source_json, start_frame, duration_frames, source_in_frame, speed, "
        "grade_json, created_by_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    insert_history_ = db_.prepare(ov_bench::kPlainHistoryInsert);
    delete_clip_ = db_.prepare("DELETE FROM clips WHERE id = ?1");
    mark_reverted_ = db_.prepare("UPDATE history_entries SET reverted = 1 WHERE id = ?1");
    return insert_clip_ >= 0 && insert_history_ >= 0 && delete_clip_ >= 0 && mark_reverted_ >= 0;
  }

  bool add_clip(int64_t n, const std::string& batch) {
    const std::string clip = "clp_plain" + std::to_string(n);
    const std::string forward = R"({"command":"add_clip","duration_frames":10,"name":"clip","source":{"text":"t",)"
                                R"("type":"title"},"source_in_frame":0,"speed":1.0,"start_frame":)" +
                                std::to_string(n * 10) + R"(,"track_id":")" + track_id_ + "\"}";
    if (!db_.begin()) return false;
    const bool ok =
        db_.run(insert_clip_, {clip, track_id_, std::string("clip"), std::string(R"({"type":"title","text":"t"})"),
                               n * 10, int64_t{10}, int64_t{0}, 1.0, nullptr, kActor}) &&
        db_.run(insert_history_, {"his_plain" + std::to_string(n), batch, kActor, std::string("add_clip"),
                                  std::string("Added clip 'clip'"), forward,
                                  R"({"action":"delete_clip","clip_id":")" + clip + "\"}", int64_t{0},
                                  std::string("2026-01-01T00:00:00.000000+00:00")});
    return db_.commit() && ok;
  }

  bool undo_batch(int64_t first, int count) {
    if (!db_.begin()) return false;
    bool ok = true;
    for (int64_t n = first; ok && n < first + count; ++n)
      ok = db_.run(delete_clip_, {"clp_plain" + std::to_string(n)}) &&
           db_.run(mark_reverted_, {"his_plain" + std::to_string(n)});
    return db_.commit() && ok;
  }

 private:
  ov_bench::PlainSqlite db_;
  std::string track_id_;
  int insert_clip_ = -1;
  int insert_history_ = -1;
  int delete_clip_ = -1;
  int mark_reverted_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  ov_testing::TempDir dir;
  auto engine = ProjectEngine::init(dir.path() / "bench", "Bench", std::nullopt);
  if (!engine) {
    std::fprintf(stderr, "init failed: %s\n", engine.error().display().c_str());
    return 1;
  }
  auto track = engine->store().list_tracks_for_timeline(engine->store().list_timelines()->front().id)->front().id;

  PlainClips plain;
  {
    auto peer = storage::ProjectStore::init(dir.path() / "plain", "Plain", std::nullopt);
    if (!peer) {
      std::fprintf(stderr, "init failed: %s\n", peer.error().display().c_str());
      return 1;
    }
    auto peer_track = peer->list_tracks_for_timeline(peer->list_timelines()->front().id)->front().id;
    if (!plain.open(dir.path() / "plain" / "project.db", peer_track.str())) {
      std::fprintf(stderr, "plain sqlite3: could not open the peer database\n");
      return 1;
    }
  }

  int ours_n = 0;
  int plain_n = 0;
  std::string failure;
  auto add_ours = [&](const ids::UndoBatchId& batch) {
    commands::cmd::AddClip c{track, "clip", model::clip_source::Title{"t"}, ours_n * 10, 10, 0, 1.0};
    ++ours_n;
    auto r = engine->execute(c, CommandContext{batch, model::Actor::agent("bench")});
    if (!r) failure = r.error().display();
    return static_cast<bool>(r);
  };

  std::vector<ov_bench::Workload> adds;
  adds.push_back({"peer: plain SQLite transaction (clip + history row)", [&] {
                    for (int i = 0; i < kCommandsPerRun; ++i, ++plain_n)
                      if (!plain.add_clip(plain_n, "bat_plain" + std::to_string(plain_n))) return false;
                    return true;
                  }, kCommandsPerRun});
  adds.push_back({"execute add_clip", [&] {
                    for (int i = 0; i < kCommandsPerRun; ++i)
                      if (!add_ours(ids::UndoBatchId::new_id())) return false;
                    return true;
                  }, kCommandsPerRun});
  if (!ov_bench::run_interleaved(adds, kWarmUp, runs)) {
    std::fprintf(stderr, "failed: %s\n", failure.empty() ? "plain sqlite3 write" : failure.c_str());
    return 1;
  }

  // Undo: each run first adds one agent task of kUndoBatch clips (untimed), then undoes it.
  int plain_first = 0;
  std::vector<ov_bench::Workload> undos;
  undos.push_back({"peer: plain SQLite, one transaction for the task",
                   [&] { return plain.undo_batch(plain_first, kUndoBatch); }, kUndoBatch});
  undos.push_back({"undo_last of one task", [&] {
                     auto r = engine->undo_last();
                     if (!r) failure = r.error().display();
                     return r && *r == static_cast<uint64_t>(kUndoBatch);
                   }, kUndoBatch});
  for (int i = 0; i < kWarmUp + runs; ++i) {
    plain_first = plain_n;
    const auto batch = ids::UndoBatchId::new_id();
    for (int k = 0; k < kUndoBatch; ++k)
      if (!plain.add_clip(plain_n++, "bat_undo" + std::to_string(i)) || !add_ours(batch)) {
        std::fprintf(stderr, "failed: %s\n", failure.empty() ? "plain sqlite3 write" : failure.c_str());
        return 1;
      }
    if (!ov_bench::run_interleaved(undos, i < kWarmUp ? 1 : 0, i < kWarmUp ? 0 : 1)) {
      std::fprintf(stderr, "undo failed: %s\n", failure.c_str());
      return 1;
    }
  }

  std::printf("%d interleaved runs after %d warm-up; add_clip runs of %d commands, undo runs of %d entries\n", runs,
              kWarmUp, kCommandsPerRun, kUndoBatch);
  for (const auto& w : adds) ov_bench::print_workload(w);
  for (const auto& w : undos) ov_bench::print_workload(w);
  ov_bench::print_comparison("undo_last per entry vs plain SQLite", undos[1], undos[0]);
  const double ratio = ov_bench::print_comparison("add_clip vs plain SQLite transaction", adds[1], adds[0]);
  ov_bench::print_ratio(ratio);
  return 0;
}
