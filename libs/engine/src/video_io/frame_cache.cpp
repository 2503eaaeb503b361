#include "ov/engine/video_io/frame_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <deque>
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

class FfmpegFrameSource final : public FrameSource {
 public:
  explicit FfmpegFrameSource(std::chrono::milliseconds probe_limit) : probe_limit_(probe_limit) {}

  EngineResult<MediaProbe> probe(const fs::path& path, std::stop_token stop) override {
    return probe_media(path, std::move(stop), probe_limit_);
  }

  EngineResult<std::uint64_t> decode_window(const WindowRequest& request, const FrameSink& sink,
                                            std::stop_token stop) override {
    return detail::stream_raw_frames(detail::window_args(request),
                                     static_cast<std::size_t>(request.width) * request.height * 4, request.count, sink,
                                     std::move(stop));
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

void LruFrameStore::insert(const FrameKey& key, SharedFrame frame) {
  ++tick_;
  entries_.insert_or_assign(key, Entry{tick_, std::move(frame)});
  while (entries_.size() > capacity_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) continue;
      if (oldest == entries_.end() || it->second.tick < oldest->second.tick) oldest = it;
    }
    if (oldest == entries_.end()) break;
    entries_.erase(oldest);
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

struct StreamingFrameCache::State {
  State(std::uint64_t capacity, std::shared_ptr<FrameSource> src) : lru("frame cache lock", capacity), source(std::move(src)) {}

  sys::NamedMutex<LruFrameStore> lru;
  sys::NamedMutex<StillsMap> stills{"frame cache stills lock"};
  std::shared_ptr<InFlightWindows> in_flight = std::make_shared<InFlightWindows>();
  sys::NamedMutex<std::unordered_map<std::string, MediaProbe>> probes{"frame cache probes lock"};
  sys::NamedMutex<std::unordered_map<std::string, FileNote>> notes{"frame cache failures lock"};
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();
  std::shared_ptr<FrameSource> source;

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

// Loads one window: probe (kept per file), then one decoder run whose frames enter the store
// as they arrive. Returns early once `stop` is requested.
void load_window(const std::stop_token& stop, const std::shared_ptr<StreamingFrameCache::State>& state,
                 const FrameKey& window_key, const fs::path& path, std::int64_t start, std::int64_t window,
                 std::uint32_t max_dim);

}  // namespace

// Windows asked and not yet started that are kept waiting; older asks are let go.
constexpr std::size_t kQueuedKept = 8;
// Files whose playhead is remembered; past this many the memory starts afresh.
constexpr std::size_t kPlayheadsKept = 1024;

// The window loads: asked windows wait in a queue, newest first, and at most
// kMaxLoadsRunning of them run at once, each on one of as many worker threads. A scrub asks a
// new window every drawn frame; the loads of the windows the playhead has left are stopped
// (their decoder killed and reaped) or leave the queue, so the decoders serve the window the
// person stops on.
struct StreamingFrameCache::Loaders {
  struct Job {
    FrameKey key;
    fs::path path;
    std::int64_t start = 0;
    // Takes the key out of the in-flight set once the job is over, run or dropped. Jobs are
    // let go only outside `mutex`: the guard takes the in-flight lock.
    WindowLoadGuard guard;
    std::stop_source stop;
  };
  using JobPtr = std::shared_ptr<Job>;

  Loaders(std::shared_ptr<State> s, std::int64_t w, std::uint32_t d) : state(std::move(s)), window(w), max_dim(d) {}

  std::shared_ptr<State> state;
  std::int64_t window;
  std::uint32_t max_dim;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<JobPtr> queued;  // the newest asked first
  std::vector<JobPtr> running;
  // Per file, the start of the window the playhead was last asked in.
  std::unordered_map<std::string, std::int64_t> playheads;
  std::vector<std::jthread> workers;
  std::size_t idle = 0;
  bool closing = false;

  // Whether the window is of no use to a playhead in the window starting at `playhead`: only
  // that window and the next one (loaded ahead) are.
  bool left_behind(const FrameKey& key, std::int64_t playhead) const {
    return key.index != playhead && key.index != playhead + window;
  }

  void submit(FrameKey key, const fs::path& path, std::int64_t start) {
    JobPtr job(new Job{key, path, start, WindowLoadGuard(key, state->in_flight), {}});
    std::vector<JobPtr> dropped;
    {
      std::lock_guard lock(mutex);
      if (closing) {
        dropped.push_back(std::move(job));
        return;
      }
      queued.push_front(std::move(job));
      // The oldest asks are let go; a later miss in their window asks again.
      while (queued.size() > kQueuedKept) {
        dropped.push_back(std::move(queued.back()));
        queued.pop_back();
      }
      if (idle == 0 && workers.size() < kMaxLoadsRunning) {
        try {
          workers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          std::fputs("failed to spawn thread\n", stderr);
          std::abort();
        }
      }
    }
    wake.notify_one();
  }

  // A window asked again while it waits becomes the newest ask.
  void promote(const FrameKey& key) {
    std::lock_guard lock(mutex);
    auto it = std::find_if(queued.begin(), queued.end(), [&](const JobPtr& j) { return j->key == key; });
    if (it == queued.end() || it == queued.begin()) return;
    JobPtr job = std::move(*it);
    queued.erase(it);
    queued.push_front(std::move(job));
  }

  // The playhead of the file `path_key` is in the window starting at `window_start`: loads of
  // that file's other windows stop, and those still waiting leave the queue.
  void follow_playhead(const std::string& path_key, std::int64_t window_start) {
    std::vector<JobPtr> dropped;
    {
      std::lock_guard lock(mutex);
      auto [it, added] = playheads.try_emplace(path_key, window_start);
      if (!added && it->second == window_start) return;
      it->second = window_start;
      if (added && playheads.size() > kPlayheadsKept) {
        playheads.clear();
        playheads.emplace(path_key, window_start);
      }
      for (const JobPtr& job : running) {
        if (job->key.path == path_key && left_behind(job->key, window_start)) job->stop.request_stop();
      }
      for (auto q = queued.begin(); q != queued.end();) {
        if ((*q)->key.path == path_key && left_behind((*q)->key, window_start)) {
          dropped.push_back(std::move(*q));
          q = queued.erase(q);
        } else {
          ++q;
        }
      }
    }
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      wake.wait(lock, [&] { return closing || !queued.empty(); });
      --idle;
      if (closing) return;
      JobPtr job = std::move(queued.front());
      queued.pop_front();
      running.push_back(job);
      lock.unlock();
      load_window(job->stop.get_token(), state, job->key, job->path, job->start, window, max_dim);
      lock.lock();
      std::erase(running, job);
      lock.unlock();
      job.reset();  // out of the in-flight set
      lock.lock();
    }
  }

  ~Loaders() {
    std::deque<JobPtr> dropped;
    {
      std::lock_guard lock(mutex);
      closing = true;
      // Every running load is told to stop first, so their decoders end together.
      for (const JobPtr& job : running) job->stop.request_stop();
      dropped.swap(queued);
    }
    wake.notify_all();
    for (std::jthread& worker : workers) worker.join();
  }
};

namespace {

using State = StreamingFrameCache::State;

void load_window(const std::stop_token& stop, const std::shared_ptr<State>& state, const FrameKey& window_key,
                 const fs::path& path, std::int64_t start, std::int64_t window, std::uint32_t max_dim) {
  const std::string& key = window_key.path;
  const fs::file_time_type mtime = mtime_of(path);

  std::optional<MediaProbe> probe;
  if (auto probes = state->probes.lock_unpoisoned()) {
    auto it = (*probes)->find(key);
    if (it != (*probes)->end()) probe = it->second;
  }
  if (!probe) {
    auto probed = state->source->probe(path, stop);
    if (!probed) {
      // A probe that ran out of time is a failure like any other: the file is not probed again
      // until it changes. One that was stopped says nothing about the file.
      if (!stop.stop_requested()) state->note(key, mtime, true, std::numeric_limits<std::int64_t>::max());
      return;
    }
    probe = *probed;
    if (auto probes = state->probes.lock_unpoisoned()) (**probes)[key] = *probe;
  }
  if (stop.stop_requested()) return;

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
  request.count = static_cast<std::uint64_t>(window);
  const std::size_t frame_len = static_cast<std::size_t>(size.width) * size.height * 4;

  std::int64_t i = 0;
  auto sink = [&](Rgba8Frame& bytes) {
    SharedFrame frame = make_pooled_frame(state->pool, std::move(bytes), size.width, size.height);
    bytes = state->pool->take(frame_len);  // a freed frame's buffer, or empty: the decoder makes one
    if (auto lru = state->lru.lock_unpoisoned()) (*lru)->insert(FrameKey{key, s + i}, std::move(frame));
    ++i;
    return stop.stop_requested() ? FrameFlow::Stop : FrameFlow::Continue;
  };
  auto given = state->source->decode_window(request, sink, stop);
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
  return StreamingFrameCache(max_dim, capacity, ffmpeg_frame_source());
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
  loaders_ = std::make_unique<Loaders>(state_, window_, max_dim_);
}

StreamingFrameCache::StreamingFrameCache(StreamingFrameCache&&) noexcept = default;
StreamingFrameCache& StreamingFrameCache::operator=(StreamingFrameCache&& other) noexcept {
  if (this != &other) {
    loaders_.reset();  // this cache's loads end before its state goes
    state_ = std::move(other.state_);
    loaders_ = std::move(other.loaders_);
    capacity_ = other.capacity_;
    window_ = other.window_;
    max_dim_ = other.max_dim_;
  }
  return *this;
}

StreamingFrameCache::~StreamingFrameCache() {
  loaders_.reset();  // stops and joins every loader while the state is certainly alive
}

std::size_t StreamingFrameCache::loads_in_flight() const {
  if (!state_) return 0;
  auto keys = state_->in_flight->keys.lock_unpoisoned();
  return keys ? (*keys)->size() : 0;
}

SharedFrame StreamingFrameCache::get_frame_nonblocking(const fs::path& path, std::int64_t frame_index) {
  if (is_image_path(path)) return still_frame(path);

  const std::string key = frame_path_key(path);
  const std::int64_t idx = std::max<std::int64_t>(frame_index, 0);
  const std::int64_t ws = idx / window_ * window_;
  const std::int64_t next = ws + window_;

  SharedFrame found;
  bool hit = false;
  bool prefetch = false;
  {
    auto lru = state_->lru.lock_unpoisoned();
    if (!lru) return nullptr;
    LruFrameStore& store = **lru;
    found = store.touch(FrameKey{key, idx});
    if (found) {
      hit = true;
      prefetch = idx - ws >= window_ / 2 && !store.contains(FrameKey{key, next});
    } else {
      for (std::int64_t k = 1; k <= 12 && !found; ++k) found = store.touch(FrameKey{key, std::max<std::int64_t>(idx - k, 0)});
      if (!found && frame_index <= 23) found = store.touch(FrameKey{key, 0});
    }
  }
  loaders_->follow_playhead(key, ws);
  if (hit) {
    if (prefetch) ensure_window(path, next, next);
    return found;
  }
  ensure_window(path, ws, idx);
  return found;
}

void StreamingFrameCache::ensure_window_streaming(const fs::path& path, std::int64_t window_start) {
  ensure_window(path, window_start, window_start);
}

void StreamingFrameCache::ensure_window(const fs::path& path, std::int64_t window_start, std::int64_t first_needed) {
  FrameKey window_key{frame_path_key(path), std::max<std::int64_t>(window_start, 0)};
  if (!state_->worth_loading(window_key.path, path, std::max(first_needed, window_key.index))) return;
  bool asked_before = false;
  {
    auto keys = state_->in_flight->keys.lock();  // a poisoned set stops the program
    asked_before = !keys->insert(window_key).second;
  }
  if (asked_before) {
    loaders_->promote(window_key);
    return;
  }
  loaders_->submit(std::move(window_key), path, window_start);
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
