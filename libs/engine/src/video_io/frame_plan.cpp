// The frame cache's look-ahead while playing: which stretches of the plan lack frames, and
// when each of their loads must start to be in time.
#include <algorithm>
#include <optional>
#include <utility>

#include "frame_cache_internal.hpp"
#include "ov/engine/video_io/frame_cache.hpp"

namespace ov_engine::video_io {
namespace {

using detail::FilePace;
using detail::KeptStore;

// Beyond what a file's pace asks for, a planned load starts this long before its first frame
// is due (as every load of the plan did before it knew any pace): room for a busy machine and
// for the loads ahead of it in the queue.
constexpr double kLeadSecs = 2.0;
// The look-ahead's horizon: at least as before, at most what the store can hold of a cut.
constexpr double kLeastLookAheadSecs = 2.0;
constexpr double kMostLookAheadSecs = 8.0;

}  // namespace

void StreamingFrameCache::look_ahead(std::span<const PlannedRun> runs) { plan(runs, std::nullopt, 24.0); }

void StreamingFrameCache::look_ahead(std::span<const PlannedRun> runs, std::int64_t now, double fps) {
  plan(runs, now, fps);
}

double StreamingFrameCache::look_ahead_secs(double fps) const {
  const double rate = std::max(fps, 1.0);
  std::vector<std::pair<std::string, MediaProbe>> files;
  if (auto probes = state_->probes.lock_unpoisoned()) files.assign((*probes)->begin(), (*probes)->end());
  double secs = kLeastLookAheadSecs;
  for (const auto& [key, probe] : files) {
    const FilePace pace = state_->pace_of(key, &probe);
    const double n = static_cast<double>(window_);
    secs = std::max(secs, pace.first_secs + std::max(0.0, n / pace.fps - n / rate) + kLeadSecs + 0.5);
  }
  return std::min(secs, kMostLookAheadSecs);
}

void StreamingFrameCache::plan(std::span<const PlannedRun> runs, std::optional<std::int64_t> now, double fps) {
  struct Need {
    const PlannedRun* run;
    FrameKey key;
    std::int64_t count;
  };
  const double rate = std::max(fps, 1.0);
  std::vector<Loaders::Wanted> wanted;
  std::vector<Need> needs;
  {
    auto lru = state_->lru.lock_unpoisoned();
    if (!lru) return;
    KeptStore& kept = **lru;
    std::vector<KeptFrames> planned;
    for (const PlannedRun& run : runs) {
      std::string key = frame_path_key(run.path);
      const std::int64_t first = std::max<std::int64_t>(run.first, 0);
      const std::int64_t needed_end = first + std::max<std::int64_t>(run.count, 1);
      const std::int64_t shot_end = std::max(run.shot_end, needed_end);
      // What the plan's loads of this stretch may bring: up to a window past its first frame.
      const std::int64_t end = std::min(shot_end, first + window_);
      planned.push_back(KeptFrames{key, first, end, 1});
      wanted.push_back(Loaders::Wanted{key, first, shot_end});
      std::int64_t missing = needed_end;
      std::int64_t shown_before = 0;  // frames the run shows before `missing`
      if (run.only.empty()) {
        missing = first;
        while (missing < needed_end && kept.frames.contains(FrameKey{key, missing})) ++missing;
        shown_before = missing - first;
      } else {
        for (std::int64_t f : run.only) {
          if (f < first || f >= needed_end) continue;
          if (!kept.frames.contains(FrameKey{key, f})) {
            missing = f;
            break;
          }
          ++shown_before;
        }
      }
      if (missing >= needed_end) continue;
      // A shot not yet reached starts with half a window: its decoder starts early and its
      // frames cost little room; once it plays its loads are whole windows.
      const std::int64_t most = run.shot_ahead && missing == first ? std::max<std::int64_t>(window_ / 2, 1) : window_;
      // A retimed run loads only as far as the frames it lists (the plan lists more as the
      // playhead goes on, and the decoder goes on where it stands).
      const std::int64_t reach = run.only.empty() ? shot_end : std::min(shot_end, run.only.back() + 1);
      const std::int64_t count = std::min(most, reach - missing);
      if (count <= 0) continue;
      if (now) {
        // Started once its first missing frame is due within the time its file takes to bring
        // it, and to keep ahead of the playhead when the file decodes slower than it plays.
        std::int64_t shown = count;
        if (!run.only.empty()) {
          shown = std::ranges::count_if(run.only, [&](std::int64_t f) { return f >= missing && f < missing + count; });
        }
        const MediaProbe* probe = nullptr;
        std::optional<MediaProbe> probed;
        if (auto probes = state_->probes.lock_unpoisoned()) {
          auto it = (*probes)->find(key);
          if (it != (*probes)->end()) probed = it->second;
        }
        if (probed) probe = &*probed;
        const FilePace pace = state_->pace_of(key, probe);
        const double lead =
            pace.first_secs + std::max(0.0, static_cast<double>(count) / pace.fps - static_cast<double>(shown) / rate);
        const double until = static_cast<double>(run.due + shown_before - *now) / rate;
        if (until > lead + kLeadSecs) continue;
      }
      needs.push_back(Need{&run, FrameKey{std::move(key), missing}, count});
    }
    if (planned != kept.planned) {
      kept.planned = std::move(planned);
      kept.apply();
    }
  }
  const bool playing = !runs.empty();
  if (playing != playing_) {
    playing_ = playing;
    state_->source->set_open_limit(playing ? kMaxLoadsPlaying : kMaxLoadsRunning);
  }
  loaders_->replan(wanted);
  std::lock_guard ask(loaders_->asking);
  for (Need& need : needs) {
    if (!state_->worth_loading(need.key.path, need.run->path, need.key.index)) continue;
    if (loaders_->covered(need.key.path, need.key.index, false)) continue;
    {
      auto keys = state_->in_flight->keys.lock();  // a poisoned set stops the program
      if (!keys->insert(need.key).second) continue;
    }
    const std::int64_t start = need.key.index;
    loaders_->submit(std::move(need.key), need.run->path, start, need.count, true, need.run->due, need.run->only);
  }
}

}  // namespace ov_engine::video_io
