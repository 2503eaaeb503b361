#include "ov/engine/video_io/frame_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "ov/core/sys/named_mutex.hpp"

namespace ov_engine::video_io {
namespace {

namespace fs = std::filesystem;
namespace sys = ov_core::sys;

std::atomic<std::uint64_t> g_next_serial{1};

// Rounds half away from zero and saturates into 32 bits.
std::uint32_t round_u32(double v) {
  double r = std::round(v);
  if (!(r > 0.0)) return 0;
  if (r >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(r);
}

// Frame buffers given back by frames that were freed, for the loaders to fill again. On a
// virtual machine every fresh page costs a fault that can take tens of microseconds, so a
// 960x540 frame made anew costs more than decoding it; steady playback evicts a frame for
// every frame it stores, so a handful of buffers go round.
class BufferPool {
 public:
  static constexpr std::size_t kKept = 8;

  std::vector<std::uint8_t> take(std::size_t len) {
    std::lock_guard lock(mutex_);
    for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
      if (it->size() == len) {
        std::vector<std::uint8_t> buffer = std::move(*it);
        free_.erase(std::next(it).base());
        return buffer;
      }
    }
    return {};
  }

  void give(std::vector<std::uint8_t> buffer) {
    if (buffer.empty()) return;
    std::lock_guard lock(mutex_);
    // Buffers of another size (another file) leave first.
    if (free_.size() >= kKept) free_.pop_front();
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> free_;
};

// A frame whose buffer goes back to the pool (while the pool lives) when its last holder
// lets go.
SharedFrame make_pooled_frame(const std::shared_ptr<BufferPool>& pool, std::vector<std::uint8_t> rgba,
                              std::uint32_t width, std::uint32_t height) {
  auto* frame = new DecodedFrame{std::move(rgba), width, height, g_next_serial.fetch_add(1)};
  std::weak_ptr<BufferPool> weak = pool;
  return SharedFrame(frame, [weak](const DecodedFrame* f) {
    // The frame was made non-const above; only the handle is const.
    std::unique_ptr<DecodedFrame> owned(const_cast<DecodedFrame*>(f));
    if (auto p = weak.lock()) p->give(std::move(owned->rgba));
  });
}

fs::file_time_type mtime_of(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  return ec ? fs::file_time_type::min() : t;
}

// What is known to go wrong with one file, as of its modification time.
struct FileNote {
  fs::file_time_type mtime;
  bool failed = false;                                         // probe or decoder failed
  std::int64_t end = std::numeric_limits<std::int64_t>::max();  // first frame the stream lacks
};

constexpr std::size_t kFileNotesKept = 1024;

// How fast a file decodes, as its loads measured it (negative: not yet).
struct FilePace {
  double first_secs = -1;  // from a load's start to its first frame (open or seek included)
  double fps = -1;         // frames a second after the first
  double pixels = 0;       // of the file's picture
};
// Guesses before anything was measured: a 1080p stream at 120 frames a second, a quarter of a
// second to a first frame.
constexpr double kGuessedPixelRate = 1920.0 * 1080.0 * 120.0;
constexpr double kGuessedFirstSecs = 0.25;
// Beyond what a file's pace asks for, a planned load starts this long before its first frame
// is due (as every load of the plan did before it knew any pace): room for a busy machine and
// for the loads ahead of it in the queue.
constexpr double kLeadSecs = 2.0;
// The look-ahead's horizon: at least as before, at most what the store can hold of a cut.
constexpr double kLeastLookAheadSecs = 2.0;
constexpr double kMostLookAheadSecs = 8.0;

class FfmpegFrameSource final : public FrameSource {
 public:
  explicit FfmpegFrameSource(std::chrono::milliseconds probe_limit) : probe_limit_(probe_limit) {}

  EngineResult<MediaProbe> probe(const fs::path& path, std::stop_token stop) override {
    return probe_media(path, std::move(stop), probe_limit_);
  }

  EngineResult<std::uint64_t> decode_window(const WindowRequest& request, const FrameSink& sink,
                                            std::stop_token stop) override {
    if (request.only.empty()) {
      return detail::stream_raw_frames(detail::window_args(request),
                                       static_cast<std::size_t>(request.width) * request.height * 4, request.count,
                                       sink, std::move(stop));
    }
    std::int64_t index = request.first;
    auto listed = [&](Rgba8Frame& frame) {
      const bool wanted = std::ranges::binary_search(request.only, index++);
      return wanted ? sink(frame) : FrameFlow::Continue;
    };
    return detail::stream_raw_frames(detail::window_args(request),
                                     static_cast<std::size_t>(request.width) * request.height * 4, request.count,
                                     listed, std::move(stop));
  }

  EngineResult<image::RgbaImage> decode_still(const fs::path& path) override {
    auto decoded = image::decode_file(path);
    if (!decoded) return std::unexpected(EngineError(decoded.error()));
    return std::move(*decoded);
  }

 private:
  std::chrono::milliseconds probe_limit_;
};

}  // namespace

// ---------------------------------------------------------------------------

SharedFrame make_decoded_frame(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  return std::make_shared<const DecodedFrame>(
      DecodedFrame{std::move(rgba), width, height, g_next_serial.fetch_add(1)});
}

std::string frame_path_key(const fs::path& path) {
  std::string key;
  key.reserve(path.native().size());
  if (path.has_root_directory()) key.push_back('/');
  bool first = true;
  for (const fs::path& part : path.relative_path()) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    if (!first) key.push_back('/');
    key += text;
    first = false;
  }
  // "." alone (or "./") names the current folder, which is not the empty path.
  if (key.empty() && !path.empty() && !path.has_root_directory()) key.push_back('.');
  return key;
}

std::size_t FrameKeyHash::operator()(const FrameKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.path);
  return h ^ (std::hash<std::int64_t>{}(key.index) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

LruFrameStore::LruFrameStore(std::uint64_t capacity) : capacity_(std::max<std::uint64_t>(capacity, 1)) {}

std::uint8_t LruFrameStore::rank_of(const FrameKey& key) const {
  std::uint8_t rank = 0;
  for (const KeptFrames& k : kept_) {
    if (k.rank > rank && key.index >= k.first && key.index < k.end && key.path == k.path) rank = k.rank;
  }
  return rank;
}

void LruFrameStore::insert(const FrameKey& key, SharedFrame frame) {
  ++tick_;
  entries_.insert_or_assign(key, Entry{tick_, std::move(frame)});
  const std::uint8_t new_rank = rank_of(key);
  bool holds_new = true;
  while (entries_.size() > capacity_) {
    auto victim = entries_.end();
    std::uint8_t victim_rank = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (holds_new && it->first == key) continue;
      const std::uint8_t rank = kept_.empty() ? 0 : rank_of(it->first);
      if (victim == entries_.end() || rank < victim_rank ||
          (rank == victim_rank && it->second.tick < victim->second.tick)) {
        victim = it;
        victim_rank = rank;
      }
    }
    if (victim == entries_.end()) break;
    if (holds_new && victim_rank > new_rank) {
      // Everything else is wanted sooner than the new frame.
      entries_.erase(key);
      holds_new = false;
      continue;
    }
    entries_.erase(victim);
  }
}

SharedFrame LruFrameStore::touch(const FrameKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  it->second.tick = ++tick_;
  return it->second.frame;
}

std::optional<std::uint64_t> LruFrameStore::tick_of(const FrameKey& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.tick;
}

image::Size fit_frame_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_dim) {
  const std::uint32_t w0 = std::max<std::uint32_t>(width, 2);
  const std::uint32_t h0 = std::max<std::uint32_t>(height, 2);
  const std::uint32_t m = std::max(w0, h0);
  if (m > max_dim) {
    const double s = static_cast<double>(max_dim) / static_cast<double>(m);
    auto side = [s](std::uint32_t v) { return std::max<std::uint32_t>(round_u32(s * v) & ~1u, 2); };
    return {side(w0), side(h0)};
  }
  return {w0 & ~1u, h0 & ~1u};
}

std::shared_ptr<FrameSource> ffmpeg_frame_source(std::chrono::milliseconds probe_limit) {
  return std::make_shared<FfmpegFrameSource>(probe_limit);
}

namespace detail {

std::vector<std::string> window_args(const WindowRequest& request) {
  std::vector<std::string> args = {"-v", "error"};
  if (request.seek) {
    args.emplace_back("-ss");
    args.push_back(fmt::format("{:.4f}", request.start_secs));
  }
  std::ranges::move(decode_input_args(request.path), std::back_inserter(args));
  for (std::string a : {std::string("-frames:v"), fmt::format("{}", request.count),
                        std::string("-vf"), fmt::format("scale={}:{}", request.width, request.height),
                        std::string("-f"), std::string("rawvideo"), std::string("-pix_fmt"), std::string("rgba"),
                        std::string("pipe:1")}) {
    args.push_back(std::move(a));
  }
  return args;
}

}  // namespace detail

// ---------------------------------------------------------------------------

struct InFlightWindows {
  sys::NamedMutex<std::unordered_set<FrameKey, FrameKeyHash>> keys{"frame cache in-flight lock"};
};

WindowLoadGuard::WindowLoadGuard(FrameKey window, std::shared_ptr<InFlightWindows> in_flight)
    : window_(std::move(window)), in_flight_(std::move(in_flight)) {}

WindowLoadGuard::~WindowLoadGuard() {
  // A poisoned set keeps the key: that window is then never loaded again.
  if (auto keys = in_flight_->keys.lock_unpoisoned()) (*keys)->erase(window_);
}

struct StillEntry {
  std::uint64_t tick = 0;
  SharedFrame frame;
};

struct StillsMap {
  std::unordered_map<std::string, StillEntry> entries;
  std::uint64_t tick = 0;
};

// The video store with what it is told to keep: the plan's stretches and the playhead's.
struct KeptStore {
  explicit KeptStore(std::uint64_t capacity) : frames(capacity) {}
  LruFrameStore frames;
  std::vector<KeptFrames> planned;
  std::optional<KeptFrames> shown;

  void apply() {
    std::vector<KeptFrames> all = planned;
    if (shown) all.push_back(*shown);
    frames.set_kept(std::move(all));
  }
};

struct StreamingFrameCache::State {
  State(std::uint64_t capacity, std::shared_ptr<FrameSource> src) : lru("frame cache lock", capacity), source(std::move(src)) {}

  sys::NamedMutex<KeptStore> lru;
  sys::NamedMutex<StillsMap> stills{"frame cache stills lock"};
  std::shared_ptr<InFlightWindows> in_flight = std::make_shared<InFlightWindows>();
  sys::NamedMutex<std::unordered_map<std::string, MediaProbe>> probes{"frame cache probes lock"};
  sys::NamedMutex<std::unordered_map<std::string, FileNote>> notes{"frame cache failures lock"};
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();
  std::shared_ptr<FrameSource> source;
  sys::NamedMutex<std::unordered_map<std::string, FilePace>> paces{"frame cache pace lock"};
  // Measured over every file: decoded pixels a second, for files not yet decoded.
  std::atomic<double> pixel_rate{0.0};
  // Called by the loaders when a frame is stored, once until the next ask of a frame.
  std::function<void()> on_frame;
  std::atomic<bool> wake_owed{false};

  void stored_a_frame() {
    if (on_frame && !wake_owed.exchange(true)) on_frame();
  }

  // What a load of `path` has shown of its decoder's pace.
  void measured(const std::string& key, const MediaProbe& probe, double first_secs, std::uint64_t frames,
                double steady_secs) {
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

  // The pace of `key`: measured, else guessed from its picture size and what other files gave.
  FilePace pace_of(const std::string& key, const MediaProbe* probe) {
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

  // False when the file is known to fail, or to end before `first_needed`, and has not
  // changed since.
  bool worth_loading(const std::string& key, const fs::path& path, std::int64_t first_needed) {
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

  // Records a failure, or an end, of the file as it was at `mtime`.
  void note(const std::string& key, fs::file_time_type mtime, bool failed, std::int64_t end) {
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
};

namespace {

// Loads one window: probe (kept per file), then one decoder run of `count` frames from
// `start`, whose frames enter the store as they arrive. Returns early once `stop` is requested.
void load_window(const std::stop_token& stop, const std::shared_ptr<StreamingFrameCache::State>& state,
                 const FrameKey& window_key, const fs::path& path, std::int64_t start, std::int64_t count,
                 const std::vector<std::int64_t>& only, std::uint32_t max_dim);

// The file's probe: the one kept, else a new one, which is then kept; a failure is noted
// (unless the probe was stopped, which says nothing about the file).
std::optional<MediaProbe> probe_of(const std::stop_token& stop, StreamingFrameCache::State& state,
                                   const std::string& key, const fs::path& path, fs::file_time_type mtime);

}  // namespace

// Windows asked and not yet started that are kept waiting; older asks are let go.
constexpr std::size_t kQueuedKept = 8;
// Files whose playhead is remembered; past this many the memory starts afresh.
constexpr std::size_t kPlayheadsKept = 1024;
// Files waiting for the prober; asks past this many are let go.
constexpr std::size_t kProbesQueuedKept = 1024;

// The window loads: asked windows wait in a queue, newest first, and at most
// kMaxLoadsRunning of them run at once (kMaxLoadsPlaying while a look-ahead plan is set),
// each on one of as many worker threads. A scrub asks a new window every drawn frame; the
// loads of the windows the playhead has left are stopped (their decoder killed and reaped)
// or leave the queue, so the decoders serve the window the person stops on. The plan's loads
// wait in a queue of their own, the soonest needed first, behind every ask of the playhead;
// the plan, not the playhead, decides when they stop.
struct StreamingFrameCache::Loaders {
  struct Job {
    FrameKey key;
    fs::path path;
    std::int64_t start = 0;
    std::int64_t count = 0;
    // Takes the key out of the in-flight set once the job is over, run or dropped. Jobs are
    // let go only outside `mutex`: the guard takes the in-flight lock.
    WindowLoadGuard guard;
    std::stop_source stop;
    bool ahead = false;    // asked by the plan (under `mutex`)
    std::int64_t due = 0;  // the plan's: when its first frame is needed
    std::vector<std::int64_t> only;  // the plan's retimed runs: the only frames kept

    bool holds(const std::string& path_key, std::int64_t frame) const {
      return key.path == path_key && frame >= start && frame < start + count;
    }
    bool meets(const std::string& path_key, std::int64_t first, std::int64_t end) const {
      return key.path == path_key && start < end && start + count > first;
    }
  };
  using JobPtr = std::shared_ptr<Job>;

  // A stretch of a file the plan wants loaded: [first, end).
  struct Wanted {
    std::string path;
    std::int64_t first = 0;
    std::int64_t end = 0;
  };

  Loaders(std::shared_ptr<State> s, std::int64_t w, std::uint32_t d) : state(std::move(s)), window(w), max_dim(d) {}

  std::shared_ptr<State> state;
  std::int64_t window;
  std::uint32_t max_dim;

  // Held by an ask from its look for a load that covers it to its submit, so that two asks of
  // one stretch at once start one load.
  std::mutex asking;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<JobPtr> queued;  // the newest asked first
  std::vector<JobPtr> ahead;  // the plan's, waiting
  std::vector<JobPtr> running;
  // Per file, the start of the window the playhead was last asked in.
  std::unordered_map<std::string, std::int64_t> playheads;
  std::string last_asked;  // the file of the playhead's last ask
  std::vector<std::jthread> workers;
  std::size_t idle = 0;
  bool playing = false;  // a plan is set
  bool closing = false;

  // Whether the load is of no use to a playhead in the window starting at `playhead`: only
  // that window and the next one (loaded ahead) are.
  bool left_behind(const Job& job, std::int64_t playhead) const {
    return !job.meets(job.key.path, playhead, playhead + 2 * window);
  }

  std::size_t ahead_running() const {
    return static_cast<std::size_t>(std::ranges::count_if(running, [](const JobPtr& j) { return j->ahead; }));
  }

  // The next job a free worker may start, taken out of its queue; none while the limits hold.
  JobPtr next_job() {
    if (running.size() >= (playing ? kMaxLoadsPlaying : kMaxLoadsRunning)) return nullptr;
    if (!queued.empty()) {
      JobPtr job = std::move(queued.front());
      queued.pop_front();
      return job;
    }
    if (ahead.empty() || ahead_running() >= kMaxAheadRunning) return nullptr;
    auto soonest = std::ranges::min_element(ahead, {}, [](const JobPtr& j) { return j->due; });
    JobPtr job = std::move(*soonest);
    ahead.erase(soonest);
    return job;
  }

  // Starts a worker when none is free to take a new job (callers hold `mutex`).
  void add_worker_if_needed() {
    if (idle == 0 && workers.size() < kMaxLoadsPlaying) {
      try {
        workers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
      }
    }
  }

  void submit(FrameKey key, const fs::path& path, std::int64_t start, std::int64_t count, bool is_ahead = false,
              std::int64_t due = 0, std::vector<std::int64_t> only = {}) {
    JobPtr job(new Job{key, path, start, count, WindowLoadGuard(key, state->in_flight), {}, is_ahead, due,
                       std::move(only)});
    std::vector<JobPtr> dropped;
    {
      std::lock_guard lock(mutex);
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

  // The first frame after `frame` and before `limit` that a load of the file under way or
  // waiting starts on; `limit` when none does.
  std::int64_t next_load_start(const std::string& path_key, std::int64_t frame, std::int64_t limit) {
    std::lock_guard lock(mutex);
    auto fold = [&](const JobPtr& j) {
      if (j->key.path == path_key && j->start > frame && j->start < limit) limit = j->start;
    };
    std::ranges::for_each(running, fold);
    std::ranges::for_each(queued, fold);
    std::ranges::for_each(ahead, fold);
    return limit;
  }

  // A window asked again while it waits becomes the newest ask (a plan's load too: the
  // playhead wants it now).
  void promote(const FrameKey& key) {
    std::lock_guard lock(mutex);
    promote_locked([&](const Job& j) { return j.key == key; });
  }

  // Whether a load under way or waiting holds `frame` of the file; one that waits becomes the
  // newest ask when `urgent`.
  bool covered(const std::string& path_key, std::int64_t frame, bool urgent) {
    std::lock_guard lock(mutex);
    if (std::ranges::any_of(running, [&](const JobPtr& j) { return j->holds(path_key, frame); })) return true;
    auto holds = [&](const Job& j) { return j.holds(path_key, frame); };
    if (urgent) return promote_locked(holds);
    return std::ranges::any_of(queued, [&](const JobPtr& j) { return holds(*j); }) ||
           std::ranges::any_of(ahead, [&](const JobPtr& j) { return holds(*j); });
  }

  template <class Pred>
  bool promote_locked(Pred pred) {
    auto it = std::ranges::find_if(queued, [&](const JobPtr& j) { return pred(*j); });
    if (it != queued.end()) {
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
    job->ahead = false;
    queued.push_front(std::move(job));
    wake.notify_all();
    return true;
  }

  // The playhead of the file `path_key` is in the window starting at `window_start`: loads of
  // that file's other windows stop, and those still waiting leave the queue. The plan's loads
  // are the plan's to stop.
  void follow_playhead(const std::string& path_key, std::int64_t window_start) {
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

  // A new plan: the plan's loads that no stretch of it wants stop (waiting ones are let go).
  // Without a plan the look-ahead ends: a plan's load that serves the playhead where it stands
  // becomes an ordinary load, the others stop.
  void replan(const std::vector<Wanted>& wanted) {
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

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      JobPtr job;
      wake.wait(lock, [&] { return closing || (job = next_job()) != nullptr; });
      --idle;
      if (closing) {
        lock.unlock();
        return;  // `job` (none, or one just taken) is let go outside the lock
      }
      running.push_back(job);
      lock.unlock();
      load_window(job->stop.get_token(), state, job->key, job->path, job->start, job->count, job->only, max_dim);
      lock.lock();
      std::erase(running, job);
      lock.unlock();
      wake.notify_all();  // a place is free
      job.reset();  // out of the in-flight set
      lock.lock();
    }
  }

  ~Loaders() {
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
};

// Probes files ahead of their first load, one at a time, on a thread of its own.
struct StreamingFrameCache::Prober {
  explicit Prober(std::shared_ptr<State> s) : state(std::move(s)) {
    try {
      thread = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
  }
  ~Prober() {
    thread.request_stop();  // also ends a probe under way
    thread.join();
  }

  std::shared_ptr<State> state;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::deque<std::pair<std::string, fs::path>> queue;
  std::string probing;  // the file being probed now
  std::jthread thread;

  void ask(std::string key, const fs::path& path) {
    {
      std::lock_guard lock(mutex);
      if (queue.size() >= kProbesQueuedKept || key == probing) return;
      if (std::ranges::any_of(queue, [&](const auto& q) { return q.first == key; })) return;
      queue.emplace_back(std::move(key), path);
    }
    wake.notify_one();
  }

  void run(const std::stop_token& stop) {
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
};

namespace {

using State = StreamingFrameCache::State;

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
  if (auto probes = state.probes.lock_unpoisoned()) (**probes)[key] = *probed;
  return *probed;
}

void load_window(const std::stop_token& stop, const std::shared_ptr<State>& state, const FrameKey& window_key,
                 const fs::path& path, std::int64_t start, std::int64_t count, const std::vector<std::int64_t>& only,
                 std::uint32_t max_dim) {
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
  request.start_secs = static_cast<double>(s) / std::max(probe->fps, 1.0);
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
    const std::int64_t index = request.only.empty() ? s + static_cast<std::int64_t>(i)
                                                    : request.only[std::min(i, request.only.size() - 1)];
    if (i == 0) first_at = std::chrono::steady_clock::now();
    if (auto lru = state->lru.lock_unpoisoned()) (*lru)->frames.insert(FrameKey{key, index}, std::move(frame));
    state->stored_a_frame();
    ++i;
    return stop.stop_requested() ? FrameFlow::Stop : FrameFlow::Continue;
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
  } else if (*given < request.count) {
    // The stream ended early: its frames past this point do not exist.
    state->note(key, mtime, false, s + static_cast<std::int64_t>(*given));
  }
}

}  // namespace

StreamingFrameCache::StreamingFrameCache(std::uint32_t max_dim) : StreamingFrameCache(with_capacity(max_dim, 240)) {}

StreamingFrameCache StreamingFrameCache::with_capacity(std::uint32_t max_dim, std::uint64_t capacity) {
  return StreamingFrameCache(max_dim, capacity, libav_frame_source());
}

StreamingFrameCache StreamingFrameCache::with_source(std::uint32_t max_dim, std::uint64_t capacity,
                                                     std::shared_ptr<FrameSource> source) {
  return StreamingFrameCache(max_dim, capacity, std::move(source));
}

StreamingFrameCache::StreamingFrameCache(std::uint32_t max_dim, std::uint64_t capacity,
                                         std::shared_ptr<FrameSource> source)
    : capacity_(std::max<std::uint64_t>(capacity, 1)),
      window_(std::clamp<std::int64_t>(static_cast<std::int64_t>(std::min<std::uint64_t>(capacity_ / 2, 1u << 30)),
                                       16, 96)),
      max_dim_(std::max<std::uint32_t>(max_dim, 320)) {
  state_ = std::make_shared<State>(capacity_, std::move(source));
  state_->source->set_open_limit(kMaxLoadsRunning);
  loaders_ = std::make_unique<Loaders>(state_, window_, max_dim_);
}

void StreamingFrameCache::set_on_frame(std::function<void()> on_frame) {
  // Set before any load runs (the loaders read it without a lock).
  state_->on_frame = std::move(on_frame);
}

StreamingFrameCache::StreamingFrameCache(StreamingFrameCache&&) noexcept = default;
StreamingFrameCache& StreamingFrameCache::operator=(StreamingFrameCache&& other) noexcept {
  if (this != &other) {
    // This cache's loads and probes end before its state goes.
    loaders_.reset();
    prober_.reset();
    state_ = std::move(other.state_);
    loaders_ = std::move(other.loaders_);
    prober_ = std::move(other.prober_);
    capacity_ = other.capacity_;
    window_ = other.window_;
    max_dim_ = other.max_dim_;
    playing_ = other.playing_;
  }
  return *this;
}

StreamingFrameCache::~StreamingFrameCache() {
  // Stops and joins every loader and the prober while the state is certainly alive.
  loaders_.reset();
  prober_.reset();
}

std::size_t StreamingFrameCache::loads_in_flight() const {
  if (!state_) return 0;
  auto keys = state_->in_flight->keys.lock_unpoisoned();
  return keys ? (*keys)->size() : 0;
}

bool StreamingFrameCache::holds_frame(const fs::path& path, std::int64_t frame_index) const {
  if (!state_ || is_image_path(path)) return false;
  auto lru = state_->lru.lock_unpoisoned();
  return lru && (*lru)->frames.contains(FrameKey{frame_path_key(path), std::max<std::int64_t>(frame_index, 0)});
}

SharedFrame StreamingFrameCache::get_frame_nonblocking(const fs::path& path, std::int64_t frame_index,
                                                       std::int64_t floor, std::int64_t end) {
  // This ask draws whatever has arrived: the next frame stored wakes the caller again.
  state_->wake_owed.store(false);
  if (is_image_path(path)) return still_frame(path);

  const std::string key = frame_path_key(path);
  const std::int64_t idx = std::max<std::int64_t>(frame_index, 0);
  const std::int64_t lowest = std::max<std::int64_t>(floor, 0);
  const std::int64_t ws = idx / window_ * window_;
  const std::int64_t next = ws + window_;

  SharedFrame found;
  bool hit = false;
  bool prefetch = false;
  std::int64_t load_end = next;  // a miss loads from the frame asked for up to here
  {
    auto lru = state_->lru.lock_unpoisoned();
    if (!lru) return nullptr;
    KeptStore& kept = **lru;
    // The frames from the playhead to the end of the window after its own are still to be
    // shown: evicted last.
    KeptFrames shown{key, idx, next + window_, 2};
    if (!kept.shown || kept.shown->path != shown.path || kept.shown->first != shown.first ||
        kept.shown->end != shown.end) {
      kept.shown = std::move(shown);
      kept.apply();
    }
    LruFrameStore& store = kept.frames;
    found = store.touch(FrameKey{key, idx});
    if (found) {
      hit = true;
      // While playing, the plan loads ahead (and knows where the shot ends).
      prefetch = kept.planned.empty() && idx - ws >= window_ / 2 && !store.contains(FrameKey{key, next});
    } else {
      // The nearest frame of the same shot stands in, the earlier one first at equal distance.
      for (std::int64_t k = 1; k <= 12 && !found; ++k) {
        if (idx - k >= lowest) found = store.touch(FrameKey{key, idx - k});
        if (!found && idx + k < end) found = store.touch(FrameKey{key, idx + k});
      }
      if (!found && frame_index <= 23 && lowest == 0 && end > 0) found = store.touch(FrameKey{key, 0});
      // Frames already stored after the one asked for are not loaded again.
      for (std::int64_t f = idx + 1; f < load_end; ++f) {
        if (store.contains(FrameKey{key, f})) load_end = f;
      }
    }
  }
  loaders_->follow_playhead(key, ws);
  if (hit) {
    if (prefetch) ensure_window(path, next, next, window_);
    return found;
  }
  // The load starts on the very frame asked for: nothing before it is handed out. It goes no
  // further than a load of the same file that starts after it.
  load_end = loaders_->next_load_start(key, idx, load_end);
  ensure_window(path, idx, idx, load_end - idx);
  return found;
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
        const double lead = pace.first_secs + std::max(0.0, static_cast<double>(count) / pace.fps -
                                                                static_cast<double>(shown) / rate);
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

std::optional<double> StreamingFrameCache::file_rate(const fs::path& path) const {
  const std::string key = frame_path_key(path);
  if (auto probes = state_->probes.lock_unpoisoned()) {
    auto it = (*probes)->find(key);
    if (it != (*probes)->end() && it->second.fps > 0.0) return it->second.fps;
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

SharedFrame StreamingFrameCache::still_frame(const fs::path& path) {
  const std::string key = frame_path_key(path);
  if (auto stills = state_->stills.lock_unpoisoned()) {
    StillsMap& map = **stills;
    auto it = map.entries.find(key);
    if (it != map.entries.end()) {
      it->second.tick = ++map.tick;
      return it->second.frame;
    }
  }
  if (!state_->worth_loading(key, path, 0)) return nullptr;
  const fs::file_time_type mtime = mtime_of(path);
  auto decoded = state_->source->decode_still(path);
  if (!decoded) {
    state_->note(key, mtime, true, std::numeric_limits<std::int64_t>::max());
    return nullptr;
  }
  const image::Size size = fit_frame_size(decoded->width, decoded->height, max_dim_);
  std::vector<std::uint8_t> pixels;
  if (size.width == decoded->width && size.height == decoded->height) {
    pixels = std::move(decoded->pixels);
  } else {
    pixels = image::resize_exact(decoded->view(), size.width, size.height).pixels;
  }
  SharedFrame frame = make_decoded_frame(std::move(pixels), size.width, size.height);

  if (auto stills = state_->stills.lock_unpoisoned()) {
    StillsMap& map = **stills;
    map.entries.insert_or_assign(key, StillEntry{++map.tick, frame});
    while (map.entries.size() > kStillsKept) {
      auto oldest = map.entries.end();
      for (auto it = map.entries.begin(); it != map.entries.end(); ++it) {
        if (it->first == key) continue;
        if (oldest == map.entries.end() || it->second.tick < oldest->second.tick) oldest = it;
      }
      if (oldest == map.entries.end()) break;
      map.entries.erase(oldest);
    }
  }
  return frame;
}

}  // namespace ov_engine::video_io
