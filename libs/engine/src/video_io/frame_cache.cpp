// The streaming frame cache's front: making one, handing it over, and the ask of a frame,
// which reads the store and asks the loads for what it lacks.
#include "ov/engine/video_io/frame_cache.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "frame_cache_internal.hpp"

namespace ov_engine::video_io {
namespace {

// How many frames before a paused picture are loaded behind it: a second of a shuttle back at
// 1x. More would reach further into the key frame's group before it, which a decoder must then
// come through first.
constexpr std::int64_t kPausedBackFrames = 24;

namespace fs = std::filesystem;

using detail::KeptStore;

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

SharedFrame StreamingFrameCache::get_frame_nonblocking(const fs::path& path, std::int64_t frame_index,
                                                       std::int64_t floor, std::int64_t end) {
  if (is_image_path(path)) {
    state_->wake_owed.store(false);
    return still_frame(path);
  }

  const std::string key = frame_path_key(path);
  const std::int64_t idx = std::max<std::int64_t>(frame_index, 0);
  const std::int64_t lowest = std::max<std::int64_t>(floor, 0);
  const std::int64_t ws = idx / window_ * window_;
  const std::int64_t next = ws + window_;

  SharedFrame found;
  bool hit = false;
  bool prefetch = false;
  std::int64_t back_from = -1;  // paused: the frames before this one are loaded from here
  std::int64_t load_end = next;  // a miss loads from the frame asked for up to here
  {
    auto lru = state_->lru.lock_unpoisoned();
    if (!lru) return nullptr;
    KeptStore& kept = **lru;
    // The frames from the playhead to the end of the window after its own are still to be
    // shown: evicted last. Backwards, those from the start of the window before its own.
    KeptFrames shown = kept.backwards ? KeptFrames{key, std::max<std::int64_t>(ws - window_, 0), idx + 1, 2}
                                      : KeptFrames{key, idx, next + window_, 2};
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
      prefetch = !kept.plays() && idx - ws >= window_ / 2 && !store.contains(FrameKey{key, next});
      // Paused, the frames just before this one are loaded too, behind it: J or a step back
      // then shows them at once, rather than after the decoder has come again from the key
      // frame, while the plan brings those before them. The paused picture never waits for
      // them: they are asked for only once it is there.
      if (!kept.plays() && idx > lowest && !store.contains(FrameKey{key, idx - 1}))
        back_from = std::max(lowest, idx - std::min<std::int64_t>(window_, kPausedBackFrames));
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
  // A miss draws whatever has arrived: the next frame stored wakes the caller again. A hit owes
  // no wake-up: the frames a plan or a paused picture loads behind it would only wake a window
  // that draws at the picture's pace to draw the same picture again.
  state_->wake_owed.store(hit);
  loaders_->follow_playhead(key, ws);
  if (hit) {
    if (prefetch) ensure_window(path, next, next, window_);
    if (back_from >= 0) ensure_window(path, back_from, back_from, idx - back_from);
    return found;
  }
  // The load starts on the very frame asked for: nothing before it is handed out. It goes no
  // further than a load of the same file that starts after it.
  load_end = loaders_->next_load_start(key, idx, load_end);
  ensure_window(path, idx, idx, load_end - idx);
  return found;
}

}  // namespace ov_engine::video_io
