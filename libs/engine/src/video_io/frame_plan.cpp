// The frame cache's look-ahead while playing: which stretches of the plan lack frames, and
// when each of their loads must start to be in time.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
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

void StreamingFrameCache::look_ahead(std::span<const PlannedRun> runs) { plan(runs, std::nullopt, 24.0, false); }

void StreamingFrameCache::look_ahead(std::span<const PlannedRun> runs, std::int64_t now, double fps) {
  plan(runs, now, fps, false);
}

void StreamingFrameCache::look_ahead_paused(std::span<const PlannedRun> runs) { plan(runs, std::nullopt, 24.0, true); }

void StreamingFrameCache::set_start_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(loaders_->mutex);
  loaders_->start_delay = std::max(delay, std::chrono::milliseconds(0));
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

void StreamingFrameCache::plan(std::span<const PlannedRun> runs, std::optional<std::int64_t> now, double fps,
                               bool paused) {
  struct Need {
    const PlannedRun* run;
    FrameKey key;
    std::int64_t count;
  };
  // A group of pictures of a file that runs showing one frame in n, or shown backwards, want:
  // the frames of it the store lacks.
  struct GroupNeed {
    const PlannedRun* run;  // one of the runs that want it
    std::string key;
    std::int64_t group_start;          // its key frame: where a decoder starts for it
    std::vector<std::int64_t> frames;  // ascending
    std::int64_t due;                  // when the first of them to be shown is
    bool backwards;
  };
  const double rate = std::max(fps, 1.0);
  // The file's pace, for when a load must start.
  auto pace_for = [&](const std::string& key) {
    std::optional<MediaProbe> probed;
    if (auto probes = state_->probes.lock_unpoisoned()) {
      auto it = (*probes)->find(key);
      if (it != (*probes)->end()) probed = it->second;
    }
    return state_->pace_of(key, probed ? &*probed : nullptr);
  };
  // Whether a load decoding `decoded` frames, `shown` of them shown from `due` on, is to start
  // now: once its first frame is due within the time its file takes to bring it (the whole load
  // when it is shown last frame first), and to keep ahead of the playhead when the file decodes
  // slower than the run plays.
  auto starts_now = [&](const std::string& key, std::int64_t due, double decoded, double shown, bool backwards) {
    if (!now) return true;
    const FilePace pace = pace_for(key);
    const double lead =
        pace.first_secs + (backwards ? decoded / pace.fps : std::max(0.0, decoded / pace.fps - shown / rate));
    return static_cast<double>(due - *now) / rate <= lead + kLeadSecs;
  };
  // The groups of pictures are known only from the file's key frames. Played forwards at 1x a
  // file is loaded window by window, each load going on where the last one stopped.
  std::vector<State::KeyFrames> keys(runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const PlannedRun& run = runs[r];
    if ((!run.only.empty() || run.backwards) && !run.shot_ahead) keys[r] = state_->key_frames_of(frame_path_key(run.path));
  }
  std::vector<Loaders::Wanted> wanted;
  std::vector<Need> needs;
  std::vector<GroupNeed> groups;
  {
    auto lru = state_->lru.lock_unpoisoned();
    if (!lru) return;
    KeptStore& kept = **lru;
    std::vector<KeptFrames> planned;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const PlannedRun& run = runs[r];
      std::string key = frame_path_key(run.path);
      const std::int64_t first = std::max<std::int64_t>(run.first, 0);
      const std::int64_t needed_end = first + std::max<std::int64_t>(run.count, 1);
      const std::int64_t shot_end = std::max(run.shot_end, needed_end);
      // What the plan's loads of this stretch may bring: up to a window past its first frame,
      // or a window of the frames it shows when it shows only some.
      std::int64_t end = std::min(shot_end, first + window_);
      if (!run.only.empty()) {
        const std::size_t nth = std::min<std::size_t>(run.only.size(), static_cast<std::size_t>(window_)) - 1;
        end = std::min(shot_end, std::max(end, run.only[nth] + 1));
      }
      planned.push_back(KeptFrames{key, first, end, 1});
      wanted.push_back(Loaders::Wanted{key, first, shot_end});
      if (keys[r]) {
        // Frame by frame, into the groups of pictures of the file (several runs may share one:
        // the runs of a shuttle backwards are cut where the viewer's windows are, not where the
        // file's groups are), each group due when its first frame to be shown is.
        const std::vector<std::int64_t>& k = *keys[r];
        std::vector<std::int64_t> shown;
        if (run.only.empty()) {
          // (Only runs shown backwards come here, which the viewer cuts at its windows: of a
          // longer one, the few windows shown first.)
          for (std::int64_t f = std::max(first, needed_end - 4 * window_); f < needed_end; ++f) shown.push_back(f);
        } else {
          shown.assign(std::ranges::lower_bound(run.only, first), std::ranges::lower_bound(run.only, needed_end));
        }
        if (shown.empty()) continue;
        const std::int64_t last_step = static_cast<std::int64_t>(shown.size()) - 1;
        auto want = [&](std::int64_t f, std::int64_t step) {
          if (kept.frames.contains(FrameKey{key, f})) return;
          const auto next_key = std::ranges::upper_bound(k, f);
          const std::int64_t group_start = next_key == k.begin() ? 0 : *std::prev(next_key);
          const std::int64_t due = run.due + step;
          auto group = std::ranges::find_if(groups, [&](const GroupNeed& g) {
            return g.key == key && g.group_start == group_start && g.backwards == run.backwards;
          });
          if (group == groups.end()) {
            groups.push_back(GroupNeed{&run, key, group_start, {}, due, run.backwards});
            group = std::prev(groups.end());
          }
          group->frames.push_back(f);
          group->due = std::min(group->due, due);
        };
        for (std::int64_t i = 0; i <= last_step; ++i) want(shown[i], run.backwards ? last_step - i : i);
        if (run.backwards) {
          // Where the plan's reach ends inside a group, the frames below, down to its key frame,
          // come on at the same step: they are decoded on the way anyway, and loading them later
          // would decode the group a second time.
          const std::int64_t step = shown.size() >= 2 ? shown[1] - shown[0] : 0;
          const auto key_below = std::ranges::upper_bound(k, shown.front());
          const std::int64_t group_start = key_below == k.begin() ? 0 : *std::prev(key_below);
          for (std::int64_t f = shown.front() - step, i = 1; step > 0 && f >= group_start; f -= step, ++i)
            want(f, last_step + i);
        }
        continue;
      }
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
      std::int64_t shown = count;
      if (!run.only.empty()) {
        shown = std::ranges::count_if(run.only, [&](std::int64_t f) { return f >= missing && f < missing + count; });
      }
      if (!starts_now(key, run.due + shown_before, static_cast<double>(count), static_cast<double>(shown), false))
        continue;
      needs.push_back(Need{&run, FrameKey{std::move(key), missing}, count});
    }
    for (GroupNeed& group : groups) {
      std::ranges::sort(group.frames);
      const auto [dup, dup_end] = std::ranges::unique(group.frames);
      group.frames.erase(dup, dup_end);
    }
    kept.backwards = !runs.empty() && runs.front().backwards;
    kept.paused = paused;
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
  // When a frame due at plan count `due` is needed (without a playhead, counted from now).
  const auto asked_at = std::chrono::steady_clock::now();
  auto due_time = [&](std::int64_t due) {
    const double secs = static_cast<double>(due - now.value_or(0)) / rate;
    return asked_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
  };
  auto submit = [&](FrameKey key, const PlannedRun& run, std::int64_t count, std::int64_t due,
                    std::vector<std::int64_t> only) {
    {
      auto in_flight = state_->in_flight->keys.lock();  // a poisoned set stops the program
      if (!in_flight->insert(key).second) return;
    }
    const std::int64_t start = key.index;
    loaders_->submit(std::move(key), run.path, start, count, true, due_time(due), std::move(only));
  };
  for (Need& need : needs) {
    if (!state_->worth_loading(need.key.path, need.run->path, need.key.index)) continue;
    if (loaders_->covered(need.key.path, need.key.index, false)) continue;
    submit(std::move(need.key), *need.run, need.count, need.run->due, need.run->only);
  }
  // The soonest due first: a loader that comes free takes the first one asked, with its
  // decoder, which is already open.
  std::ranges::sort(groups, {}, &GroupNeed::due);
  for (GroupNeed& group : groups) {
    const PlannedRun& run = *group.run;
    std::vector<std::int64_t>& frames = group.frames;
    if (!state_->worth_loading(group.key, run.path, frames.front())) continue;
    const double decoded = static_cast<double>(frames.back() - group.group_start + 1);
    if (!starts_now(group.key, group.due, decoded, static_cast<double>(frames.size()), group.backwards)) continue;
    // A load that already brings the group's first lacking frame goes on through the group
    // (its decoder is in it); else the group is this load's, up to the first frame another
    // load brings.
    if (loaders_->hand_over(group.key, group.group_start, frames.front())) continue;
    std::size_t n = 1;
    while (n < frames.size() && !loaders_->covered(group.key, frames[n], false)) ++n;
    frames.resize(n);
    const std::int64_t start = frames.front();
    const std::int64_t count = frames.back() - start + 1;
    submit(FrameKey{group.key, start}, run, count, group.due, std::move(frames));
  }
}

}  // namespace ov_engine::video_io
