// What the frame cache holds: its frames and their memory, the video store's eviction order,
// the still images.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

#include "frame_cache_internal.hpp"
#include "ov/engine/video_io/frame_cache.hpp"

namespace ov_engine::video_io {
namespace {

namespace fs = std::filesystem;

// Decoded pictures become immutable shared frames, each stamped with a serial from this one
// counter, whichever of the two makers builds it. Video frames sit in an LruFrameStore under path
// key and frame number, where insert weighs them against the planned ranges and evicts. Stills sit
// in a map of their own under the path key alone, which still_frame fills on a miss and trims to
// kStillsKept. The peek calls leave the ticks as they are, so looking does not change what is
// evicted next.
std::atomic<std::uint64_t> g_next_serial{1};

// Rounds half away from zero and saturates into 32 bits.
std::uint32_t round_u32(double v) {
  double r = std::round(v);
  // The negated test also catches NaN, which fails every comparison and would be undefined to
  // convert to an integer.
  if (!(r > 0.0)) return 0;
  if (r >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

namespace detail {

SharedFrame make_pooled_frame(const std::shared_ptr<BufferPool>& pool, std::vector<std::uint8_t> rgba,
                              std::uint32_t width, std::uint32_t height) {
  auto* frame = new DecodedFrame{std::move(rgba), width, height, g_next_serial.fetch_add(1)};
  // Held weakly, so a frame may outlive the pool: its pixels go back while the pool exists and are
  // simply freed afterwards.
  std::weak_ptr<BufferPool> weak = pool;
  return SharedFrame(frame, [weak](const DecodedFrame* f) {
    // The frame was made non-const above; only the handle is const.
    std::unique_ptr<DecodedFrame> owned(const_cast<DecodedFrame*>(f));
    if (auto p = weak.lock()) p->give(std::move(owned->rgba));
  });
}

}  // namespace detail

using detail::mtime_of;
using detail::StillEntry;
using detail::StillsMap;

SharedFrame make_decoded_frame(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  return std::make_shared<const DecodedFrame>(DecodedFrame{std::move(rgba), width, height, g_next_serial.fetch_add(1)});
}

// Drops empty and "." parts, so "a//b/./c/" and "a/b/c" share one key. The work is on the text
// alone: ".." stays and links are not followed, so such spellings of one file keep separate keys.
std::string frame_path_key(const fs::path& path) {
  std::string key;
  key.reserve(path.native().size());
  if (path.has_root_directory()) key.push_back('/');
  // An empty key cannot stand for this: after a root slash the key is not empty, and "/a" would
  // come out as "//a".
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

// Counted in frames, not bytes; 0 becomes 1.
LruFrameStore::LruFrameStore(std::uint64_t capacity) : capacity_(std::max<std::uint64_t>(capacity, 1)) {}

// The highest rank among the kept ranges that hold the frame, 0 when none does. Ranges are
// half-open: 10 to 20 holds 19 but not 20.
std::uint8_t LruFrameStore::rank_of(const FrameKey& key) const {
  std::uint8_t rank = 0;
  for (const KeptFrames& k : kept_) {
    if (k.rank > rank && key.index >= k.first && key.index < k.end && key.path == k.path) rank = k.rank;
  }
  return rank;
}

// Evicts the lowest rank first and the oldest tick within a rank. With room for two, A (rank 1,
// tick 1) and B (rank 0, tick 2), adding C drops B although A is older. Were A and B both rank 1
// and C rank 0, C itself would go, so a frame just inserted may not be there afterwards.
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
    // Strictly greater: at equal rank the new frame stays and the oldest of the others makes room.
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

SharedFrame LruFrameStore::peek(const FrameKey& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.frame;
}

std::optional<std::uint64_t> LruFrameStore::tick_of(const FrameKey& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.tick;
}

// Both sides come out even and at least 2, and a picture is never enlarged beyond that minimum.
// With max_dim 500, 1000x333 scales by 0.5: 166.5 rounds to 167, then drops to 166, giving
// 500x166. Within the limit, 1921x1081 only loses its odd pixels.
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

bool StreamingFrameCache::holds_frame(const fs::path& path, std::int64_t frame_index) const {
  if (!state_ || is_image_path(path)) return false;
  auto lru = state_->lru.lock_unpoisoned();
  // A negative frame number counts as frame 0.
  return lru && (*lru)->frames.contains(FrameKey{frame_path_key(path), std::max<std::int64_t>(frame_index, 0)});
}

SharedFrame StreamingFrameCache::peek_frame(const fs::path& path, std::int64_t frame_index) const {
  if (!state_ || is_image_path(path)) return nullptr;
  auto lru = state_->lru.lock_unpoisoned();
  if (!lru) return nullptr;
  return (*lru)->frames.peek(FrameKey{frame_path_key(path), std::max<std::int64_t>(frame_index, 0)});
}

SharedFrame StreamingFrameCache::peek_still(const fs::path& path) const {
  if (!state_ || !is_image_path(path)) return nullptr;
  auto stills = state_->stills.lock_unpoisoned();
  if (!stills) return nullptr;
  auto it = (*stills)->entries.find(frame_path_key(path));
  return it == (*stills)->entries.end() ? nullptr : it->second.frame;
}

// The lock is released while decoding, so two threads may decode the same still; the later insert
// replaces the earlier entry, and both callers' frames stay valid through shared ownership.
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
  // Read before decoding, so a failure is noted with the time the file had before the attempt,
  // even if it is rewritten meanwhile.
  const fs::file_time_type mtime = mtime_of(path);
  auto decoded = state_->source->decode_still(path);
  if (!decoded) {
    state_->note(key, mtime, true, std::numeric_limits<std::int64_t>::max());
    return nullptr;
  }
  const image::Size size = fit_frame_size(decoded->width, decoded->height, max_dim_);
  std::vector<std::uint8_t> pixels;
  if (size.width == decoded->width && size.height == decoded->height) {
    // The size was worked out beforehand because this move empties the decoded picture.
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
      // The still just added is passed over above, so there may be no candidate, and erasing end()
      // would be undefined.
      if (oldest == map.entries.end()) break;
      map.entries.erase(oldest);
    }
  }
  return frame;
}

}  // namespace ov_engine::video_io
