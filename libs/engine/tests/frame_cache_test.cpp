// The streaming frame cache: its rules against a counting stand-in source, and real ffmpeg
// windows of a small generated clip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ov/core/sys/files.hpp"
#include "ov/engine/image.hpp"
#include "ov/engine/video_io/frame_cache.hpp"
#include "ov/testing/media_fixtures.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace vio = ov_engine::video_io;
using ov_engine::EngineError;
using ov_engine::EngineResult;
using ov_engine::testing::fixtures;
using ov_engine::testing::IsNear;
using ov_engine::testing::pixel_at;
using namespace std::chrono_literals;

// Frames whose first byte is their index in the file (mod 256), for a file of
// `frames_in_file` frames, those of a request's `only` when it names some; a closed gate holds
// every decode until it opens or is stopped, and so does a hold on the decode's first frame until
// it is released. With `key_every`, the file has a key frame every so many frames.
class CountingSource : public vio::FrameSource {
 public:
  CountingSource() = default;
  CountingSource(vio::MediaProbe probe, std::int64_t key_every)
      : probe_result(probe), frames_in_file(probe.frame_count), key_every_(key_every) {}

  std::atomic<int> probes{0};
  std::atomic<int> decodes{0};
  std::atomic<int> stills{0};
  std::atomic<bool> saw_stop{false};
  std::atomic<int> stopped{0};       // decodes that ended because they were told to stop
  std::atomic<int> running{0};       // decodes under way now
  std::atomic<int> peak_running{0};  // the most ever under way at once
  std::atomic<bool> fail_probe{false};
  vio::MediaProbe probe_result{ov_core::model::FrameRate(24), 10.0, 240, 64, 36, false};
  std::atomic<std::int64_t> frames_in_file{240};

  EngineResult<vio::MediaProbe> probe(const fs::path&, std::stop_token) override {
    ++probes;
    if (fail_probe) return std::unexpected(EngineError::media("not media"));
    return probe_result;
  }

  EngineResult<std::uint64_t> decode_window(const vio::WindowRequest& request, const vio::FrameSink& sink,
                                            std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    ++decodes;
    const int now = ++running;
    for (int peak = peak_running.load(); now > peak && !peak_running.compare_exchange_weak(peak, now);) {
    }
    struct Leave {
      std::atomic<int>& running;
      ~Leave() { --running; }
    } leave{running};
    {
      std::unique_lock lock(mutex_);
      gate_.wait(lock, stop, [&] { return open_ && !held_.contains(request.first); });
    }
    if (stop.stop_requested()) {
      saw_stop = true;
      ++stopped;
      return 0;
    }
    std::uint64_t given = 0;
    for (std::int64_t f = request.first;
         f < request.first + static_cast<std::int64_t>(request.count) && f < frames_in_file && !stop.stop_requested();
         ++f) {
      ++given;
      if (!request.only.empty() && !std::ranges::binary_search(request.only, f)) continue;
      vio::Rgba8Frame frame(std::size_t{request.width} * request.height * 4, static_cast<std::uint8_t>(f));
      if (sink(frame) == vio::FrameFlow::Stop) break;
    }
    return given;
  }
  std::vector<std::int64_t> key_frames(const fs::path&) override {
    std::vector<std::int64_t> keys;
    for (std::int64_t k = 0; key_every_ > 0 && k < frames_in_file; k += key_every_) keys.push_back(k);
    return keys;
  }

  EngineResult<ov_engine::image::RgbaImage> decode_still(const fs::path& path) override {
    ++stills;
    auto decoded = ov_engine::image::decode_file(path);
    if (!decoded) return std::unexpected(EngineError(decoded.error()));
    return std::move(*decoded);
  }

  void close_gate() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }
  std::vector<vio::WindowRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The first frames of the windows whose decodes wait until released.
  void hold(std::initializer_list<std::int64_t> firsts) {
    std::lock_guard lock(mutex_);
    held_.insert(firsts.begin(), firsts.end());
  }
  void release(std::int64_t first) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(first);
    }
    gate_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any gate_;
  bool open_ = true;
  std::set<std::int64_t> held_;
  std::int64_t key_every_ = 0;
  std::vector<vio::WindowRequest> requests_;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void settle(const vio::StreamingFrameCache& cache) {
  ASSERT_TRUE(eventually([&] { return cache.loads_in_flight() == 0; })) << "window loads did not end";
}

int index_of(const vio::SharedFrame& frame) { return frame ? frame->rgba.at(0) : -1; }

struct Harness {
  std::shared_ptr<CountingSource> source = std::make_shared<CountingSource>();
  vio::StreamingFrameCache cache;  // capacity 32: windows of 16
  fs::path clip = "/media/clip.mp4";

  explicit Harness(std::uint64_t capacity = 32) : cache(vio::StreamingFrameCache::with_source(320, capacity, source)) {}
  // Misses, waits for the load, and hands back what a second ask gives.
  vio::SharedFrame load(std::int64_t index) {
    cache.get_frame_nonblocking(clip, index);
    settle(cache);
    return cache.get_frame_nonblocking(clip, index);
  }
};

TEST(FrameCacheSizes, CapacityWindowAndLargestSide) {
  struct Case {
    std::uint32_t max_dim;
    std::uint64_t capacity;
    std::uint32_t want_dim;
    std::uint64_t want_capacity;
    std::int64_t want_window;
  };
  for (const Case c : {Case{100, 240, 320, 240, 96}, Case{960, 0, 960, 1, 16}, Case{960, 40, 960, 40, 20},
                       Case{960, 500, 960, 500, 96}, Case{2000, 33, 2000, 33, 16}}) {
    auto cache = vio::StreamingFrameCache::with_capacity(c.max_dim, c.capacity);
    EXPECT_EQ(cache.max_dim(), c.want_dim) << c.capacity;
    EXPECT_EQ(cache.capacity(), c.want_capacity) << c.capacity;
    EXPECT_EQ(cache.window(), c.want_window) << c.capacity;
  }
  vio::StreamingFrameCache desktop(960);
  EXPECT_EQ(desktop.capacity(), 240u);
  EXPECT_EQ(desktop.window(), 96);
}

TEST(FrameCacheSizes, FittingKeepsEvenSidesWithinTheLargestSide) {
  struct Case {
    std::uint32_t w, h, max_dim, want_w, want_h;
  };
  for (const Case c : {Case{4000, 3000, 960, 960, 720}, Case{1, 1, 960, 2, 2}, Case{641, 481, 960, 640, 480},
                       Case{640, 480, 960, 640, 480}, Case{1920, 1080, 960, 960, 540}, Case{0, 0, 320, 2, 2},
                       Case{3000, 4, 320, 320, 2}, Case{1080, 1920, 960, 540, 960}}) {
    auto size = vio::fit_frame_size(c.w, c.h, c.max_dim);
    EXPECT_EQ(size.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(size.height, c.want_h) << c.w << "x" << c.h;
  }
}

TEST(LruFrameStore, EvictsTheLeastRecentlyUsed) {
  auto frame = [](std::uint8_t v) { return vio::make_decoded_frame({v, v, v, v}, 1, 1); };
  vio::LruFrameStore store(3);
  store.insert({"a", 0}, frame(0));
  store.insert({"a", 1}, frame(1));
  store.insert({"a", 2}, frame(2));
  ASSERT_TRUE(store.touch({"a", 0}));  // 0 is now the most recent; 1 the least
  store.insert({"a", 3}, frame(3));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.contains({"a", 1}));
  EXPECT_TRUE(store.contains({"a", 0}));
  EXPECT_TRUE(store.contains({"a", 2}));
  EXPECT_EQ(store.tick(), 5u);  // four inserts and one hit, one tick each
  EXPECT_EQ(store.tick_of({"a", 3}), 5u);
  EXPECT_EQ(store.tick_of({"a", 0}), 4u);
  EXPECT_FALSE(store.touch({"b", 0}));

  vio::LruFrameStore one(0);  // at least 1
  EXPECT_EQ(one.capacity(), 1u);
  one.insert({"a", 0}, frame(10));
  one.insert({"a", 1}, frame(11));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_TRUE(one.contains({"a", 1}));
  one.insert({"a", 1}, frame(12));  // the same key again: one entry, the newer frame
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(one.touch({"a", 1})->rgba[0], 12);
}

TEST(LruFrameStore, FramesStillToBeShownAreEvictedLast) {
  auto frame = [](std::uint8_t v) { return vio::make_decoded_frame({v, v, v, v}, 1, 1); };
  vio::LruFrameStore store(3);
  store.set_kept({vio::KeptFrames{"a", 0, 2, 2}, vio::KeptFrames{"b", 0, 10, 1}});
  store.insert({"a", 0}, frame(0));
  store.insert({"a", 1}, frame(1));
  store.insert({"b", 0}, frame(2));
  EXPECT_EQ(store.rank_of({"a", 1}), 2);
  EXPECT_EQ(store.rank_of({"a", 2}), 0);
  store.insert({"c", 0}, frame(3));  // wanted by nobody: it goes itself
  EXPECT_FALSE(store.contains({"c", 0}));
  store.insert({"b", 1}, frame(4));  // equal ranks: the least recently used goes
  EXPECT_FALSE(store.contains({"b", 0}));
  EXPECT_TRUE(store.contains({"b", 1}));
  store.set_kept({vio::KeptFrames{"b", 0, 10, 2}});  // the playhead moved on to b
  store.insert({"b", 2}, frame(5));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.contains({"a", 0}));
  EXPECT_TRUE(store.contains({"a", 1}));
  EXPECT_TRUE(store.contains({"b", 2}));
}

TEST(FrameCachePaths, ComparedComponentByComponent) {
  EXPECT_EQ(vio::frame_path_key("/media//a/./clip.mp4"), "/media/a/clip.mp4");
  EXPECT_EQ(vio::frame_path_key("/media/a/clip.mp4/"), "/media/a/clip.mp4");
  EXPECT_EQ(vio::frame_path_key("media/clip.mp4"), "media/clip.mp4");
  EXPECT_NE(vio::frame_path_key("media/clip.mp4"), vio::frame_path_key("/media/clip.mp4"));
  EXPECT_NE(vio::frame_path_key("/media/../clip.mp4"), vio::frame_path_key("/clip.mp4"));

  Harness h;
  ASSERT_TRUE(h.load(0));
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking("/media//./clip.mp4", 5)), 5);
  EXPECT_EQ(h.source->decodes, 1);
}

TEST(FrameCache, MissThenHit) {
  Harness h;
  EXPECT_FALSE(h.cache.get_frame_nonblocking(h.clip, 3));
  settle(h.cache);
  auto frame = h.cache.get_frame_nonblocking(h.clip, 3);
  ASSERT_TRUE(frame);
  EXPECT_EQ(index_of(frame), 3);
  EXPECT_EQ(frame->width, 64u);
  EXPECT_EQ(frame->height, 36u);
  EXPECT_EQ(frame->rgba.size(), 64u * 36u * 4u);
  settle(h.cache);
  EXPECT_EQ(h.source->probes, 1);
  // The load starts on the frame asked for and runs to the end of its window; once that frame
  // is there, the frames before it load behind it (paused, a step back finds them).
  auto requests = h.source->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].first, 3);
  EXPECT_TRUE(requests[0].seek);
  EXPECT_EQ(requests[0].count, 13u);
  EXPECT_EQ(requests[1].first, 0);
  EXPECT_EQ(requests[1].count, 3u);

  // Every frame from there came in with those loads (asking past its middle would load the
  // next one ahead).
  for (int i = 0; i < 8; ++i) EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, i)), i);
  settle(h.cache);
  EXPECT_EQ(h.source->decodes, 2);

  // Another window seeks to the frame asked for; the probe is kept per file.
  h.cache.get_frame_nonblocking(h.clip, 40);
  settle(h.cache);
  requests = h.source->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].first, 40);
  EXPECT_EQ(requests[2].count, 8u);
  EXPECT_TRUE(requests[2].seek);
  EXPECT_DOUBLE_EQ(requests[2].start_secs, 40.0 / 24.0);
  EXPECT_EQ(h.source->probes, 1);

  // A step back loads only up to the frames already there.
  h.cache.get_frame_nonblocking(h.clip, 38);
  settle(h.cache);
  requests = h.source->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].first, 38);
  EXPECT_EQ(requests[3].count, 2u);
}

TEST(FrameCache, SerialNumbersTellFramesApart) {
  Harness h;
  auto a = h.load(2);
  auto again = h.cache.get_frame_nonblocking(h.clip, 2);
  auto b = h.cache.get_frame_nonblocking(h.clip, 3);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->serial, 0u);
  EXPECT_EQ(a->serial, again->serial);
  EXPECT_NE(a->serial, b->serial);
  auto c = vio::make_decoded_frame({1, 2, 3, 4}, 1, 1);
  auto d = vio::make_decoded_frame({1, 2, 3, 4}, 1, 1);
  EXPECT_NE(c->serial, d->serial);
}

TEST(FrameCache, FallbackIsTheNearestEarlierFrameOrFrameZero) {
  Harness h;
  h.source->frames_in_file = 5;  // the stream ends long before its probed 240 frames
  ASSERT_EQ(index_of(h.load(0)), 0);

  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 7)), 4);    // 3 back
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 16)), 4);   // 12 back
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 20)), 0);   // below 24: frame 0
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 23)), 0);
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 24)), -1);  // nothing
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, -3)), 0);   // looked up as frame 0
  settle(h.cache);
  // The file's end is known now: the missing frames start no load again.
  EXPECT_EQ(h.source->decodes, 1);
}

TEST(FrameCache, FallbackLooksTwelveFramesBack) {
  Harness h(64);  // windows of 32
  h.source->frames_in_file = 118;
  ASSERT_TRUE(h.load(100));  // window 96: frames 96..117
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 129)), 117);
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 130)), -1);  // 13 back, and above 23
}

TEST(FrameCache, PrefetchesTheNextWindowPastTheMiddle) {
  Harness h;
  ASSERT_TRUE(h.load(0));
  ASSERT_TRUE(h.cache.get_frame_nonblocking(h.clip, 7));  // 7 is below 16 / 2
  settle(h.cache);
  EXPECT_EQ(h.source->decodes, 1);

  ASSERT_TRUE(h.cache.get_frame_nonblocking(h.clip, 8));
  settle(h.cache);
  ASSERT_EQ(h.source->decodes, 2);
  EXPECT_EQ(h.source->requests()[1].first, 16);

  ASSERT_TRUE(h.cache.get_frame_nonblocking(h.clip, 9));  // the next window is stored now
  settle(h.cache);
  EXPECT_EQ(h.source->decodes, 2);
}

TEST(FrameCache, ALoadAskedUnderAStartDelayWaitsItOutUnlessAskedAgainWithoutOne) {
  Harness h;
  h.cache.set_start_delay(300ms);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.cache.get_frame_nonblocking(h.clip, 0));
  h.cache.set_start_delay(0ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h.source->requests().empty()) << "the load began within its start delay";
  settle(h.cache);
  ASSERT_EQ(h.source->requests().size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 0)), 0);

  // Asked again with no delay standing (a step, a jump): it starts at once.
  Harness again;
  again.cache.set_start_delay(10s);
  EXPECT_FALSE(again.cache.get_frame_nonblocking(again.clip, 40));
  again.cache.set_start_delay(0ms);
  EXPECT_FALSE(again.cache.get_frame_nonblocking(again.clip, 40));
  ASSERT_TRUE(eventually([&] { return !again.source->requests().empty(); }, 2s))
      << "a load asked for now still waited out an earlier ask's delay";
  settle(again.cache);
  EXPECT_EQ(again.source->requests().size(), 1u) << "the frame was loaded twice";
}

// Paused, the frames before the picture are loaded behind it, so a step or a shuttle back finds
// them: only once the picture itself is there, never below the shot's first frame, and not
// while a plan (playing) decides what loads.
TEST(FrameCache, PausedThePicturesBeforeItLoadBehindIt) {
  // The loads that start before the frame asked for (the paused picture's own starts on it).
  auto behind = [](Harness& h, std::int64_t paused, std::int64_t floor) {
    h.cache.get_frame_nonblocking(h.clip, paused, floor);
    settle(h.cache);
    EXPECT_TRUE(h.cache.get_frame_nonblocking(h.clip, paused, floor));
    settle(h.cache);
    auto requests = h.source->requests();
    EXPECT_EQ(requests.at(0).first, paused) << "the paused picture is loaded first";
    std::vector<vio::WindowRequest> out;
    for (const auto& r : requests)
      if (r.first < paused) out.push_back(r);
    return out;
  };
  {
    Harness h(128);  // windows of 64
    auto back = behind(h, 100, 0);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].first, 76);  // a second back at 24 a second
    EXPECT_EQ(back[0].count, 24u);
    for (std::int64_t f = 76; f < 100; ++f) EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, f)), f);
  }
  {
    Harness h(128);
    auto back = behind(h, 100, 90);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].first, 90);  // the shot starts there
    EXPECT_EQ(back[0].count, 10u);
    Harness first(128);
    EXPECT_TRUE(behind(first, 90, 90).empty()) << "nothing lies before the shot's first frame";
  }
  {
    Harness h(128);
    const vio::PlannedRun run{.path = h.clip, .first = 100, .count = 20, .shot_end = 240};
    h.cache.look_ahead(std::span(&run, 1));
    EXPECT_TRUE(behind(h, 100, 0).empty()) << "playing forwards loads nothing behind";
  }
}

TEST(FrameCache, EvictsLeastRecentlyUsedFramesBeyondCapacity) {
  Harness h;  // 32 frames, windows of 16
  ASSERT_TRUE(h.load(0));
  h.cache.ensure_window_streaming(h.clip, 16);
  settle(h.cache);  // full: frames 0..31
  ASSERT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 15)), 15);  // now the most recent two
  ASSERT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 0)), 0);
  // The playhead moves past the clip's end (nothing is decoded there), so that no frame of
  // the store is still to be shown and least recently used alone decides.
  EXPECT_FALSE(h.cache.get_frame_nonblocking(h.clip, 1000));
  settle(h.cache);
  h.cache.ensure_window_streaming(h.clip, 32);
  settle(h.cache);  // 16 more push out the 16 least recently used: 1..14, 16 and 17
  EXPECT_EQ(h.source->decodes, 3);

  h.source->close_gate();  // misses below start loads that must not change the store
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 0)), 0);
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 18)), 18);
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 33)), 33);
  // The nearest frame stands in, the later one too.
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 17)), 18);  // 17 and 16 gone
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 14)), 15);  // 2..14 gone
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 5)), 0);    // 5 back, before 15 that is 10 on
}

TEST(FrameCache, TwoCallersOfOneLoadingWindowStartOneLoad) {
  Harness h;
  h.source->close_gate();
  std::vector<std::jthread> callers;
  for (int i = 0; i < 2; ++i) {
    // Both step through frames 1..5 of one window: the load that starts on 1 brings them all.
    callers.emplace_back([&h] {
      for (int k = 0; k < 20; ++k) h.cache.get_frame_nonblocking(h.clip, 1 + k % 5);
    });
  }
  callers.clear();  // joined
  EXPECT_EQ(h.cache.loads_in_flight(), 1u);
  h.source->open_gate();
  settle(h.cache);
  EXPECT_EQ(h.source->decodes, 1);
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 2)), 2);
}

TEST(FrameCache, FailingFileIsNotRetriedUntilItChanges) {
  ov_testing::TempDir dir;
  const fs::path broken = dir.path() / "broken.mp4";
  std::ofstream(broken) << "not a video";
  Harness h;
  h.source->fail_probe = true;
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(h.cache.get_frame_nonblocking(broken, i * 40));
    settle(h.cache);
  }
  EXPECT_EQ(h.source->probes, 1);
  EXPECT_EQ(h.source->decodes, 0);

  // Changed on disk (say, the download finished): tried again.
  fs::last_write_time(broken, fs::last_write_time(broken) + 10s);
  h.source->fail_probe = false;
  h.cache.get_frame_nonblocking(broken, 0);
  settle(h.cache);
  EXPECT_EQ(h.source->probes, 2);
  EXPECT_TRUE(h.cache.get_frame_nonblocking(broken, 0));
}

TEST(FrameCache, DecoderThatGivesNothingMarksTheFileFailed) {
  Harness h;
  h.source->frames_in_file = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(h.cache.get_frame_nonblocking(h.clip, 0));
    settle(h.cache);
  }
  EXPECT_EQ(h.source->decodes, 1);
}

TEST(FrameCache, WindowPastTheProbedEndStartsNoDecoder) {
  Harness h;
  h.source->probe_result.frame_count = 20;
  EXPECT_FALSE(h.cache.get_frame_nonblocking(h.clip, 33));
  settle(h.cache);
  EXPECT_EQ(h.source->probes, 1);
  EXPECT_EQ(h.source->decodes, 0);
}

TEST(FrameCache, DroppingTheCacheStopsALoadInFlight) {
  auto source = std::make_shared<CountingSource>();
  source->close_gate();
  {
    auto cache = vio::StreamingFrameCache::with_source(320, 32, source);
    cache.get_frame_nonblocking("/media/clip.mp4", 0);
    ASSERT_TRUE(eventually([&] { return source->decodes == 1; }));
  }  // returns only once the loader has ended
  EXPECT_TRUE(source->saw_stop);
  EXPECT_EQ(source.use_count(), 1);  // no loader holds the source any more
}

// A scrub: one ask a draw, each in a window of its own further along a long clip.
std::vector<std::int64_t> scrub(vio::StreamingFrameCache& cache, const fs::path& clip, int windows) {
  std::vector<std::int64_t> asked;
  for (int k = 0; k < windows; ++k) {
    asked.push_back(k * cache.window() + 3);
    cache.get_frame_nonblocking(clip, asked.back());
    std::this_thread::sleep_for(1ms);
  }
  return asked;
}

TEST(FrameCacheScrub, AtMostTwoLoadsRunAndTheLeftWindowsAreStopped) {
  Harness h;  // windows of 16
  h.source->probe_result.frame_count = 100000;
  h.source->frames_in_file = 100000;
  h.source->close_gate();  // every decode runs until it is stopped
  const auto asked = scrub(h.cache, h.clip, 40);
  // Only the window the playhead rests in is still wanted.
  ASSERT_TRUE(eventually([&] { return h.cache.loads_in_flight() == 1 && h.source->running == 1; }))
      << h.cache.loads_in_flight() << " loads, " << h.source->running << " decoding";
  EXPECT_LE(h.source->peak_running, static_cast<int>(vio::StreamingFrameCache::kMaxLoadsRunning));
  EXPECT_EQ(h.source->stopped, h.source->decodes - 1) << "every decode but the resting window's was stopped";
  // The resting window's decode is under way. It need not be the last one asked of the source:
  // a left window's worker can reach the source just after it, and is stopped there at once.
  const auto requests = h.source->requests();
  EXPECT_EQ(std::ranges::count(requests, asked.back(), &vio::WindowRequest::first), 1);

  h.source->open_gate();
  settle(h.cache);
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, asked.back())), asked.back() % 256);
  EXPECT_LE(h.source->peak_running, static_cast<int>(vio::StreamingFrameCache::kMaxLoadsRunning));
}

TEST(FrameCacheScrub, TheNewestAskedWindowIsServedFirst) {
  Harness h;  // windows of 16
  h.source->hold({0, 16, 32, 48, 64});
  for (std::int64_t w : {0, 16}) h.cache.ensure_window_streaming(h.clip, w);
  ASSERT_TRUE(eventually([&] { return h.source->running == 2; }));
  for (std::int64_t w : {32, 48, 64}) h.cache.ensure_window_streaming(h.clip, w);
  h.cache.ensure_window_streaming(h.clip, 48);  // asked again: the newest ask now
  EXPECT_EQ(h.cache.loads_in_flight(), 5u);
  EXPECT_EQ(h.source->decodes, 2) << "the others wait";

  auto started = [&] {
    std::vector<std::int64_t> firsts;
    for (const auto& r : h.source->requests()) firsts.push_back(r.first);
    return firsts;
  };
  h.source->release(0);
  ASSERT_TRUE(eventually([&] { return h.source->decodes == 3; }));
  EXPECT_EQ(started().back(), 48);
  h.source->release(16);
  ASSERT_TRUE(eventually([&] { return h.source->decodes == 4; }));
  EXPECT_EQ(started().back(), 64);
  h.source->release(48);
  ASSERT_TRUE(eventually([&] { return h.source->decodes == 5; }));
  const auto firsts = started();
  EXPECT_THAT(std::vector<std::int64_t>(firsts.begin() + 2, firsts.end()), ::testing::ElementsAre(48, 64, 32));
  h.source->release(64);
  h.source->release(32);
  settle(h.cache);
  EXPECT_EQ(h.source->stopped, 0);
  EXPECT_EQ(h.source->peak_running, 2);
}

TEST(FrameCacheScrub, PlaybackKeepsTheNextWindowLoadingAhead) {
  Harness h;  // windows of 16
  h.source->hold({16});
  ASSERT_TRUE(h.load(0));
  ASSERT_TRUE(h.cache.get_frame_nonblocking(h.clip, 9));  // past the middle: 16 is loaded ahead
  ASSERT_TRUE(eventually([&] { return h.source->running == 1; }));
  for (int f = 10; f < 16; ++f) ASSERT_TRUE(h.cache.get_frame_nonblocking(h.clip, f));
  h.cache.get_frame_nonblocking(h.clip, 17);  // into the window loading
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.source->stopped, 0) << "the playhead did not leave it";
  h.source->release(16);
  settle(h.cache);
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 17)), 17);
  EXPECT_EQ(h.source->decodes, 2);
}

TEST(FrameCacheScrub, DroppingTheCacheMidScrubStopsAndJoinsEverything) {
  auto source = std::make_shared<CountingSource>();
  source->probe_result.frame_count = 100000;
  source->close_gate();
  {
    auto cache = vio::StreamingFrameCache::with_source(320, 32, source);
    for (int k = 0; k < 20; ++k) {
      cache.get_frame_nonblocking("/media/a.mp4", k * 16);
      cache.ensure_window_streaming("/media/b.mp4", k * 16);  // a second file: nothing of it is left
    }
    ASSERT_TRUE(eventually([&] { return source->running == 2; }));
  }  // returns only once every loader has ended
  EXPECT_EQ(source->running, 0);
  EXPECT_GE(source->stopped, 2);
  EXPECT_LE(source->peak_running, 2);
  EXPECT_EQ(source.use_count(), 1);  // no loader holds the source any more
}

TEST(FrameCache, FallbackNeverGivesAFrameBeforeTheFloor) {
  Harness h;
  h.source->frames_in_file = 5;  // frames 0..4 only
  ASSERT_EQ(index_of(h.load(0)), 0);
  struct Case {
    std::int64_t index, floor;
    int want;
  };
  for (const Case c : {Case{7, 0, 4}, Case{7, 3, 4}, Case{7, 5, -1}, Case{7, 7, -1}, Case{20, 0, 0}, Case{20, 1, -1},
                       Case{3, 2, 3}}) {
    EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, c.index, c.floor)), c.want)
        << c.index << " from " << c.floor;
  }
}

TEST(FrameCachePlayback, FramesLoadedAheadStayUntilThePlayheadPassesThem) {
  // Steady playback, each load landing before the next frame is drawn: every frame must be
  // there when its turn comes. Least recently used alone evicted frames loaded ahead but not
  // yet shown before frames just shown: in a store of two windows at once, and in the
  // desktop's store on a second Play from the start after a first one stopped at frame 100.
  struct Case {
    std::uint64_t capacity;
    std::int64_t first_play;  // frames of a first Play before the Jump to start
  };
  for (const Case c : {Case{32, 0}, Case{240, 100}}) {
    Harness h(c.capacity);
    h.source->probe_result.frame_count = 100000;
    h.source->frames_in_file = 100000;
    ASSERT_EQ(index_of(h.load(0)), 0);
    for (std::int64_t f = 1; f < c.first_play; ++f) {
      h.cache.get_frame_nonblocking(h.clip, f);
      settle(h.cache);
    }
    std::vector<std::int64_t> missing;
    for (std::int64_t f = 0; f < 6 * h.cache.window(); ++f) {
      if (index_of(h.cache.get_frame_nonblocking(h.clip, f)) != f % 256) missing.push_back(f);
      settle(h.cache);
    }
    EXPECT_THAT(missing, ::testing::IsEmpty()) << "capacity " << c.capacity << ", first Play " << c.first_play;
  }
}

// One stretch of a plan of what the playhead shows next.
vio::PlannedRun run(const fs::path& path, std::int64_t first, std::int64_t count, std::int64_t shot_end,
                    bool shot_ahead, std::int64_t due) {
  return vio::PlannedRun{path, first, count, shot_end, shot_ahead, due, {}};
}

TEST(FrameCacheLookAhead, ShotsAheadLoadShortFirstWindowsWithinTheDecoderBound) {
  Harness h;  // windows of 16
  h.source->close_gate();
  const fs::path b = "/media/b.mp4", c = "/media/c.mp4", d = "/media/d.mp4";
  h.cache.get_frame_nonblocking(h.clip, 4);  // the playhead's own window
  const std::vector<vio::PlannedRun> plan = {run(h.clip, 4, 6, 10, false, 4), run(b, 30, 12, 78, true, 10),
                                             run(c, 0, 8, 48, true, 22), run(d, 5, 2, 53, true, 30)};
  h.cache.look_ahead(plan);
  // The playhead's load and the two soonest shots run; the third shot waits.
  ASSERT_TRUE(eventually([&] { return h.source->running == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.source->running, 3);
  EXPECT_EQ(h.cache.loads_in_flight(), 4u);
  auto requests = h.source->requests();
  ASSERT_EQ(requests.size(), 3u);
  std::map<fs::path, vio::WindowRequest> by_file;
  for (const auto& r : requests) by_file[r.path] = r;
  EXPECT_EQ(by_file.at(h.clip).first, 4);  // from the frame asked for to its window's end
  EXPECT_EQ(by_file.at(h.clip).count, 12u);
  // A shot ahead starts at its own first frame with half a window.
  EXPECT_EQ(by_file.at(b).first, 30);
  EXPECT_EQ(by_file.at(b).count, 8u);
  EXPECT_TRUE(by_file.at(b).seek);
  EXPECT_EQ(by_file.at(c).first, 0);
  EXPECT_FALSE(by_file.at(c).seek);

  // Asked again every drawn frame, the plan starts nothing more.
  for (int i = 0; i < 5; ++i) h.cache.look_ahead(plan);
  EXPECT_EQ(h.cache.loads_in_flight(), 4u);
  h.source->open_gate();
  settle(h.cache);
  EXPECT_EQ(h.source->peak_running, 3);
  EXPECT_EQ(h.source->decodes, 4);
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(d, 5, 5)), 5);
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(b, 37, 30)), 37);
}

TEST(FrameCacheLookAhead, ALaterShotWaitsForTheFirstFrameOfAJumpsLoad) {
  // A jump while playing: the playhead's load seeks to its frame, its first frame not yet there.
  // The plan's shot due within a second starts beside it; the one due in two seconds waits until
  // that first frame is stored, and then starts at once.
  Harness h;  // windows of 16
  h.source->hold({100});
  h.cache.get_frame_nonblocking(h.clip, 100);
  ASSERT_TRUE(eventually([&] { return h.source->running == 1; }));
  const fs::path soon = "/media/soon.mp4", later = "/media/later.mp4";
  auto asked = [&](const fs::path& path) {
    return std::ranges::any_of(h.source->requests(), [&](const vio::WindowRequest& r) { return r.path == path; });
  };
  h.cache.look_ahead(std::vector{run(h.clip, 100, 16, 240, false, 0), run(soon, 0, 8, 48, true, 12),
                                 run(later, 0, 8, 48, true, 48)});
  EXPECT_TRUE(eventually([&] { return asked(soon); })) << "a shot due soon waited for the jump";
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(asked(later)) << "a shot due in two seconds started beside the jump's seek";
  h.source->release(100);
  EXPECT_TRUE(eventually([&] { return asked(later); }, 500ms)) << "the later shot did not start once the jump's frame came";
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 100)), 100);
  h.cache.look_ahead({});
  settle(h.cache);
}

TEST(FrameCacheLookAhead, ANewPlanStopsTheLoadsTheOldOneWantedAndAnEmptyOneEndsTheLookAhead) {
  Harness h;
  h.source->close_gate();
  const fs::path b = "/media/b.mp4", c = "/media/c.mp4", e = "/media/e.mp4";
  h.cache.look_ahead(std::vector{run(b, 0, 4, 48, true, 20), run(c, 0, 4, 48, true, 40)});
  ASSERT_TRUE(eventually([&] { return h.source->running == 2; }));
  // The playhead jumps: the plan starts over from there.
  h.cache.look_ahead(std::vector{run(e, 100, 4, 148, true, 300)});
  ASSERT_TRUE(eventually([&] { return h.source->stopped == 2; })) << "the old plan's loads ran on";
  ASSERT_TRUE(eventually([&] { return h.source->running == 1; }));
  EXPECT_EQ(h.source->requests().back().path, e);
  EXPECT_EQ(h.source->requests().back().first, 100);

  // Paused: no look-ahead; its load stops, and the scrub bound holds again.
  h.cache.look_ahead({});
  ASSERT_TRUE(eventually([&] { return h.source->stopped == 3 && h.cache.loads_in_flight() == 0; }));
  h.source->probe_result.frame_count = 100000;
  h.source->frames_in_file = 100000;
  scrub(h.cache, h.clip, 20);
  ASSERT_TRUE(eventually([&] { return h.cache.loads_in_flight() == 1 && h.source->running == 1; }));
  EXPECT_LE(h.source->peak_running, 2);
  h.source->open_gate();
  settle(h.cache);
}

TEST(FrameCacheLookAhead, FramesOfThePlanAreKeptBeforeOthers) {
  Harness h;  // 32 frames, windows of 16
  const fs::path b = "/media/b.mp4";
  ASSERT_TRUE(h.load(0));
  h.cache.look_ahead(std::vector{run(b, 0, 8, 100, true, 10)});
  settle(h.cache);  // b 0..7
  // Loads elsewhere fill the store past its capacity.
  for (std::int64_t w : {64, 80, 96}) {
    h.cache.ensure_window_streaming("/media/other.mp4", w);
    settle(h.cache);
  }
  // (The shot's frames first: past the middle of its window the clip's playhead loads ahead.)
  for (std::int64_t f = 0; f < 8; ++f) EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(b, f)), f) << f;
  for (std::int64_t f = 0; f < 16; ++f) EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, f)), f) << f;
}

TEST(FrameCacheProbes, FilesAreProbedAheadOnceOffTheCallersThread) {
  Harness h;
  const std::vector<fs::path> files = {"/media/a.mp4", "/media/b.mp4", "/media//a.mp4", "/media/still.png"};
  h.cache.probe_ahead(files);
  ASSERT_TRUE(eventually([&] { return h.source->probes == 2; }));
  h.cache.probe_ahead(files);  // known now: nothing more
  h.cache.get_frame_nonblocking("/media/b.mp4", 0);
  settle(h.cache);
  EXPECT_TRUE(h.cache.get_frame_nonblocking("/media/b.mp4", 0));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.source->probes, 2);
  EXPECT_EQ(h.source->decodes, 1);
}

TEST(FrameCacheStills, FittedOnceAndKept) {
  ov_testing::TempDir dir;
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  auto source = std::make_shared<CountingSource>();
  auto cache = vio::StreamingFrameCache::with_source(320, 32, source);
  int expected_decodes = 0;
  for (const Case c : {Case{1000, 750, 320, 240}, Case{1, 1, 2, 2}, Case{321, 241, 320, 240}, Case{320, 240, 320, 240}}) {
    const fs::path still = dir.path() / fmt::format("still_{}x{}.png", c.w, c.h);
    auto pixels = ov_engine::image::RgbaImage::filled(c.w, c.h, 200, 10, 10, 255);
    ASSERT_TRUE(ov_engine::image::save_rgba8(still, c.w, c.h, pixels.pixels).has_value());
    auto frame = cache.get_frame_nonblocking(still, 7);
    ++expected_decodes;
    ASSERT_TRUE(frame) << still;
    EXPECT_EQ(frame->width, c.want_w) << still;
    EXPECT_EQ(frame->height, c.want_h) << still;
    EXPECT_EQ(frame->rgba.size(), std::size_t{c.want_w} * c.want_h * 4);
    EXPECT_THAT(pixel_at(frame->rgba, frame->width, frame->width / 2, frame->height / 2), IsNear(200, 10, 10, 255));
    auto again = cache.get_frame_nonblocking(still, 0);
    EXPECT_EQ(again, frame) << "kept, not decoded again";
    EXPECT_EQ(source->stills, expected_decodes);
  }
  EXPECT_EQ(source->decodes, 0);
}

TEST(FrameCacheStills, UnreadableStillIsNotDecodedAgainUntilItChanges) {
  ov_testing::TempDir dir;
  const fs::path bad = dir.path() / "bad.png";
  std::ofstream(bad) << "not a picture";
  auto source = std::make_shared<CountingSource>();
  auto cache = vio::StreamingFrameCache::with_source(320, 32, source);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(cache.get_frame_nonblocking(bad, 0));
  EXPECT_EQ(source->stills, 1);

  auto red = ov_engine::image::RgbaImage::filled(8, 6, 255, 0, 0, 255);
  ASSERT_TRUE(ov_engine::image::save_rgba8(bad, 8, 6, red.pixels).has_value());
  fs::last_write_time(bad, fs::last_write_time(bad) + 10s);
  auto frame = cache.get_frame_nonblocking(bad, 0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 8u);
  EXPECT_EQ(source->stills, 2);
}

TEST(FrameCacheStills, OnlyTheMostRecentlyUsedAreKept) {
  ov_testing::TempDir dir;
  auto source = std::make_shared<CountingSource>();
  auto cache = vio::StreamingFrameCache::with_source(320, 32, source);
  std::vector<fs::path> stills;
  auto pixels = ov_engine::image::RgbaImage::filled(4, 4, 1, 2, 3, 255);
  const std::size_t count = vio::StreamingFrameCache::kStillsKept + 1;
  for (std::size_t i = 0; i < count; ++i) {
    stills.push_back(dir.path() / fmt::format("s{}.png", i));
    ASSERT_TRUE(ov_engine::image::save_rgba8(stills.back(), 4, 4, pixels.pixels).has_value());
  }
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(cache.get_frame_nonblocking(stills[i], 0));
    if (i == 0) {
      ASSERT_TRUE(cache.get_frame_nonblocking(stills[0], 0));  // used twice: still the oldest
    }
  }
  EXPECT_EQ(source->stills, static_cast<int>(count));
  ASSERT_TRUE(cache.get_frame_nonblocking(stills[count - 1], 0));  // kept
  EXPECT_EQ(source->stills, static_cast<int>(count));
  ASSERT_TRUE(cache.get_frame_nonblocking(stills[0], 0));  // the least recently used went
  EXPECT_EQ(source->stills, static_cast<int>(count) + 1);
}

// Whether this process has a child, running or not yet reaped (none is reaped here).
bool has_children() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(FrameCacheFfmpeg, RealWindowOfAGeneratedClip) {
  const fs::path clip = fixtures().clip();  // 320x240, 24 fps, 2 s
  auto cache = vio::StreamingFrameCache::with_capacity(960, 240);
  EXPECT_FALSE(cache.get_frame_nonblocking(clip, 5));
  settle(cache);
  auto frame = cache.get_frame_nonblocking(clip, 5);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 320u);
  EXPECT_EQ(frame->height, 240u);
  EXPECT_EQ(frame->rgba.size(), 320u * 240u * 4u);

  // The same picture as the run decoder gives for that frame.
  auto run = vio::decode_video_frames_fit_rgba8(clip, 320, 240, 24, 6);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->size(), 6u);
  for (auto [x, y] : {std::pair{10u, 10u}, std::pair{160u, 120u}, std::pair{300u, 200u}}) {
    auto want = pixel_at(run->back(), 320, x, y);
    EXPECT_THAT(pixel_at(frame->rgba, 320, x, y), IsNear(want.r, want.g, want.b, want.a)) << x << "," << y;
  }
  // The one window holds the whole clip.
  for (int i = 0; i < 48; ++i) EXPECT_TRUE(cache.get_frame_nonblocking(clip, i)) << i;
  EXPECT_FALSE(has_children());
}

TEST(FrameCacheFfmpeg, MissingFileIsProbedOnce) {
  auto cache = vio::StreamingFrameCache::with_capacity(960, 240);
  const fs::path missing = fixtures().dir() / "gone.mp4";
  EXPECT_FALSE(cache.get_frame_nonblocking(missing, 0));
  settle(cache);
  EXPECT_FALSE(cache.get_frame_nonblocking(missing, 0));
  EXPECT_EQ(cache.loads_in_flight(), 0u);  // remembered: nothing started
}

// Window 0 decoded by the ffmpeg program (the engine's run decoder), whose hand-over of the
// window's frames waits until the load is stopped: ffmpeg runs on meanwhile, blocked on its full
// pipe. Files are probed by ffprobe, the other windows decoded in the program.
class StallingFfmpeg : public vio::FrameSource {
 public:
  std::shared_ptr<vio::FrameSource> real = vio::libav_frame_source();
  std::atomic<bool> stalling{false};
  std::atomic<std::int64_t> window0_given{-1};

  EngineResult<vio::MediaProbe> probe(const fs::path& path, std::stop_token stop) override {
    auto probed = vio::probe_media(path, std::move(stop), vio::kProbeTimeLimit);
    if (probed && probed->rate) fps_ = probed->rate->rounded();
    return probed;
  }
  EngineResult<std::uint64_t> decode_window(const vio::WindowRequest& request, const vio::FrameSink& sink,
                                            std::stop_token stop) override {
    if (request.first != 0) return real->decode_window(request, sink, stop);
    auto given = vio::stream_video_frames_fit_rgba8(
        request.path, request.width, request.height, ov_core::model::FrameRate(fps_.load(), 1), request.count,
        [&](vio::Rgba8Frame& frame) {
          stalling = true;
          while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
          return sink(frame);
        },
        stop);
    window0_given = given ? static_cast<std::int64_t>(*given) : -2;
    return given;
  }
  EngineResult<ov_engine::image::RgbaImage> decode_still(const fs::path& path) override {
    return real->decode_still(path);
  }

 private:
  std::atomic<std::uint32_t> fps_{24};
};

TEST(FrameCacheFfmpeg, LeavingAWindowKillsAndReapsItsDecoder) {
  const fs::path clip = fixtures().clip();  // 48 frames
  auto source = std::make_shared<StallingFfmpeg>();
  auto cache = vio::StreamingFrameCache::with_source(960, 32, source);  // windows of 16
  cache.get_frame_nonblocking(clip, 0);
  ASSERT_TRUE(eventually([&] { return source->stalling.load(); }));
  EXPECT_TRUE(has_children());  // the decoder of window 0 runs

  cache.get_frame_nonblocking(clip, 40);  // the playhead leaves for window 32
  ASSERT_TRUE(eventually([&] { return source->window0_given >= 0; }, 5s)) << "window 0's load was not stopped";
  EXPECT_LT(source->window0_given, 16);
  settle(cache);
  EXPECT_FALSE(has_children()) << "a decoder was left running or unreaped";
  EXPECT_TRUE(cache.get_frame_nonblocking(clip, 40));
}

TEST(FrameCacheFfmpeg, DroppingTheCacheKillsAndReapsFfmpeg) {
  const fs::path clip = fixtures().clip();
  {
    auto cache = vio::StreamingFrameCache::with_capacity(960, 240);
    cache.get_frame_nonblocking(clip, 0);
    cache.get_frame_nonblocking(clip, 100);  // past the end: probed, nothing decoded
    // Wait for ffmpeg to be running, so the drop has a child to stop.
    eventually([] { return has_children(); }, 5s);
  }
  EXPECT_FALSE(has_children());
}


// ---- Files whose probe never answers ----

// Named pipes called clip.mp4 that nobody writes: ffprobe opening one waits for ever, as on a
// hung network mount.
struct SilentPipes {
  ov_testing::TempDir dir;
  std::vector<fs::path> paths;

  explicit SilentPipes(int n) {
    for (int i = 0; i < n; ++i) {
      fs::path p = dir.path() / fmt::format("take{}", i) / "clip.mp4";
      fs::create_directories(p.parent_path());
      EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
      paths.push_back(p);
    }
  }
  // Opens every pipe for writing and closes it again for a while, so that a probe still waiting
  // on one reads its end: a failing test then still ends.
  void let_go(std::chrono::milliseconds how_long = 3s) const {
    const auto until = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& p : paths) {
        int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      std::this_thread::sleep_for(20ms);
    }
  }
};

// Files probed by ffprobe, its probes of each file counted; windows and stills from the real
// source. The silent files get `probe_limit`, the others the usual limit (a loaded machine may
// take a while to probe a real clip).
class CountedFfmpeg : public vio::FrameSource {
 public:
  CountedFfmpeg(std::chrono::milliseconds probe_limit, std::vector<fs::path> silent)
      : probe_limit_(probe_limit), silent_(std::move(silent)) {}
  std::shared_ptr<vio::FrameSource> real = vio::libav_frame_source();

  // Probes of these files.
  int probes_of(const std::vector<fs::path>& paths) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& p : paths) n += probes_.count(p) ? probes_.at(p) : 0;
    return n;
  }

  EngineResult<vio::MediaProbe> probe(const fs::path& path, std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      ++probes_[path];
    }
    const bool is_silent = std::find(silent_.begin(), silent_.end(), path) != silent_.end();
    return vio::probe_media(path, std::move(stop), is_silent ? probe_limit_ : vio::kProbeTimeLimit);
  }
  EngineResult<std::uint64_t> decode_window(const vio::WindowRequest& request, const vio::FrameSink& sink,
                                            std::stop_token stop) override {
    return real->decode_window(request, sink, std::move(stop));
  }
  EngineResult<ov_engine::image::RgbaImage> decode_still(const fs::path& path) override {
    return real->decode_still(path);
  }

 private:
  std::chrono::milliseconds probe_limit_;
  std::vector<fs::path> silent_;
  std::mutex mutex_;
  std::map<fs::path, int> probes_;
};

TEST(FrameCacheSilentFiles, ProbesThatNeverAnswerGiveUpAndOtherFilesLoad) {
  const fs::path clip = fixtures().clip();
  const SilentPipes pipes(2);
  auto source = std::make_shared<CountedFfmpeg>(1s, pipes.paths);
  auto cache = vio::StreamingFrameCache::with_source(960, 240, source);
  for (const auto& p : pipes.paths) EXPECT_FALSE(cache.get_frame_nonblocking(p, 0));
  ASSERT_TRUE(eventually([&] { return source->probes_of(pipes.paths) == 2; }));  // both loaders wait on a pipe
  EXPECT_FALSE(cache.get_frame_nonblocking(clip, 0));

  const bool loaded = eventually([&] { return cache.get_frame_nonblocking(clip, 0) != nullptr; }, 30s);
  if (!loaded) pipes.let_go();
  ASSERT_TRUE(loaded) << "the silent files kept both loaders";
  settle(cache);

  // Remembered as failing: asked again, neither is probed again.
  for (int i = 0; i < 3; ++i)
    for (const auto& p : pipes.paths) EXPECT_FALSE(cache.get_frame_nonblocking(p, i * 300));
  EXPECT_EQ(cache.loads_in_flight(), 0u);
  EXPECT_EQ(source->probes_of(pipes.paths), 2);

  // One that changed is probed again (and gives up again).
  fs::last_write_time(pipes.paths[0], fs::last_write_time(pipes.paths[0]) + 10s);
  EXPECT_FALSE(cache.get_frame_nonblocking(pipes.paths[0], 0));
  EXPECT_FALSE(cache.get_frame_nonblocking(pipes.paths[1], 0));
  settle(cache);
  EXPECT_EQ(source->probes_of({pipes.paths[0]}), 2);
  EXPECT_EQ(source->probes_of({pipes.paths[1]}), 1);
  EXPECT_FALSE(has_children());
}

TEST(FrameCacheSilentFiles, DroppingTheCacheEndsProbesThatNeverAnswer) {
  const SilentPipes pipes(2);
  // A limit far off: only the stop can end the probes.
  auto source = std::make_shared<CountedFfmpeg>(std::chrono::minutes(10), pipes.paths);
  auto cache = std::make_unique<vio::StreamingFrameCache>(vio::StreamingFrameCache::with_source(960, 240, source));
  for (const auto& p : pipes.paths) cache->get_frame_nonblocking(p, 0);
  ASSERT_TRUE(eventually([&] { return source->probes_of(pipes.paths) == 2 && has_children(); }));

  auto dropping = std::async(std::launch::async, [&] { cache.reset(); });
  const bool dropped = dropping.wait_for(10s) == std::future_status::ready;
  if (!dropped) pipes.let_go();
  dropping.wait();
  EXPECT_TRUE(dropped) << "closing waited for ffprobe";
  EXPECT_FALSE(has_children()) << "an ffprobe was left running or unreaped";
}

}  // namespace

namespace {

// Frames of any file (first byte: the index), those of files named "slow..." taking `slow` each.
class PacedSource : public vio::FrameSource {
 public:
  explicit PacedSource(std::chrono::milliseconds slow) : slow_(slow) {}

  EngineResult<vio::MediaProbe> probe(const fs::path&, std::stop_token) override {
    return vio::MediaProbe{ov_core::model::FrameRate(24), 100.0, 2400, 64, 36, false};
  }
  EngineResult<std::uint64_t> decode_window(const vio::WindowRequest& request, const vio::FrameSink& sink,
                                            std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const bool slow = request.path.filename().string().starts_with("slow");
    std::uint64_t given = 0;
    for (; given < request.count && !stop.stop_requested(); ++given) {
      if (slow) std::this_thread::sleep_for(slow_);
      vio::Rgba8Frame frame(std::size_t{request.width} * request.height * 4,
                            static_cast<std::uint8_t>(request.first + static_cast<std::int64_t>(given)));
      if (sink(frame) == vio::FrameFlow::Stop) return given + 1;
    }
    return given;
  }
  EngineResult<ov_engine::image::RgbaImage> decode_still(const fs::path&) override {
    return std::unexpected(EngineError::media("no stills here"));
  }
  bool asked(const fs::path& path, std::int64_t first) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(requests_, [&](const auto& r) { return r.path == path && r.first == first; });
  }

 private:
  std::chrono::milliseconds slow_;
  std::mutex mutex_;
  std::vector<vio::WindowRequest> requests_;
};

}  // namespace

TEST(FrameCacheLookAhead, ASlowFilesLoadStartsEarlierThanAFastOnesAndTheHorizonGrowsForIt) {
  // A file that decodes at under 7 frames a second (a 4K file on a busy machine) beside one
  // that decodes at once.
  auto source = std::make_shared<PacedSource>(150ms);
  auto cache = vio::StreamingFrameCache::with_source(320, 32, source);  // windows of 16
  const fs::path slow = "/media/slow.mp4", fast = "/media/fast.mp4";
  EXPECT_DOUBLE_EQ(cache.look_ahead_secs(24.0), 2.0) << "nothing known: the horizon of old";
  // Each file's pace is measured on its first load.
  for (const fs::path& f : {fast, slow}) {
    cache.get_frame_nonblocking(f, 0);
    settle(cache);
  }
  EXPECT_GT(cache.look_ahead_secs(24.0), 4.0) << "the plan reaches far enough for the slow file to start in time";

  // Both shots are due in 3 s at 24 fps; the slow one's load starts now, the fast one's waits.
  const std::int64_t now = 1000;
  const std::vector<vio::PlannedRun> plan = {run(slow, 200, 16, 400, false, now + 72),
                                             run(fast, 200, 16, 400, false, now + 72)};
  cache.look_ahead(plan, now, 24.0);
  ASSERT_TRUE(eventually([&] { return source->asked(slow, 200); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(source->asked(fast, 200));
  // Under two seconds before its shot the fast file's load starts too.
  cache.look_ahead(plan, now + 36, 24.0);
  EXPECT_TRUE(eventually([&] { return source->asked(fast, 200); }));
  cache.look_ahead({});
}

TEST(FrameCache, AStoredFrameWakesTheCallerOnceAfterAMissAndNeverAfterAHit) {
  Harness h;
  std::atomic<int> wakes{0};
  h.cache.set_on_frame([&] { ++wakes; });
  h.source->close_gate();
  EXPECT_FALSE(h.cache.get_frame_nonblocking(h.clip, 3));  // a seek while the window idles
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(wakes, 0);
  h.source->open_gate();
  settle(h.cache);
  EXPECT_EQ(wakes, 1) << "13 frames stored, one wake-up";
  EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 3)), 3);
  settle(h.cache);
  EXPECT_EQ(wakes, 1) << "the 3 frames behind the paused one load for later: no wake-up for a picture on screen";
  EXPECT_FALSE(h.cache.get_frame_nonblocking(h.clip, 40));
  settle(h.cache);
  EXPECT_EQ(wakes, 2);
}

TEST(FrameCache, TheStandInStaysInsideTheShot) {
  Harness h;
  // Frames 20..31. A hit while paused would load the frames behind it as well, so the gate
  // closes before the first hit: nothing more arrives.
  h.cache.get_frame_nonblocking(h.clip, 20);
  settle(h.cache);
  h.source->close_gate();
  ASSERT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, 20)), 20);
  struct Case {
    std::int64_t index, floor, end;
    int want;
  };
  for (const Case c : {Case{18, 0, 100, 20}, Case{18, 0, 20, -1}, Case{18, 0, 19, -1}, Case{35, 0, 100, 31},
                       Case{35, 32, 100, -1}, Case{10, 0, 100, 20}, Case{10, 0, 20, -1}}) {
    EXPECT_EQ(index_of(h.cache.get_frame_nonblocking(h.clip, c.index, c.floor, c.end)), c.want)
        << c.index << " in [" << c.floor << ", " << c.end << ")";
  }
}

namespace {

// A file of 480 frames with a key frame every 48.
std::shared_ptr<CountingSource> group_source() {
  return std::make_shared<CountingSource>(vio::MediaProbe{ov_core::model::FrameRate(24), 20.0, 480, 64, 36, false}, 48);
}

// A shuttle's run: every `step`-th frame from `first` to `last` (both multiples of it), due
// from `due` on.
vio::PlannedRun shuttle_run(const fs::path& path, std::int64_t first, std::int64_t last, std::int64_t step,
                            bool backwards, std::int64_t due) {
  vio::PlannedRun r{path, first, last - first + 1, 480, false, due, {}};
  for (std::int64_t f = first; f <= last; f += step) r.only.push_back(f);
  r.backwards = backwards;
  return r;
}

// The group of pictures (48 frames from a key frame) a request lies in; -1 when it spans two.
std::int64_t group_of(const vio::WindowRequest& r) {
  const std::int64_t last = r.first + static_cast<std::int64_t>(r.count) - 1;
  return r.first / 48 == last / 48 ? r.first / 48 : -1;
}

}  // namespace

TEST(FrameCacheShuttle, OneFrameInNLoadsEachGroupOfPicturesOnItsOwnSeveralAtOnce) {
  // L at 8x from frame 0: frames 0, 8, .. 184 in four groups of 48. One decoder coming through
  // the groups in turn decodes each before the next can start; each group loads on its own,
  // ending with the last frame shown in it, and two of them at once.
  struct Case {
    const char* what;
    vio::PlannedRun run;
    std::set<std::int64_t> soonest;  // the first frames of the two loads that start at once
    std::set<std::int64_t> all;      // of every load
    std::int64_t lowest;             // the lowest frame loaded
  };
  const fs::path clip = "/media/clip.mp4";
  const Case cases[] = {
      {"forwards at 8x", shuttle_run(clip, 0, 184, 8, false, 0), {0, 48}, {0, 48, 96, 144}, 0},
      // J at 4x from 188, the plan reaching 52: the groups nearest the playhead first, and the
      // one the plan reaches in part down to its key frame (it is decoded from there anyway).
      {"backwards at 4x", shuttle_run(clip, 52, 188, 4, true, 0), {96, 144}, {48, 96, 144}, 48},
  };
  for (const Case& c : cases) {
    auto source = group_source();
    auto cache = vio::StreamingFrameCache::with_source(320, 480, source);
    cache.probe_ahead(std::vector{clip});
    ASSERT_TRUE(eventually([&] { return cache.file_rate(clip).has_value(); }));
    source->close_gate();
    cache.look_ahead(std::vector{c.run});
    ASSERT_TRUE(eventually([&] { return source->running == 2; })) << c.what;
    source->open_gate();
    settle(cache);
    EXPECT_EQ(source->peak_running, 2) << c.what;
    const auto requests = source->requests();
    ASSERT_EQ(requests.size(), c.all.size()) << c.what;
    std::set<std::int64_t> all;
    for (const auto& r : requests) {
      all.insert(r.first);
      EXPECT_NE(group_of(r), -1) << c.what << ": a load from " << r.first << " spans two groups";
      EXPECT_EQ(r.first + static_cast<std::int64_t>(r.count) - 1, r.only.back()) << c.what << " from " << r.first;
    }
    EXPECT_EQ((std::set{requests[0].first, requests[1].first}), c.soonest) << c.what;
    EXPECT_EQ(all, c.all) << c.what;
    for (std::int64_t f : c.run.only) EXPECT_TRUE(cache.holds_frame(clip, f)) << c.what << " frame " << f;
    EXPECT_TRUE(cache.holds_frame(clip, c.lowest)) << c.what;
    cache.look_ahead({});
  }
}

TEST(FrameCacheShuttle, ThePausedPicturesLoadHandsTheGroupsItHasNotReachedToAShuttle) {
  auto source = group_source();
  auto cache = vio::StreamingFrameCache::with_source(320, 480, source);  // windows of 96
  const fs::path clip = "/media/clip.mp4";
  source->close_gate();
  // Paused on frame 0: its window, every frame, loads; then L at 8x before it got anywhere.
  EXPECT_FALSE(cache.get_frame_nonblocking(clip, 0));
  ASSERT_TRUE(eventually([&] { return source->running == 1; }));
  cache.look_ahead(std::vector{shuttle_run(clip, 0, 88, 8, false, 0)});
  ASSERT_TRUE(eventually([&] { return source->running == 2; }));
  source->open_gate();
  settle(cache);
  const auto requests = source->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].first, 48) << "the shuttle's load of the second group";
  EXPECT_EQ(requests[1].only, (std::vector<std::int64_t>{48, 56, 64, 72, 80, 88}));
  // The paused picture's load ended where the second group begins, its frames all there.
  for (std::int64_t f = 0; f < 48; ++f) EXPECT_TRUE(cache.holds_frame(clip, f)) << f;
  EXPECT_FALSE(cache.holds_frame(clip, 49)) << "only the shuttle's frames of the second group";
  for (std::int64_t f = 48; f < 96; f += 8) EXPECT_TRUE(cache.holds_frame(clip, f)) << f;
  // Ending there says nothing of the file's end: a later frame loads.
  cache.look_ahead({});
  cache.get_frame_nonblocking(clip, 60);
  settle(cache);
  EXPECT_TRUE(cache.holds_frame(clip, 60));
}
