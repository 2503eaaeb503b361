#include "picture_buffers.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace ov_engine::video_io::detail {
namespace {

using Clock = std::chrono::steady_clock;

// A buffer unused this long is freed at the pool's next use.
constexpr auto kIdleFor = std::chrono::seconds(3);
// Room before the data for the buffer's size; keeps the data aligned as av_malloc aligns it.
constexpr std::size_t kHeader = 64;

// Each buffer is a mapping of its own, not a block of the C heap. The heap keeps what a large
// block frees until it is trimmed (and a trim stops every thread), and once a block of a picture's
// size has been freed it serves the next ones from its arenas; so freed pictures stayed resident
// and playing held more than it used. An unmapped buffer is gone at once. A new mapping reads as
// zeros, as libavcodec's own new pictures do: a damaged stream shows grey, not old memory.
std::size_t mapped_length(std::size_t size) {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (size + kHeader + page - 1) / page * page;
}

std::uint8_t* map_block(std::size_t size) {
  void* m = mmap(nullptr, mapped_length(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto* block = static_cast<std::uint8_t*>(m);
  std::memcpy(block, &size, sizeof size);
  return block;
}

std::size_t block_size(const std::uint8_t* block) {
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  return size;
}

void unmap_block(std::uint8_t* block) { munmap(block, mapped_length(block_size(block))); }
// What libavcodec adds to each plane for its own reads past the end (16 bytes, and a row's
// alignment).
constexpr std::size_t kPlanePadding = 16 + 64 - 1;

struct Idle {
  std::uint8_t* block;
  std::size_t size;
  Clock::time_point since;
};

class Pool {
 public:
  AVBufferRef* take(std::size_t size) {
    std::uint8_t* block = nullptr;
    std::vector<std::uint8_t*> stale;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      // The buffer given back last first: its pages are the likeliest still in the cache.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->size == size) {
          block = it->block;
          idle_bytes_ -= it->size;
          idle_.erase(std::next(it).base());
          break;
        }
      }
      take_stale(now, stale);
      if (block == nullptr) ++made_;
    }
    for (std::uint8_t* b : stale) unmap_block(b);
    if (block == nullptr) {
      block = map_block(size);
      if (block == nullptr) return nullptr;
    }
    AVBufferRef* ref = av_buffer_create(block + kHeader, size, &Pool::give_back, this, 0);
    if (ref == nullptr) give_back(this, block + kHeader);
    return ref;
  }

  void free_idle() {
    std::vector<Idle> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(idle_);
      idle_bytes_ = 0;
    }
    for (const Idle& i : all) unmap_block(i.block);
  }

  DecoderPictureCounts counts() {
    std::lock_guard lock(mutex_);
    return {made_, idle_.size(), idle_bytes_};
  }

 private:
  static void give_back(void* opaque, std::uint8_t* data) {
    auto* pool = static_cast<Pool*>(opaque);
    std::uint8_t* block = data - kHeader;
    const std::size_t size = block_size(block);
    std::vector<std::uint8_t*> stale;
    {
      std::lock_guard lock(pool->mutex_);
      const auto now = Clock::now();
      pool->idle_.push_back(Idle{block, size, now});
      pool->idle_bytes_ += size;
      pool->take_stale(now, stale);
    }
    for (std::uint8_t* b : stale) unmap_block(b);
  }

  // Idle buffers are kept in the order given back, so the stale ones lead.
  void take_stale(Clock::time_point now, std::vector<std::uint8_t*>& out) {
    std::size_t n = 0;
    while (n < idle_.size() && now - idle_[n].since > kIdleFor) {
      out.push_back(idle_[n].block);
      idle_bytes_ -= idle_[n].size;
      ++n;
    }
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
  }

  std::mutex mutex_;
  std::vector<Idle> idle_;
  std::size_t idle_bytes_ = 0;
  std::size_t made_ = 0;
};

// Never destroyed: a picture still held at exit gives itself back to a live pool.
Pool& pool() {
  static Pool* const p = new Pool();
  return *p;
}

}  // namespace

int pooled_get_buffer(AVCodecContext* codec, AVFrame* frame, int flags) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  constexpr auto kNotPlain = AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM;
  if (codec->codec == nullptr || (codec->codec->capabilities & AV_CODEC_CAP_DR1) == 0 || desc == nullptr ||
      (desc->flags & kNotPlain) != 0 || frame->width <= 0 || frame->height <= 0)
    return avcodec_default_get_buffer2(codec, frame, flags);

  // The decoder's own padding and row alignment, then a width whose every plane's rows meet
  // that alignment.
  int width = frame->width;
  int height = frame->height;
  int align[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(codec, &width, &height, align);
  int linesize[4] = {};
  for (int tries = 0;; ++tries) {
    if (tries > 16 || av_image_fill_linesizes(linesize, format, width) < 0)
      return avcodec_default_get_buffer2(codec, frame, flags);
    bool aligned = true;
    for (int i = 0; i < 4; ++i)
      if (align[i] > 0 && linesize[i] % align[i] != 0) aligned = false;
    if (aligned) break;
    width += width & ~(width - 1);
  }
  const std::ptrdiff_t lines[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
  std::size_t sizes[4] = {};
  if (av_image_fill_plane_sizes(sizes, format, height, lines) < 0) return avcodec_default_get_buffer2(codec, frame, flags);

  for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
    frame->buf[i] = pool().take(sizes[i] + kPlanePadding);
    if (frame->buf[i] == nullptr) {
      av_frame_unref(frame);
      return AVERROR(ENOMEM);
    }
    frame->data[i] = frame->buf[i]->data;
    frame->linesize[i] = linesize[i];
  }
  frame->extended_data = frame->data;
  return 0;
}

void free_idle_pictures() { pool().free_idle(); }

DecoderPictureCounts picture_buffer_counts() { return pool().counts(); }

}  // namespace ov_engine::video_io::detail
