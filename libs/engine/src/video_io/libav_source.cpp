// The viewer's frame source: decoders in the program, a few kept open between windows.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "libav_decoder.hpp"
#include "picture_buffers.hpp"
#include "file_time.hpp"
#include "ov/engine/image.hpp"
#include "ov/engine/video_io/frame_cache.hpp"

namespace ov_engine::video_io {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using detail::mtime_of;

class LibavFrameSource final : public FrameSource {
 public:
  LibavFrameSource(std::chrono::milliseconds probe_limit, int threads) : probe_limit_(probe_limit), threads_(threads) {}

  EngineResult<MediaProbe> probe(const fs::path& path, std::stop_token stop) override {
    // A probe opens the file and reads its streams; no decoder is started. The cache probes a
    // whole cut ahead, which must not push out the decoders in use, so the opened file is kept
    // apart, for the file's first window: reading the streams decodes a few pictures, which for
    // a 4K file costs a third of a second that the first window then doesn't wait.
    auto opened = detail::LibavDecoder::open(path, std::move(stop), Clock::now() + probe_limit_, threads_);
    if (!opened) return std::unexpected(opened.error());
    MediaProbe probe = (*opened)->probe();
    std::vector<std::int64_t> keys = (*opened)->key_frames();
    PictureInfo info{(*opened)->pixel_format(), (*opened)->colour(), (*opened)->rotated()};
    Open kept{frame_path_key(path), mtime_of(path), std::move(*opened), 0};
    std::unique_ptr<detail::LibavDecoder> closing;  // closed outside the lock
    {
      std::lock_guard lock(mutex_);
      if (keys_.size() >= kKeysKept && !keys_.contains(kept.key)) keys_.clear();
      keys_[kept.key] = std::move(keys);
      if (infos_.size() >= kKeysKept && !infos_.contains(kept.key)) infos_.clear();
      infos_[kept.key] = std::move(info);
      kept.used = ++tick_;
      std::erase_if(probed_, [&](const Open& o) { return o.key == kept.key; });
      if (probed_.size() >= kProbedKept) {
        auto oldest = std::ranges::min_element(probed_, {}, &Open::used);
        closing = std::move(oldest->decoder);
        probed_.erase(oldest);
      }
      probed_.push_back(std::move(kept));
    }
    return probe;
  }

  EngineResult<std::uint64_t> decode_window(const WindowRequest& request, const FrameSink& sink,
                                            std::stop_token stop) override {
    Borrowed decoder = take(request.path, request.first, stop);
    if (!decoder.decoder) return std::unexpected(decoder.error);
    auto given = decoder.decoder->decode(request.first, request.count, request.width, request.height, request.only,
                                         sink, stop, request.planar_format);
    // A decoder that failed is not kept: the next window opens the file afresh.
    give_back(std::move(decoder), given.has_value());
    return given;
  }

  EngineResult<image::RgbaImage> decode_still(const fs::path& path) override {
    auto decoded = image::decode_file(path);
    if (!decoded) return std::unexpected(EngineError(decoded.error()));
    return std::move(*decoded);
  }

  std::vector<std::int64_t> key_frames(const fs::path& path) override {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(frame_path_key(path));
    return it != keys_.end() ? it->second : std::vector<std::int64_t>{};
  }

  std::optional<PictureInfo> picture_info(const fs::path& path) override {
    std::lock_guard lock(mutex_);
    auto it = infos_.find(frame_path_key(path));
    if (it == infos_.end()) return std::nullopt;
    return it->second;
  }

  void set_open_limit(std::size_t limit) override {
    std::vector<Open> closing;
    {
      std::lock_guard lock(mutex_);
      limit_ = limit;
      trim(closing);
    }
    // The caller is the viewer's frame (a pause lowers the limit): closing a decoder joins its
    // threads and frees its pictures, which is left to the closer's thread.
    if (!closing.empty()) closer_.close(std::move(closing));
  }

 private:
  struct Open {
    std::string key;
    fs::file_time_type mtime;
    std::unique_ptr<detail::LibavDecoder> decoder;
    std::uint64_t used = 0;
  };
  struct Borrowed {
    std::string key;
    fs::file_time_type mtime;
    std::unique_ptr<detail::LibavDecoder> decoder;
    EngineError error = EngineError::media("");
    std::uint64_t id = 0;
  };
  // A decoder lent out, and the stop of the window it decodes.
  struct Lent {
    std::uint64_t id = 0;
    std::string key;
    std::stop_token stop;
  };
  // How long a window waits for a decoder of its file whose window is stopping, rather than
  // open another: opening reads the file's streams, which costs a 4K file a tenth of a second
  // and more, on top of a second decoder's threads and memory.
  static constexpr auto kStoppingWait = std::chrono::milliseconds(250);

  // A waiting decoder of the file (the one that stands nearest before `first`, so it goes on
  // without seeking when it can), or a new one.
  Borrowed take(const fs::path& path, std::int64_t first, const std::stop_token& stop) {
    Borrowed out;
    out.key = frame_path_key(path);
    out.mtime = mtime_of(path);
    std::vector<Open> closing;  // closed before the new one opens, outside the lock
    {
      std::unique_lock lock(mutex_);
      // A jump stops the window its file's decoder is busy with: that decoder is back soon.
      const auto until = Clock::now() + kStoppingWait;
      auto stopping = [&] {
        return std::ranges::any_of(lent_, [&](const Lent& l) { return l.key == out.key && l.stop.stop_requested(); });
      };
      while (!std::ranges::any_of(waiting_, [&](const Open& o) { return o.key == out.key && o.mtime == out.mtime; }) &&
             stopping() && !stop.stop_requested() && Clock::now() < until) {
        // In short steps: this window's own stop is not told to the condition.
        returned_.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(5)));
      }
      out.id = ++lent_ids_;
      lent_.push_back(Lent{out.id, out.key, stop});
      auto best = waiting_.end();
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->key != out.key || it->mtime != out.mtime) continue;
        const auto at = it->decoder->position();
        auto score = [&](const std::optional<std::int64_t>& p) {
          // Standing at or before `first` is best, the nearest first; then any other.
          if (p && *p <= first) return first - *p;
          return std::numeric_limits<std::int64_t>::max();
        };
        if (best == waiting_.end() || score(at) < score(best->decoder->position())) best = it;
      }
      if (best != waiting_.end()) {
        out.decoder = std::move(best->decoder);
        waiting_.erase(best);
        ++in_use_;
        return out;
      }
      // A new decoder takes the place of the least recently used waiting ones, so that no more
      // are open than the limit.
      ++in_use_;
      trim(closing);
    }
    closing.clear();
    {
      // The file as its probe left it, when it has not changed since.
      std::unique_ptr<detail::LibavDecoder> probed;
      {
        std::lock_guard lock(mutex_);
        auto it = std::ranges::find_if(probed_, [&](const Open& o) { return o.key == out.key; });
        if (it != probed_.end()) {
          if (it->mtime == out.mtime) probed = std::move(it->decoder);
          closing.push_back(std::move(*it));
          probed_.erase(it);
        }
      }
      closing.clear();
      if (probed) {
        out.decoder = std::move(probed);
        return out;
      }
    }
    auto opened = detail::LibavDecoder::open(path, stop, std::nullopt, threads_);
    if (!opened) {
      {
        std::lock_guard lock(mutex_);
        --in_use_;
        std::erase_if(lent_, [&](const Lent& l) { return l.id == out.id; });
      }
      returned_.notify_all();
      out.error = opened.error();
      return out;
    }
    out.decoder = std::move(*opened);
    return out;
  }

  void give_back(Borrowed borrowed, bool keep) {
    std::vector<Open> closing;
    {
      std::lock_guard lock(mutex_);
      --in_use_;
      std::erase_if(lent_, [&](const Lent& l) { return l.id == borrowed.id; });
      if (keep) waiting_.push_back(Open{std::move(borrowed.key), borrowed.mtime, std::move(borrowed.decoder), ++tick_});
      trim(closing);
    }
    returned_.notify_all();
  }

  // Closes the least recently used waiting decoders while more are open than the limit
  // (callers hold `mutex_`; the decoders are closed once `closing` goes, outside it).
  void trim(std::vector<Open>& closing) {
    while (!waiting_.empty() && waiting_.size() + in_use_ > limit_) {
      auto oldest = std::ranges::min_element(waiting_, {}, &Open::used);
      closing.push_back(std::move(*oldest));
      waiting_.erase(oldest);
    }
  }

  std::chrono::milliseconds probe_limit_;
  int threads_;
  std::mutex mutex_;
  // Opened files kept from their probes, no decoder started in them yet.
  static constexpr std::size_t kProbedKept = 8;
  std::vector<Open> probed_;
  // The key frames of the files probed; past this many files the memory starts afresh.
  static constexpr std::size_t kKeysKept = 256;
  std::unordered_map<std::string, std::vector<std::int64_t>> keys_;
  std::unordered_map<std::string, PictureInfo> infos_;
  std::vector<Open> waiting_;
  std::size_t in_use_ = 0;
  std::vector<Lent> lent_;
  std::uint64_t lent_ids_ = 0;
  std::condition_variable returned_;
  std::size_t limit_ = 2;
  std::uint64_t tick_ = 0;

  // Closes decoders on a thread of its own, started at its first use. Destroyed first of the
  // members: it closes what it was handed, then ends.
  class Closer {
   public:
    ~Closer() {
      if (!thread_.joinable()) return;
      thread_.request_stop();
      thread_.join();
    }
    void close(std::vector<Open> decoders) {
      {
        std::lock_guard lock(mutex_);
        for (Open& o : decoders) queue_.push_back(std::move(o));
        if (!thread_.joinable()) {
          try {
            thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
          } catch (const std::system_error&) {
            std::fputs("failed to spawn thread\n", stderr);
            std::abort();
          }
        }
      }
      wake_.notify_one();
    }

   private:
    void run(const std::stop_token& stop) {
      // What a lowered limit lets go closes here, at a pause, beside the window's next frame.
      detail::keep_heaps_on_closes_here();
      std::unique_lock lock(mutex_);
      for (;;) {
        // A stop still closes what is queued.
        wake_.wait(lock, stop, [&] { return !queue_.empty(); });
        if (queue_.empty()) return;
        std::deque<Open> closing = std::move(queue_);
        queue_.clear();
        lock.unlock();
        closing.clear();
        lock.lock();
      }
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Open> queue_;
    std::jthread thread_;
  };
  Closer closer_;
};

}  // namespace

std::size_t open_video_decoders() { return detail::open_decoders(); }
std::size_t video_decoders_closed_on_this_thread() { return detail::decoders_closed_on_this_thread(); }
DecoderPictureCounts decoder_picture_counts() { return detail::picture_buffer_counts(); }
std::size_t decoder_heap_trims() { return detail::heap_trims(); }

EngineResult<PictureInfo> read_picture_info(const fs::path& path) {
  auto opened = detail::LibavDecoder::open(path, {}, Clock::now() + kProbeTimeLimit, 1);
  if (!opened) return std::unexpected(opened.error());
  return PictureInfo{(*opened)->pixel_format(), (*opened)->colour(), (*opened)->rotated()};
}

std::shared_ptr<FrameSource> libav_frame_source(std::chrono::milliseconds probe_limit, int decoder_threads) {
  return std::make_shared<LibavFrameSource>(probe_limit, decoder_threads);
}

}  // namespace ov_engine::video_io
