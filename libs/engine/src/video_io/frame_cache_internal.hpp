#pragma once
// What the pieces of the streaming frame cache share: its state (the stores, the files' notes
// and paces, the in-flight set), the loaders and the prober. Private to the cache's sources.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "file_time.hpp"
#include "ov/core/sys/named_mutex.hpp"
#include "ov/engine/video_io/frame_cache.hpp"

namespace ov_engine::video_io::detail {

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
                              std::uint32_t width, std::uint32_t height);

// What is known to go wrong with one file, as of its modification time.
struct FileNote {
  std::filesystem::file_time_type mtime;
  bool failed = false;                                          // probe or decoder failed
  std::int64_t end = std::numeric_limits<std::int64_t>::max();  // first frame the stream lacks
};

// How fast a file decodes, as its loads measured it (negative: not yet).
struct FilePace {
  double first_secs = -1;  // from a load's start to its first frame (open or seek included)
  double fps = -1;         // frames a second after the first
  double pixels = 0;       // of the file's picture
};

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
  bool backwards = false;  // the plan shows the playhead's file last frame first
  // The plan is a paused playhead's (the frames it may jump to): the paused picture's own loads
  // go on as without a plan.
  bool paused = false;
  bool plays() const { return !planned.empty() && !paused; }

  void apply() {
    std::vector<KeptFrames> all = planned;
    if (shown) all.push_back(*shown);
    frames.set_kept(std::move(all));
  }
};

}  // namespace ov_engine::video_io::detail

namespace ov_engine::video_io {

struct InFlightWindows {
  ov_core::sys::NamedMutex<std::unordered_set<FrameKey, FrameKeyHash>> keys{"frame cache in-flight lock"};
};

struct StreamingFrameCache::State {
  State(std::uint64_t capacity, std::shared_ptr<FrameSource> src)
      : lru("frame cache lock", capacity), source(std::move(src)) {}

  ov_core::sys::NamedMutex<detail::KeptStore> lru;
  ov_core::sys::NamedMutex<detail::StillsMap> stills{"frame cache stills lock"};
  std::shared_ptr<InFlightWindows> in_flight = std::make_shared<InFlightWindows>();
  ov_core::sys::NamedMutex<std::unordered_map<std::string, MediaProbe>> probes{"frame cache probes lock"};
  // Per file, the key frames its probe found (files without are not in it).
  using KeyFrames = std::shared_ptr<const std::vector<std::int64_t>>;
  ov_core::sys::NamedMutex<std::unordered_map<std::string, KeyFrames>> keys{"frame cache key frames lock"};
  ov_core::sys::NamedMutex<std::unordered_map<std::string, detail::FileNote>> notes{"frame cache failures lock"};
  std::shared_ptr<detail::BufferPool> pool = std::make_shared<detail::BufferPool>();
  std::shared_ptr<FrameSource> source;
  ov_core::sys::NamedMutex<std::unordered_map<std::string, detail::FilePace>> paces{"frame cache pace lock"};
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
                double steady_secs);

  // The pace of `key`: measured, else guessed from its picture size and what other files gave.
  detail::FilePace pace_of(const std::string& key, const MediaProbe* probe);

  // The file's key frames; none when not known.
  KeyFrames key_frames_of(const std::string& key);

  // False when the file is known to fail, or to end before `first_needed`, and has not
  // changed since.
  bool worth_loading(const std::string& key, const std::filesystem::path& path, std::int64_t first_needed);

  // Records a failure, or an end, of the file as it was at `mtime`.
  void note(const std::string& key, std::filesystem::file_time_type mtime, bool failed, std::int64_t end);
};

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
    std::filesystem::path path;
    std::int64_t start = 0;
    std::int64_t count = 0;
    // Takes the key out of the in-flight set once the job is over, run or dropped. Jobs are
    // let go only outside `mutex`: the guard takes the in-flight lock.
    WindowLoadGuard guard;
    std::stop_source stop;
    bool ahead = false;              // asked by the plan (under `mutex`)
    // The plan's: when its first frame is needed. A time, not the plan's frame count: the count
    // runs with the playhead, which a shuttle moves by n frames a step, backwards too, so counts
    // of two plans do not compare.
    std::chrono::steady_clock::time_point due{};
    std::vector<std::int64_t> only;  // the plan's retimed runs: the only frames kept
    // An ordinary load the plan took the rest of ends before this frame (its loader reads it
    // as it goes; `count` is lowered with it, under `mutex`).
    std::atomic<std::int64_t> until{std::numeric_limits<std::int64_t>::max()};
    std::atomic<std::int64_t> reached{-1};  // the last frame it stored; -1: none yet
    // Not started before this (asked under a start delay; under `mutex`).
    std::chrono::steady_clock::time_point not_before{};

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
  // Loads asked while it is set start no sooner than this after their ask.
  std::chrono::milliseconds start_delay{0};

  // Whether the load is of no use to a playhead in the window starting at `playhead`: only
  // that window and the next one (loaded ahead) are.
  bool left_behind(const Job& job, std::int64_t playhead) const;

  std::size_t ahead_running() const;

  // The next job a free worker may start, taken out of its queue; none while the limits hold
  // or every job waits out its start delay (`later` is then the soonest it ends).
  JobPtr next_job(std::chrono::steady_clock::time_point now,
                  std::optional<std::chrono::steady_clock::time_point>& later);

  // Starts a worker when none is free to take a new job (callers hold `mutex`).
  void add_worker_if_needed();

  void submit(FrameKey key, const std::filesystem::path& path, std::int64_t start, std::int64_t count,
              bool is_ahead = false, std::chrono::steady_clock::time_point due = {},
              std::vector<std::int64_t> only = {});

  // The first frame after `frame` and before `limit` that a load of the file under way or
  // waiting starts on; `limit` when none does.
  std::int64_t next_load_start(const std::string& path_key, std::int64_t frame, std::int64_t limit);

  // A window asked again while it waits becomes the newest ask (a plan's load too: the
  // playhead wants it now).
  void promote(const FrameKey& key);

  // Whether a load under way or waiting holds `frame` of the file; one that waits becomes the
  // newest ask when `urgent`.
  bool covered(const std::string& path_key, std::int64_t frame, bool urgent);

  template <class Pred>
  bool promote_locked(Pred pred);

  // The plan wants `frame` of the file, the first it lacks of a group of pictures that begins
  // at key frame `group_start`, from a load of its own: an ordinary load that brings it but
  // began before the group and has not reached it yet ends at the group's start instead. Its
  // decoder would come to the frame only after storing every frame before it, where a fast
  // shuttle shows one in n. Returns whether a load under way or waiting still holds the frame.
  bool hand_over(const std::string& path_key, std::int64_t group_start, std::int64_t frame);

  // The playhead of the file `path_key` is in the window starting at `window_start`: loads of
  // that file's other windows stop, and those still waiting leave the queue. The plan's loads
  // are the plan's to stop.
  void follow_playhead(const std::string& path_key, std::int64_t window_start);

  // A new plan: the plan's loads that no stretch of it wants stop (waiting ones are let go).
  // Without a plan the look-ahead ends: a plan's load that serves the playhead where it stands
  // becomes an ordinary load, the others stop.
  void replan(const std::vector<Wanted>& wanted);

  void work();

  ~Loaders();
};

// Probes files ahead of their first load, one at a time, on a thread of its own.
struct StreamingFrameCache::Prober {
  explicit Prober(std::shared_ptr<State> s);
  ~Prober();

  std::shared_ptr<State> state;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::deque<std::pair<std::string, std::filesystem::path>> queue;
  std::string probing;  // the file being probed now
  std::jthread thread;

  void ask(std::string key, const std::filesystem::path& path);

  void run(const std::stop_token& stop);
};

}  // namespace ov_engine::video_io
