// The editing operations on a cut of 1,000 clips over 8 tracks (125 shots of 48 frames each,
// cut at the same frames on every track, a marker every 480 frames, a transition on each cut of
// the first track): how long each command takes to commit, against the goal of 20 ms, and how
// long the undo of a ripple that moved every clip takes, against 50 ms (one history entry).
// Every run is undone before the next, so each sees the same cut. The engine is driven
// directly, as the hub drives it under its lock; files are 1,000 seconds long for it.
//
//   ov_bench_edits [runs]        (default 20)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../common/figures.hpp"
#include "ov/project/copy_reads.hpp"
#include "ov/project/engine.hpp"
#include "ov/testing/temp_dir.hpp"

using namespace ov_core;
namespace cmd = ov_core::commands::cmd;
namespace model = ov_core::model;

namespace {

constexpr int kTracks = 8;
constexpr int kPerTrack = 125;
constexpr int64_t kShot = 48;

struct Cut {
  std::optional<ProjectEngine> engine;
  model::Timeline timeline;
  std::vector<ids::TrackId> tracks;
  std::vector<std::vector<ids::ClipId>> clips;  // per track, by start
  ids::MediaId media;
};

bool build(Cut& cut, const std::filesystem::path& root) {
  auto engine = ProjectEngine::init(root, "Edits", std::nullopt);
  if (!engine) return false;
  cut.engine.emplace(std::move(*engine));
  ProjectEngine& e = *cut.engine;
  e.set_media_extents([](const model::MediaItem&) { return MediaExtent::of_seconds(1000.0); });
  auto& store = e.store();
  cut.timeline = store.list_timelines()->front();
  model::MediaItem item{ids::MediaId::new_id(), "media/imports/shot.mp4", model::MediaKind::Video, std::nullopt, false,
                        model::CurationRating::None, model::Actor::human(), now_utc()};
  if (!store.insert_media(item)) return false;
  cut.media = item.id;
  // Written in one transaction, as an import of a cut would be; the commands timed below are
  // the engine's own.
  auto tx = store.conn().begin_immediate();
  if (!tx) return false;
  for (int t = 0; t < kTracks; ++t) {
    model::Track track{ids::TrackId::new_id(), cut.timeline.id, fmt::format("Rail {}", t),
                       t < 4 ? model::TrackKind::Video : model::TrackKind::Dialogue, 10 + t, false};
    if (!store.insert_track(track)) return false;
    cut.tracks.push_back(track.id);
    cut.clips.emplace_back();
    for (int i = 0; i < kPerTrack; ++i) {
      model::Clip c;
      c.id = ids::ClipId::new_id();
      c.track_id = track.id;
      c.name = fmt::format("Shot {}.{}", t, i);
      c.source = model::clip_source::Media{cut.media};
      c.start_frame = i * kShot;
      c.duration_frames = kShot;
      c.source_in_frame = 100 + i;
      c.speed = i % 3 == 1 ? 2.0 : 1.0;
      c.created_by = model::Actor::human();
      if (!store.insert_clip(c)) return false;
      cut.clips.back().push_back(c.id);
    }
  }
  for (int64_t f = 0; f < kPerTrack * kShot; f += 480) {
    model::Marker m{ids::MarkerId::new_id(), cut.timeline.id, f, "beat", "#4a9eff", now_utc()};
    if (!store.insert_marker(m)) return false;
  }
  for (int i = 0; i + 1 < kPerTrack; i += 2) {
    model::Transition x{ids::TransitionId::new_id(), cut.tracks[0], cut.clips[0][i], cut.clips[0][i + 1],
                        model::TransitionKind::CrossDissolve, model::TransitionAlignment::Center, 8, now_utc()};
    if (!store.insert_transition(x)) return false;
  }
  return tx->commit().has_value();
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

struct Op {
  std::string name;
  std::function<Command()> make;
  std::vector<double> ms;
};

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  constexpr int kWarmUp = 3;
  std::printf("load average (1 min): %.2f on %u cores\n", load_average(), std::thread::hardware_concurrency());
  ov_testing::TempDir dir;
  Cut cut;
  if (!build(cut, dir.path() / "edits")) {
    std::fprintf(stderr, "could not build the cut\n");
    return 1;
  }
  ProjectEngine& engine = *cut.engine;
  const auto& T = cut.tracks;
  const auto& C = cut.clips;
  const ids::TimelineId tl = cut.timeline.id;
  const int mid = kPerTrack / 2;
  const std::vector<ids::TrackId> all(T.begin(), T.end());
  // Lift and extract take the marked stretch: set once, before the timed runs.
  if (!engine.execute(cmd::SetTimelineMarks{tl, mid * kShot, mid * kShot + 96}, CommandContext::human())) return 1;

  std::vector<Op> ops = {
      {"ripple_trim, every track (moves 992 clips)",
       [&] { return cmd::RippleTrim{C[0][0], model::ClipEdge::End, -4, all}; }},
      {"ripple_delete, one shot on every track", [&] {
         std::vector<ids::ClipId> ids;
         for (int t = 0; t < kTracks; ++t) ids.push_back(C[t][0]);
         return cmd::RippleDelete{ids, {}};
       }},
      {"close_gap after a lift, every track", [&] { return cmd::CloseGap{T[0], mid * kShot + 10, all}; }},
      {"insert_edit at frame 0, every track", [&] { return cmd::InsertEdit{cut.media, all, 0, 24, 0, std::nullopt}; }},
      {"overwrite_edit, one track",
       [&] { return cmd::OverwriteEdit{cut.media, {T[1]}, 0, 30, mid * kShot + 10, std::nullopt}; }},
      {"lift, every track", [&] { return cmd::Lift{tl, all}; }},
      {"extract, every track", [&] { return cmd::Extract{tl, all}; }},
      {"roll_edit", [&] { return cmd::RollEdit{C[1][mid], 4}; }},
      {"slip_clip", [&] { return cmd::SlipClip{C[1][mid], 6}; }},
      {"slide_clip", [&] { return cmd::SlideClip{C[1][mid], 4}; }},
      {"move_clips, 100 clips", [&] {
         std::vector<ids::ClipId> ids;
         for (int i = kPerTrack - 100; i < kPerTrack; ++i) ids.push_back(C[2][i]);
         return cmd::MoveClips{ids, 12};
       }},
      {"delete_clips, 100 clips", [&] {
         std::vector<ids::ClipId> ids;
         for (int i = 0; i < 100; ++i) ids.push_back(C[3][i]);
         return cmd::DeleteClips{ids};
       }},
      {"set_clip_gain", [&] { return cmd::SetClipGain{C[4][mid], -6.0}; }},
      {"set_clip_fades", [&] { return cmd::SetClipFades{C[4][mid], 12, 12}; }},
      {"set_track_gain", [&] { return cmd::SetTrackGain{T[5], -3.0}; }},
      {"set_track_sync_lock", [&] { return cmd::SetTrackSyncLock{T[6], false}; }},
      {"set_timeline_marks", [&] { return cmd::SetTimelineMarks{tl, 10, 20}; }},
      {"add_transition",
       [&] { return cmd::AddTransition{C[1][mid], C[1][mid + 1], std::nullopt, 12, model::TransitionAlignment::Center}; }},
  };
  std::vector<double> undo_ms;
  size_t moved = 0;
  for (int r = 0; r < kWarmUp + runs; ++r) {
    for (Op& op : ops) {
      // close_gap needs its gap: a lift made before it, untimed, and undone after.
      const bool needs_gap = op.name.starts_with("close_gap");
      if (needs_gap && !engine.execute(cmd::Lift{tl, all}, CommandContext::human())) return 1;
      const auto t0 = std::chrono::steady_clock::now();
      auto done = engine.execute(op.make(), CommandContext::human());
      const double ms = since(t0);
      if (!done) {
        std::fprintf(stderr, "%s failed: %s\n", op.name.c_str(), done.error().display().c_str());
        return 1;
      }
      if (r >= kWarmUp) op.ms.push_back(ms);
      if (!engine.undo_last()) return 1;
      if (needs_gap && !engine.undo_last()) return 1;
    }
    // The undo of the ripple that moved every clip but the first of each track: one entry.
    auto ripple = engine.execute(cmd::RippleTrim{C[0][0], model::ClipEdge::End, -4, all}, CommandContext::human());
    if (!ripple) return 1;
    moved = ripple->data["clips_moved"].size();
    const auto t0 = std::chrono::steady_clock::now();
    auto undone = engine.undo_last();
    const double ms = since(t0);
    if (!undone || *undone != 1) {
      std::fprintf(stderr, "the ripple's undo reverted %s entries\n", undone ? std::to_string(*undone).c_str() : "no");
      return 1;
    }
    if (r >= kWarmUp) undo_ms.push_back(ms);
  }

  std::printf("a cut of %d clips over %d tracks, %d runs each (median, p90; goal)\n", kTracks * kPerTrack, kTracks,
              runs);
  for (const Op& op : ops) {
    const auto s = ov_bench::summarize(op.ms);
    const bool met = s.median <= 20.0;
    std::printf("  %-44s %8.3f ms  p90 %8.3f ms   goal <= 20 ms  %s\n", op.name.c_str(), s.median, s.p90,
                met ? "met" : "NOT MET");
  }
  // What the window's copy of the project reads after the ripple: the rows it changed, in one
  // read, against a whole read of the project.
  std::vector<double> copy_ms;
  uint64_t copy_rows = 0, whole_rows = 0;
  {
    auto whole = storage::read_copy(engine.store(), std::nullopt);
    if (!whole) return 1;
    whole_rows = whole->rows_read;
    for (int r = 0; r < runs; ++r) {
      const uint64_t mark = engine.store().changes().sequence();
      if (!engine.execute(cmd::RippleTrim{C[0][0], model::ClipEdge::End, -4, all}, CommandContext::human())) return 1;
      const auto t0 = std::chrono::steady_clock::now();
      auto changed = storage::read_copy(engine.store(), mark, false);
      copy_ms.push_back(since(t0));
      if (!changed || changed->whole_due) return 1;
      copy_rows = changed->rows_read;
      if (!engine.undo_last()) return 1;
    }
  }
  const auto u = ov_bench::summarize(undo_ms);
  std::printf("  %-44s %8.3f ms  p90 %8.3f ms   goal <= 50 ms  %s  (%zu clips moved back, one history entry)\n",
              "undo of the ripple_trim", u.median, u.p90, u.median <= 50.0 ? "met" : "NOT MET", moved);
  const auto cr = ov_bench::summarize(copy_ms);
  std::printf("  %-44s %8.3f ms  p90 %8.3f ms   %llu rows read (a whole read: %llu)\n",
              "the window's copy after the ripple", cr.median, cr.p90, static_cast<unsigned long long>(copy_rows),
              static_cast<unsigned long long>(whole_rows));
  std::printf("load average (1 min) after: %.2f\n", load_average());
  return 0;
}
