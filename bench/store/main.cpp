// Inserts clips into a fresh project one statement at a time, then lists them; prints rows
// per second for each. Usage: ov_bench_store [clip count] (default 10000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "ov/project/store.hpp"

using namespace ov_core;
using namespace ov_core::model;

// Times clip inserts and one full listing against a throwaway project in the temp directory. The
// clips go one by one onto a single track of the first timeline, and the listing then reads that
// timeline back. Rates are printed only if both phases succeed; the exit code is 2 for a bad count
// and 1 for a failure.
int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
  // Text that strtol cannot parse gives 0, so it is refused here too.
  if (count <= 0) {
    std::fprintf(stderr, "clip count must be positive\n");
    return 2;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "ov_bench_store_XXXXXX").string();
  // mkdtemp fills in the X's in place, so root must be taken from tmpl after this call.
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path root = tmpl;

  // Declared outside the block so the result outlives the store, which is destroyed before the
  // directory is removed below.
  int rc = 0;
  {
    auto store = storage::ProjectStore::init(root, "Benchmark", std::nullopt);
    if (!store) {
      std::fprintf(stderr, "init failed: %s\n", store.error().display().c_str());
      std::filesystem::remove_all(root);
      return 1;
    }
    auto timelines = store->list_timelines();
    // A failed timeline listing passes its error into tracks, so the one check below covers both
    // calls.
    auto tracks = timelines ? store->list_tracks_for_timeline(timelines->front().id)
                            : CoreResult<std::vector<Track>>(std::unexpected(timelines.error()));
    if (!tracks || tracks->empty()) {
      std::fprintf(stderr, "no default track\n");
      std::filesystem::remove_all(root);
      return 1;
    }

    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    for (long i = 0; i < count; ++i) {
      Clip c;
      c.id = ids::ClipId::new_id();
      c.track_id = (*tracks)[2].id;
      c.name = "Clip " + std::to_string(i);
      c.source = clip_source::Media{ids::MediaId::new_id()};
      // Clips lie end to end: clip 2 starts at frame 48, where clip 1 ends.
      c.start_frame = i * 24;
      c.duration_frames = 24;
      c.speed = 1.0;
      c.grade_json = json::Value{{"exposure", 0.25}};
      c.created_by = Actor::agent("bench");
      if (auto r = store->insert_clip(c); !r) {
        std::fprintf(stderr, "insert %ld failed: %s\n", i, r.error().display().c_str());
        rc = 1;
        break;
      }
    }
    // The insert time includes building each Clip and its ids.
    auto t1 = clock::now();
    auto listed = store->list_clips_for_timeline(timelines->front().id);
    auto t2 = clock::now();
    if (!listed) {
      std::fprintf(stderr, "list failed: %s\n", listed.error().display().c_str());
      rc = 1;
    }
    if (rc == 0) {
      double ins = std::chrono::duration<double>(t1 - t0).count();
      double lst = std::chrono::duration<double>(t2 - t1).count();
      std::printf("insert_clip: %ld rows in %.3f s, %.0f rows/s (one statement each, autocommit)\n", count, ins,
                  count / ins);
      std::printf("list_clips_for_timeline: %zu rows in %.3f s, %.0f rows/s\n", listed->size(), lst,
                  listed->size() / lst);
    }
  }
  std::filesystem::remove_all(root);
  return rc;
}
