// The frame cache's loads and probes: the windows being decoded, who asks for them and when
// they stop, the files' probes, and what the loads learn of each file (its failures, its end,
// its decoder's pace).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "frame_cache_internal.hpp"
#include "ov/engine/video_io/frame_cache.hpp"

namespace ov_engine::video_io {
namespace {

namespace fs = std::filesystem;

using detail::FileNote;
using detail::FilePace;
using detail::make_pooled_frame;
using detail::mtime_of;

constexpr std::size_t kFileNotesKept = 1024;

// Guesses before anything was measured: a 1080p stream at 120 frames a second, a quarter of a
// second to a first frame.
constexpr double kGuessedPixelRate = 1920.0 * 1080.0 * 120.0;
constexpr double kGuessedFirstSecs = 0.25;

// Windows asked and not yet started that are kept waiting; older asks are let go.
constexpr std::size_t kQueuedKept = 8;
// Files whose playhead is remembered; past this many the memory starts afresh.
constexpr std::size_t kPlayheadsKept = 1024;
// Files waiting for the prober; asks past this many are let go.
constexpr std::size_t kProbesQueuedKept = 1024;

}  // namespace

namespace detail {

fs::file_time_type mtime_of(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  return ec ? fs::file_time_type::min() : t;
}

}  // namespace detail

void StreamingFrameCache::State::measured(const std::string& key, const MediaProbe& probe, double first_secs,
                                          std::uint64_t frames, double steady_secs) {
  auto guard = paces.lock_unpoisoned();
  if (!guard) return;
  auto& map = **guard;
  if (map.size() >= kFileNotesKept && !map.contains(key)) map.clear();
  FilePace& pace = map[key];
  pace.pixels = static_cast<double>(probe.width) * probe.height;
  pace.first_secs = pace.first_secs < 0 ? first_secs : 0.5 * pace.first_secs + 0.5 * first_secs;
  // A handful of frames says little about a decoder's steady pace.
  if (frames >= 8 && steady_secs > 0) {
    const double fps = static_cast<double>(frames - 1) / steady_secs;
    pace.fps = pace.fps < 0 ? fps : 0.5 * pace.fps + 0.5 * fps;
    const double rate = pace.fps * std::max(pace.pixels, 1.0);
    const double old = pixel_rate.load();
    pixel_rate.store(old <= 0 ? rate : 0.75 * old + 0.25 * rate);
  }
}

FilePace StreamingFrameCache::State::pace_of(const std::string& key, const MediaProbe* probe) {
  FilePace pace;
  if (auto guard = paces.lock_unpoisoned()) {
    auto it = (*guard)->find(key);
    if (it != (*guard)->end()) pace = it->second;
  }
  if (pace.pixels <= 0 && probe != nullptr) pace.pixels = static_cast<double>(probe->width) * probe->height;
  if (pace.fps < 0) {
    const double rate = pixel_rate.load();
    pace.fps = (rate > 0 ? rate : kGuessedPixelRate) / std::max(pace.pixels, 1.0);
  }
  if (pace.first_secs < 0) pace.first_secs = kGuessedFirstSecs;
  return pace;
}

StreamingFrameCache::State::KeyFrames StreamingFrameCache::State::key_frames_of(const std::string& key) {
  auto guard = keys.lock_unpoisoned();
  if (!guard) return nullptr;
  auto it = (*guard)->find(key);
  return it != (*guard)->end() ? it->second : nullptr;
}

bool StreamingFrameCache::State::worth_loading(const std::string& key, const fs::path& path,
                                               std::int64_t first_needed) {
  auto notes_guard = notes.lock_unpoisoned();
  if (!notes_guard) return true;
  auto& map = **notes_guard;
  auto it = map.find(key);
  if (it == map.end()) return true;
  if (mtime_of(path) != it->second.mtime) {
    map.erase(it);
    return true;
  }
  return !it->second.failed && first_needed < it->second.end;
}

void StreamingFrameCache::State::note(const std::string& key, fs::file_time_type mtime, bool failed, std::int64_t end) {
  auto notes_guard = notes.lock_unpoisoned();
  if (!notes_guard) return;
  auto& map = **notes_guard;
  auto it = map.find(key);
  if (it == map.end() || it->second.mtime != mtime) {
    if (it == map.end() && map.size() >= kFileNotesKept) map.erase(map.begin());
    map[key] = FileNote{mtime, failed, end};
    return;
  }
  it->second.failed = it->second.failed || failed;
  it->second.end = std::min(it->second.end, end);
}

WindowLoadGuard::WindowLoadGuard(FrameKey window, std::shared_ptr<InFlightWindows> in_flight)
    : window_(std::move(window)), in_flight_(std::move(in_flight)) {}

WindowLoadGuard::~WindowLoadGuard() {
  // A poisoned set keeps the key: that window is then never loaded again.
  if (auto keys = in_flight_->keys.lock_unpoisoned()) (*keys)->erase(window_);
}

namespace {

using State = StreamingFrameCache::State;

// The file's probe: the one kept, else a new one, which is then kept; a failure is noted
// (unless the probe was stopped, which says nothing about the file).
std::optional<MediaProbe> probe_of(const std::stop_token& stop, State& state, const std::string& key,
                                   const fs::path& path, fs::file_time_type mtime) {
  if (auto probes = state.probes.lock_unpoisoned()) {
    auto it = (*probes)->find(key);
    if (it != (*probes)->end()) return it->second;
  }
  auto probed = state.source->probe(path, stop);
  if (!probed) {
    // A probe that ran out of time is a failure like any other: the file is not probed again
    // until it changes. One that was stopped says nothing about the file.
    if (!stop.stop_requested()) state.note(key, mtime, true, std::numeric_limits<std::int64_t>::max());
    return std::nullopt;
  }
  std::vector<std::int64_t> keys = state.source->key_frames(path);
  if (!keys.empty()) {
    if (auto guard = state.keys.lock_unpoisoned())
      (**guard)[key] = std::make_shared<const std::vector<std::int64_t>>(std::move(keys));
  }
  if (auto probes = state.probes.lock_unpoisoned()) (**probes)[key] = *probed;
  return *probed;
}

// Loads one window: probe (kept per file), then one decoder run of `count` frames from
// `start`, whose frames enter the store as they arrive. Returns early once `stop` is requested.
// A load handed over to the plan (`until` lowered) ends before `until`; `reached` follows the
// frames it stores, and `first_stored` is called once the first of them is stored.
void load_window(const std::stop_token& stop, const std::shared_ptr<State>& state, const FrameKey& window_key,
                 const fs::path& path, std::int64_t start, std::int64_t count, const std::vector<std::int64_t>& only,
                 std::uint32_t max_dim, const std::atomic<std::int64_t>& until, std::atomic<std::int64_t>& reached,
                 const std::function<void()>& first_stored) {
  const auto began = std::chrono::steady_clock::now();
  const std::string& key = window_key.path;
  const fs::file_time_type mtime = mtime_of(path);

  const std::optional<MediaProbe> probe = probe_of(stop, *state, key, path, mtime);
  if (!probe || stop.stop_requested()) return;

  const std::int64_t s = std::max<std::int64_t>(start, 0);
  if (probe->frame_count >= 1 && s >= probe->frame_count) return;  // past the end of the file

  const image::Size size = fit_frame_size(probe->width, probe->height, max_dim);
  WindowRequest request;
  request.path = path;
  request.first = s;
  request.start_secs = static_cast<double>(s) / std::max(probe->rate ? probe->rate->fps() : 0.0, 1.0);
  request.seek = start > 0;
  request.width = size.width;
  request.height = size.height;
  request.count = static_cast<std::uint64_t>(std::max<std::int64_t>(count, 1));
  for (std::int64_t f : only) {
    if (f >= s && f < s + static_cast<std::int64_t>(request.count)) request.only.push_back(f);
  }
  if (!only.empty() && request.only.empty()) return;  // nothing of the stretch is shown
  const std::size_t frame_len = static_cast<std::size_t>(size.width) * size.height * 4;

  std::size_t i = 0;
  std::chrono::steady_clock::time_point first_at;
  auto sink = [&](Rgba8Frame& bytes) {
    SharedFrame frame = make_pooled_frame(state->pool, std::move(bytes), size.width, size.height);
    bytes = state->pool->take(frame_len);  // a freed frame's buffer, or empty: the decoder makes one
    const std::int64_t index =
        request.only.empty() ? s + static_cast<std::int64_t>(i) : request.only[std::min(i, request.only.size() - 1)];
    if (i == 0) first_at = std::chrono::steady_clock::now();
    if (auto lru = state->lru.lock_unpoisoned()) (*lru)->frames.insert(FrameKey{key, index}, std::move(frame));
    reached.store(index);
    if (i == 0) first_stored();
    state->stored_a_frame();
    ++i;
    // Ending in the sink, rather than by a stop, leaves the decoder where it stands: the load
    // that took over the frames after it goes on from there without a seek.
    return stop.stop_requested() || index + 1 >= until.load() ? FrameFlow::Stop : FrameFlow::Continue;
  };
  auto given = state->source->decode_window(request, sink, stop);
  if (given && i > 0) {
    const auto now = std::chrono::steady_clock::now();
    state->measured(key, *probe, std::chrono::duration<double>(first_at - began).count(), *given,
                    std::chrono::duration<double>(now - first_at).count());
  }
  if (stop.stop_requested()) return;
  if (!given || (*given == 0 && s == 0)) {
    // The decoder cannot start, or the file gives no frame at all.
    state->note(key, mtime, true, std::numeric_limits<std::int64_t>::max());
  } else if (s + static_cast<std::int64_t>(*given) <
             std::min(s + static_cast<std::int64_t>(request.count), until.load())) {
    // The stream ended early: its frames past this point do not exist.
    state->note(key, mtime, false, s + static_cast<std::int64_t>(*given));
  }
}

}  // namespace

bool StreamingFrameCache::Loaders::left_behind(const Job& job, std::int64_t playhead) const {
  return !job.meets(job.key.path, playhead, playhead + 2 * window);
}

std::size_t StreamingFrameCache::Loaders::ahead_running() const {
  return static_cast<std::size_t>(std::ranges::count_if(running, [](const JobPtr& j) { return j->ahead; }));
}

StreamingFrameCache::Loaders::JobPtr StreamingFrameCache::Loaders::next_job(
    std::chrono::steady_clock::time_point now, std::optional<std::chrono::steady_clock::time_point>& later) {
  later.reset();
  if (running.size() >= (playing ? kMaxLoadsPlaying : kMaxLoadsRunning)) return nullptr;
  auto startable = [&](const JobPtr& j) {
    if (j->not_before <= now) return true;
    later = later ? std::min(*later, j->not_before) : j->not_before;
    return false;
  };
  if (auto it = std::ranges::find_if(queued, startable); it != queued.end()) {
    JobPtr job = std::move(*it);
    queued.erase(it);
    later.reset();
    return job;
  }
  if (ahead.empty() || ahead_running() >= kMaxAheadRunning) return nullptr;
  // A load whose frame is needed now (a jump's, a miss's) that has not yet stored its first frame
  // has the machine to itself: a decoder starting beside it shares the cores its seek and first
  // picture need. The plan's loads due a while from now wait for that frame, or until they are
  // due soon (`first_stored` wakes the workers).
  const bool first_awaited =
      std::ranges::any_of(running, [&](const JobPtr& j) { return j->due <= now && j->reached.load() < 0; });
  auto startable_ahead = [&](const JobPtr& j) {
    if (!startable(j)) return false;
    if (!first_awaited || j->due < now + kDueBesideAWaitingPicture) return true;
    const auto at = j->due - kDueBesideAWaitingPicture;
    later = later ? std::min(*later, at) : at;
    return false;
  };
  auto soonest = ahead.end();
  for (auto it = ahead.begin(); it != ahead.end(); ++it)
    if (startable_ahead(*it) && (soonest == ahead.end() || (*it)->due < (*soonest)->due)) soonest = it;
  if (soonest == ahead.end()) return nullptr;
  JobPtr job = std::move(*soonest);
  ahead.erase(soonest);
  later.reset();
  return job;
}

void StreamingFrameCache::Loaders::add_worker_if_needed() {
  if (idle == 0 && workers.size() < kMaxLoadsPlaying) {
    try {
      workers.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
  }
}

void StreamingFrameCache::Loaders::submit(FrameKey key, const fs::path& path, std::int64_t start, std::int64_t count,
                                          bool is_ahead, std::chrono::steady_clock::time_point due,
                                          std::vector<std::int64_t> only) {
  JobPtr job(
      new Job{key, path, start, count, WindowLoadGuard(key, state->in_flight), {}, is_ahead, due, std::move(only)});
  std::vector<JobPtr> dropped;
  {
    std::lock_guard lock(mutex);
    if (start_delay.count() > 0) job->not_before = std::chrono::steady_clock::now() + start_delay;
    if (closing) {
      dropped.push_back(std::move(job));
      return;
    }
    if (is_ahead) {
      ahead.push_back(std::move(job));
    } else {
      queued.push_front(std::move(job));
      // The oldest asks are let go; a later miss in their window asks again.
      while (queued.size() > kQueuedKept) {
        dropped.push_back(std::move(queued.back()));
        queued.pop_back();
      }
    }
    add_worker_if_needed();
  }
  wake.notify_all();
}

std::int64_t StreamingFrameCache::Loaders::next_load_start(const std::string& path_key, std::int64_t frame,
                                                           std::int64_t limit) {
  std::lock_guard lock(mutex);
  auto fold = [&](const JobPtr& j) {
    if (j->key.path == path_key && j->start > frame && j->start < limit) limit = j->start;
  };
  std::ranges::for_each(running, fold);
  std::ranges::for_each(queued, fold);
  std::ranges::for_each(ahead, fold);
  return limit;
}

template <class Pred>
bool StreamingFrameCache::Loaders::promote_locked(Pred pred) {
  // Asked again with no delay standing, a load that waited out a start delay is wanted now.
  auto now_if_asked = [&](Job& j) {
    if (start_delay.count() == 0 && j.not_before != std::chrono::steady_clock::time_point{}) {
      j.not_before = {};
      wake.notify_all();
    }
  };
  auto it = std::ranges::find_if(queued, [&](const JobPtr& j) { return pred(*j); });
  if (it != queued.end()) {
    now_if_asked(**it);
    if (it != queued.begin()) {
      JobPtr job = std::move(*it);
      queued.erase(it);
      queued.push_front(std::move(job));
    }
    return true;
  }
  auto a = std::ranges::find_if(ahead, [&](const JobPtr& j) { return pred(*j); });
  if (a == ahead.end()) return false;
  JobPtr job = std::move(*a);
  ahead.erase(a);
  now_if_asked(*job);
  job->ahead = false;
  queued.push_front(std::move(job));
  wake.notify_all();
  return true;
}

void StreamingFrameCache::Loaders::promote(const FrameKey& key) {
  std::lock_guard lock(mutex);
  promote_locked([&](const Job& j) { return j.key == key; });
}

bool StreamingFrameCache::Loaders::covered(const std::string& path_key, std::int64_t frame, bool urgent) {
  std::lock_guard lock(mutex);
  if (std::ranges::any_of(running, [&](const JobPtr& j) { return j->holds(path_key, frame); })) return true;
  auto holds = [&](const Job& j) { return j.holds(path_key, frame); };
  if (urgent) return promote_locked(holds);
  return std::ranges::any_of(queued, [&](const JobPtr& j) { return holds(*j); }) ||
         std::ranges::any_of(ahead, [&](const JobPtr& j) { return holds(*j); });
}

bool StreamingFrameCache::Loaders::hand_over(const std::string& path_key, std::int64_t group_start,
                                             std::int64_t frame) {
  std::lock_guard lock(mutex);
  auto cut = [&](const JobPtr& j) {
    if (j->ahead || !j->only.empty() || !j->holds(path_key, frame) || j->start >= group_start) return;
    if (j->reached.load() >= group_start) return;  // already decoding the group: it goes on
    j->count = group_start - j->start;
    j->until.store(group_start);
  };
  std::ranges::for_each(running, cut);
  std::ranges::for_each(queued, cut);
  auto holds = [&](const JobPtr& j) { return j->holds(path_key, frame); };
  return std::ranges::any_of(running, holds) || std::ranges::any_of(queued, holds) ||
         std::ranges::any_of(ahead, holds);
}

void StreamingFrameCache::Loaders::follow_playhead(const std::string& path_key, std::int64_t window_start) {
  std::vector<JobPtr> dropped;
  {
    std::lock_guard lock(mutex);
    if (last_asked != path_key) last_asked = path_key;
    auto [it, added] = playheads.try_emplace(path_key, window_start);
    if (!added && it->second == window_start) return;
    it->second = window_start;
    if (added && playheads.size() > kPlayheadsKept) {
      playheads.clear();
      playheads.emplace(path_key, window_start);
    }
    for (const JobPtr& job : running) {
      if (!job->ahead && job->key.path == path_key && left_behind(*job, window_start)) job->stop.request_stop();
    }
    for (auto q = queued.begin(); q != queued.end();) {
      if ((*q)->key.path == path_key && left_behind(**q, window_start)) {
        dropped.push_back(std::move(*q));
        q = queued.erase(q);
      } else {
        ++q;
      }
    }
  }
}

void StreamingFrameCache::Loaders::replan(const std::vector<Wanted>& wanted) {
  std::vector<JobPtr> dropped;
  {
    std::lock_guard lock(mutex);
    playing = !wanted.empty();
    auto still_wanted = [&](const Job& job) {
      if (playing) {
        return std::ranges::any_of(wanted, [&](const Wanted& w) { return job.meets(w.path, w.first, w.end); });
      }
      if (job.key.path != last_asked) return false;
      auto p = playheads.find(job.key.path);
      return p != playheads.end() && !left_behind(job, p->second);
    };
    for (const JobPtr& job : running) {
      if (!job->ahead) continue;
      if (!still_wanted(*job)) job->stop.request_stop();
      else if (!playing) job->ahead = false;
    }
    for (auto a = ahead.begin(); a != ahead.end();) {
      if (still_wanted(**a) && playing) {
        ++a;
      } else {
        dropped.push_back(std::move(*a));
        a = ahead.erase(a);
      }
    }
  }
  wake.notify_all();  // the limits may have changed
}

void StreamingFrameCache::Loaders::work() {
  std::unique_lock lock(mutex);
  for (;;) {
    ++idle;
    JobPtr job;
    for (;;) {
      std::optional<std::chrono::steady_clock::time_point> later;
      if (closing || (job = next_job(std::chrono::steady_clock::now(), later)) != nullptr) break;
      if (later) wake.wait_until(lock, *later);
      else wake.wait(lock);
    }
    --idle;
    if (closing) {
      lock.unlock();
      return;  // `job` (none, or one just taken) is let go outside the lock
    }
    running.push_back(job);
    const std::int64_t count = job->count;  // a hand-over lowers it under the lock, and `until` with it
    lock.unlock();
    load_window(job->stop.get_token(), state, job->key, job->path, job->start, count, job->only, max_dim, job->until,
                job->reached, [this] {
                  // Under the lock: a worker that found no first frame yet is waiting by now.
                  { std::lock_guard first(mutex); }
                  wake.notify_all();
                });
    lock.lock();
    std::erase(running, job);
    lock.unlock();
    wake.notify_all();  // a place is free
    job.reset();        // out of the in-flight set
    lock.lock();
  }
}

StreamingFrameCache::Loaders::~Loaders() {
  std::deque<JobPtr> dropped;
  std::vector<JobPtr> dropped_ahead;
  {
    std::lock_guard lock(mutex);
    closing = true;
    // Every running load is told to stop first, so their decoders end together.
    for (const JobPtr& job : running) job->stop.request_stop();
    dropped.swap(queued);
    dropped_ahead.swap(ahead);
  }
  wake.notify_all();
  for (std::jthread& worker : workers) worker.join();
}

StreamingFrameCache::Prober::Prober(std::shared_ptr<State> s) : state(std::move(s)) {
  try {
    thread = std::jthread([this](std::stop_token stop) { run(stop); });
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

StreamingFrameCache::Prober::~Prober() {
  thread.request_stop();  // also ends a probe under way
  thread.join();
}

void StreamingFrameCache::Prober::ask(std::string key, const fs::path& path) {
  {
    std::lock_guard lock(mutex);
    if (queue.size() >= kProbesQueuedKept || key == probing) return;
    if (std::ranges::any_of(queue, [&](const auto& q) { return q.first == key; })) return;
    queue.emplace_back(std::move(key), path);
  }
  wake.notify_one();
}

void StreamingFrameCache::Prober::run(const std::stop_token& stop) {
  std::unique_lock lock(mutex);
  for (;;) {
    if (!wake.wait(lock, stop, [&] { return !queue.empty(); })) return;
    auto [key, path] = std::move(queue.front());
    queue.pop_front();
    probing = key;
    lock.unlock();
    if (probe_of(stop, *state, key, path, mtime_of(path))) state->stored_a_frame();
    lock.lock();
    probing.clear();
  }
}

void StreamingFrameCache::ensure_window_streaming(const fs::path& path, std::int64_t window_start) {
  ensure_window(path, window_start, window_start, window_);
}

void StreamingFrameCache::ensure_window(const fs::path& path, std::int64_t window_start, std::int64_t first_needed,
                                        std::int64_t count) {
  FrameKey window_key{frame_path_key(path), std::max<std::int64_t>(window_start, 0)};
  const std::int64_t needed = std::max(first_needed, window_key.index);
  if (!state_->worth_loading(window_key.path, path, needed)) return;
  std::lock_guard ask(loaders_->asking);
  // A load already under way or waiting (the plan's, say) brings the frame.
  if (loaders_->covered(window_key.path, needed, true)) return;
  bool asked_before = false;
  {
    auto keys = state_->in_flight->keys.lock();  // a poisoned set stops the program
    asked_before = !keys->insert(window_key).second;
  }
  if (asked_before) {
    loaders_->promote(window_key);
    return;
  }
  loaders_->submit(std::move(window_key), path, window_start, std::max<std::int64_t>(count, 1));
}

std::size_t StreamingFrameCache::loads_in_flight() const {
  if (!state_) return 0;
  auto keys = state_->in_flight->keys.lock_unpoisoned();
  return keys ? (*keys)->size() : 0;
}

std::optional<ov_core::model::FrameRate> StreamingFrameCache::file_rate(const fs::path& path) const {
  const std::string key = frame_path_key(path);
  if (auto probes = state_->probes.lock_unpoisoned()) {
    auto it = (*probes)->find(key);
    if (it != (*probes)->end()) return it->second.rate;
  }
  return std::nullopt;
}

bool StreamingFrameCache::known_to_fail(const fs::path& path) const {
  return !state_->worth_loading(frame_path_key(path), path, 0);
}

void StreamingFrameCache::probe_ahead(std::span<const fs::path> files) {
  for (const fs::path& path : files) {
    if (is_image_path(path)) continue;
    std::string key = frame_path_key(path);
    if (auto probes = state_->probes.lock_unpoisoned(); probes && (*probes)->contains(key)) continue;
    if (!state_->worth_loading(key, path, 0)) continue;
    if (!prober_) prober_ = std::make_unique<Prober>(state_);
    prober_->ask(std::move(key), path);
  }
}

}  // namespace ov_engine::video_io
