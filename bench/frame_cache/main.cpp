// Live playback through the streaming frame cache, as the desktop viewer does it: the cache
// the desktop makes (largest side 960, 240 frames, windows of 96), a generated 1920x1080
// H.264 clip played forwards at 24 frames per second of wall time, asked once per drawn frame
// of a 60 Hz display. Prints the share of asks answered with the very frame asked for (after
// the first window, and overall), the time of get_frame_nonblocking (median, 90th percentile,
// maximum, for answers and for misses), the window loads and the growth of the resident set.
//
// --scrub: a fast scrub along a long clip instead, as a person drags the playhead: 40 windows
// asked 16 ms apart (one draw each), then the playhead rests on the last frame asked. Prints
// the peak number of window decoders running at once, the time from the last ask until that
// frame is answered exactly, the time until every load has ended, and how much of the window
// the playhead rests in is held once the cache is quiet.
//
//   ov_bench_frame_cache [--seconds N] [--keyframe-every N] [--scrub] [clip.mp4]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/engine/video_io/frame_cache.hpp"
#include "ov/testing/temp_dir.hpp"
#include "../common/ffmpeg_source.hpp"
#include "../common/figures.hpp"
#include "../common/memory.hpp"
#include "../common/test_clip.hpp"

namespace vio = ov_engine::video_io;
namespace sys = ov_core::sys;
using Clock = std::chrono::steady_clock;

namespace {

// The real source, noting which frame index each buffer was filled with: a kept frame owns
// the buffer it was decoded into, so its address tells which frame the cache handed back.
class TaggingSource : public vio::FrameSource {
 public:
  std::shared_ptr<vio::FrameSource> real = ov_bench::ffmpeg_frame_source();
  int windows = 0;
  int stopped = 0;                     // loads that ended before their window was complete
  std::atomic<int> running{0};         // decoders running now
  std::atomic<int> peak_running{0};    // the most ever running at once
  std::vector<double> first_frame_ms;  // probe done to first frame, per window
  std::vector<double> rates;           // frames a second after the first, per window

  ov_engine::EngineResult<vio::MediaProbe> probe(const std::filesystem::path& path, std::stop_token stop) override {
    return real->probe(path, std::move(stop));
  }
  ov_engine::EngineResult<std::uint64_t> decode_window(const vio::WindowRequest& request, const vio::FrameSink& sink,
                                                       std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      ++windows;
    }
    const int now_running = ++running;
    for (int peak = peak_running.load(); now_running > peak && !peak_running.compare_exchange_weak(peak, now_running);) {
    }
    std::int64_t i = 0;
    const auto start = Clock::now();
    auto first = start;
    auto given = real->decode_window(
        request,
        [&](vio::Rgba8Frame& frame) {
          {
            std::lock_guard lock(mutex_);
            index_of_[frame.data()] = request.first + i++;
          }
          if (i == 1) first = Clock::now();
          return sink(frame);
        },
        stop);
    const auto end = Clock::now();
    --running;
    std::lock_guard lock(mutex_);
    if (given && *given < request.count && stop.stop_requested()) ++stopped;
    decoded_at_[request.first] = {start, i > 0 ? first : end};
    if (i > 1) {
      first_frame_ms.push_back(std::chrono::duration<double, std::milli>(first - start).count());
      rates.push_back(static_cast<double>(i - 1) / std::chrono::duration<double>(end - first).count());
    }
    return given;
  }
  ov_engine::EngineResult<ov_engine::image::RgbaImage> decode_still(const std::filesystem::path& path) override {
    return real->decode_still(path);
  }

  // When the last decoder of the window starting at `first` started and gave its first frame.
  std::optional<std::pair<Clock::time_point, Clock::time_point>> decoded_at(std::int64_t first) {
    std::lock_guard lock(mutex_);
    auto it = decoded_at_.find(first);
    if (it == decoded_at_.end()) return std::nullopt;
    return it->second;
  }

  std::int64_t index_of(const vio::DecodedFrame& frame) {
    std::lock_guard lock(mutex_);
    auto it = index_of_.find(frame.rgba.data());
    return it == index_of_.end() ? -1 : it->second;
  }

 private:
  std::mutex mutex_;
  std::map<const std::uint8_t*, std::int64_t> index_of_;
  std::map<std::int64_t, std::pair<Clock::time_point, Clock::time_point>> decoded_at_;
};

constexpr int kScrubWindows = 40;
constexpr auto kDrawPeriod = std::chrono::microseconds(16667);

// The scrub: one ask per draw, each in the next window along the clip, a little way into it
// (not on a key frame), then the playhead rests on the last.
int scrub(const std::filesystem::path& clip, std::int64_t frames) {
  auto source = std::make_shared<TaggingSource>();
  auto cache = vio::StreamingFrameCache::with_source(960, 240, source);
  const std::int64_t window = cache.window();
  if (frames < kScrubWindows * window) {
    std::fprintf(stderr, "the clip holds %lld frames; the scrub needs %lld\n", static_cast<long long>(frames),
                 static_cast<long long>(kScrubWindows * window));
    return 1;
  }
  // Spread along the whole clip, every ask in a window of its own.
  const std::int64_t stride = frames / kScrubWindows / window * window;
  std::vector<std::int64_t> asked;
  for (int k = 0; k < kScrubWindows; ++k) asked.push_back(k * stride + window / 3 + k % 7);

  const auto start = Clock::now();
  auto next_draw = start;
  for (std::int64_t frame : asked) {
    cache.get_frame_nonblocking(clip, frame);
    next_draw += kDrawPeriod;
    std::this_thread::sleep_until(next_draw);
  }
  const auto last_ask = next_draw - kDrawPeriod;
  const std::int64_t rest = asked.back();
  double exact_after_s = -1;
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < give_up) {
    vio::SharedFrame got = cache.get_frame_nonblocking(clip, rest);
    if (got && source->index_of(*got) == rest) {
      exact_after_s = std::chrono::duration<double>(Clock::now() - last_ask).count();
      break;
    }
    next_draw += kDrawPeriod;
    std::this_thread::sleep_until(next_draw);
  }
  // The viewer keeps drawing the resting frame while the cache finishes whatever it still runs.
  while (cache.loads_in_flight() > 0 && Clock::now() < give_up) {
    cache.get_frame_nonblocking(clip, rest);
    next_draw += kDrawPeriod;
    std::this_thread::sleep_until(next_draw);
  }
  const double settled_s = std::chrono::duration<double>(Clock::now() - start).count();
  const std::int64_t rest_window = rest / window * window;
  std::int64_t held = 0;
  for (std::int64_t f = rest_window; f < std::min(rest_window + window, frames); ++f) {
    // Asked one right after another: a load these asks may start has no time to change the answers.
    vio::SharedFrame got = cache.get_frame_nonblocking(clip, f);
    held += got && source->index_of(*got) == f;
  }

  fmt::print("scrub: {} windows asked {:.1f} ms apart, frames {} .. {} (every {} frames); the playhead rests on {}\n",
             kScrubWindows, std::chrono::duration<double, std::milli>(kDrawPeriod).count(), asked.front(), rest,
             stride, rest);
  fmt::print("peak decoders in flight: {}\n", source->peak_running.load());
  if (exact_after_s >= 0) {
    fmt::print("last asked frame answered exactly after {:.3f} s\n", exact_after_s);
  } else {
    fmt::print("last asked frame answered exactly after: never (gave up after 60 s)\n");
  }
  if (auto times = source->decoded_at(rest_window)) {
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    fmt::print("the resting window's decoder started {:.0f} ms after the last ask and gave its first frame {:.0f} ms "
               "later\n",
               ms(times->first - last_ask), ms(times->second - times->first));
  }
  fmt::print("window loads: {} started, {} stopped before their end; every load over after {:.2f} s\n",
             source->windows, source->stopped, settled_s);
  fmt::print("frames of the resting window held once quiet: {} of {}\n", held,
             std::min(window, frames - rest_window));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sys::ignore_sigpipe();
  int seconds = 20;
  // A window starting between key frames first decodes from the key frame before it: the
  // encoder's default interval (250 frames) makes every window's first frame late.
  int keyframe_interval = 0;
  bool scrubbing = false;
  std::filesystem::path clip;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--scrub") {
      scrubbing = true;
    } else if (arg == "--keyframe-every" && i + 1 < argc) {
      keyframe_interval = std::max(0, std::atoi(argv[++i]));
    } else {
      clip = arg;
    }
  }
  bool seconds_given = false;
  for (int i = 1; i < argc; ++i) seconds_given = seconds_given || std::string(argv[i]) == "--seconds";
  // The scrub needs 40 windows of 96 frames at 24 frames a second.
  if (scrubbing && !seconds_given) seconds = 162;
  ov_testing::TempDir dir;
  if (clip.empty()) {
    clip = dir / "clip_1080p.mp4";
    if (std::string err = ov_bench::make_test_clip(clip, seconds, 1920, 1080, keyframe_interval);
        !err.empty()) {
      std::fprintf(stderr, "cannot make the clip: %s\n", err.c_str());
      return 1;
    }
  }
  auto probe = vio::probe_media(clip);
  if (!probe) {
    std::fprintf(stderr, "%s\n", probe.error().display().c_str());
    return 1;
  }
  const std::int64_t frames = probe->frame_count;
  const double fps = probe->rate ? probe->rate->fps() : 0.0;
  if (scrubbing) {
    fmt::print("clip: {}x{}, {} fps, {} frames\n", probe->width, probe->height, fps, frames);
    return scrub(clip, frames);
  }

  auto source = std::make_shared<TaggingSource>();
  const long rss_before = ov_bench::resident_set().now;
  ov_bench::reset_peak_resident_set();  // peak resident set measured from here
  auto cache = vio::StreamingFrameCache::with_source(960, 240, source);
  fmt::print("clip: {}x{}, {} fps, {} frames; cache: largest side {}, {} frames, windows of {}\n", probe->width,
             probe->height, fps, frames, cache.max_dim(), cache.capacity(), cache.window());

  // The viewer: 60 draws a second, the playhead at 24 frames a second of wall time.
  const double rate = 24.0;
  const auto draw_period = kDrawPeriod;
  std::vector<double> answered_us, missed_us;
  std::int64_t asks = 0, exact = 0, asks_after = 0, exact_after = 0, fallbacks = 0;
  std::int64_t first_exact_frame = -1;
  double first_picture_ms = -1;
  const auto start = Clock::now();
  auto next_draw = start;
  while (true) {
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    const auto frame = static_cast<std::int64_t>(std::floor(t * rate));
    if (frame >= frames) break;
    const auto before = Clock::now();
    vio::SharedFrame got = cache.get_frame_nonblocking(clip, frame);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - before).count();
    const bool is_exact = got && source->index_of(*got) == frame;
    (is_exact ? answered_us : missed_us).push_back(us);
    ++asks;
    exact += is_exact;
    fallbacks += got && !is_exact;
    if (got && first_picture_ms < 0) first_picture_ms = t * 1000.0;
    if (is_exact && first_exact_frame < 0) first_exact_frame = frame;
    if (frame >= cache.window()) {
      ++asks_after;
      exact_after += is_exact;
    }
    next_draw += draw_period;
    std::this_thread::sleep_until(next_draw);
  }
  const long peak = ov_bench::resident_set().peak;

  auto pct = [](std::int64_t a, std::int64_t b) { return b > 0 ? 100.0 * static_cast<double>(a) / static_cast<double>(b) : 0.0; };
  fmt::print("played {} frames in {:.2f} s with {} asks ({} draws a second)\n", frames,
             std::chrono::duration<double>(Clock::now() - start).count(), asks, 60);
  fmt::print("first picture after {:.0f} ms; first exact frame: {}\n", first_picture_ms, first_exact_frame);
  fmt::print("answered with the frame asked for: {:.1f} % after the first window ({} of {}), {:.1f} % overall; "
             "{} asks answered with an earlier frame\n",
             pct(exact_after, asks_after), exact_after, asks_after, pct(exact, asks), fallbacks);
  ov_bench::Summary hit = ov_bench::summarize(answered_us), miss = ov_bench::summarize(missed_us);
  std::vector<double> all = answered_us;
  all.insert(all.end(), missed_us.begin(), missed_us.end());
  ov_bench::Summary every = ov_bench::summarize(all);
  fmt::print("get_frame_nonblocking: median {:.4f} ms, p90 {:.4f} ms, max {:.3f} ms (answered: median {:.4f} ms; "
             "others: median {:.4f} ms, max {:.3f} ms, {} of them)\n",
             every.median / 1000, every.p90 / 1000, every.max / 1000, hit.median / 1000, miss.median / 1000,
             miss.max / 1000, missed_us.size());
  ov_bench::Summary latency = ov_bench::summarize(source->first_frame_ms), decode_rate = ov_bench::summarize(source->rates);
  fmt::print("window decode: first frame after median {:.0f} ms (max {:.0f} ms), then median {:.1f} frames/s "
             "(playback needs 24)\n",
             latency.median, latency.max, decode_rate.median);
  fmt::print("window loads: {}; resident set grew by at most {:.0f} MB (240 frames of 960x540 are {:.0f} MB)\n",
             source->windows, static_cast<double>(peak - rss_before) / 1e6, 240.0 * 960 * 540 * 4 / 1e6);
  return 0;
}
