// The shot reader of exports: each timeline frame of a shot gets the file's frame nearest its
// instant, read from files whose every frame carries its own number.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ov/engine/video_io/shot_reader.hpp"
#include "ov/testing/media_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace vio = ov_engine::video_io;
namespace model = ov_core::model;
using ov_engine::testing::fixtures;

constexpr int kBits = 10;
constexpr std::uint32_t kW = 128;
constexpr std::uint32_t kH = 72;

// A 4-second 160 x 90 file at `rate` frames a second, a keyframe every second and B-frames
// between, whose frame n shows n in binary as ten bars (white for 1), the lowest bit on the left.
fs::path numbered(const std::string& rate) {
  const fs::path path = fixtures().dir() / ("numbered_" + rate + ".mp4");
  if (!fs::exists(path)) {
    const std::string bars = "geq=lum='if(mod(floor(N/pow(2,floor(X*" + std::to_string(kBits) +
                             "/W))),2),235,16)':cb=128:cr=128";
    ov_engine::testing::run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:size=160x90:duration=4:rate=" + rate, "-vf",
                                    bars, "-c:v", "libx264", "-preset", "veryfast", "-crf", "12", "-g", rate, "-bf",
                                    "2", "-pix_fmt", "yuv420p", path.string()});
  }
  return path;
}

// The number a picture of `width` pixels shows, its bars read across the middle row of the
// `left`..`left + width` columns.
int number_of(const vio::Rgba8Frame& frame, std::uint32_t frame_width, std::uint32_t left = 0,
              std::uint32_t width = kW) {
  const std::uint32_t row = kH / 2;
  int n = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    const auto x = left + static_cast<std::uint32_t>((bit + 0.5) * width / kBits);
    if (frame[(std::size_t{row} * frame_width + x) * 4] > 128) n |= 1 << bit;
  }
  return n;
}

model::Clip clip(std::int64_t start, std::int64_t duration, std::int64_t in, double speed = 1.0) {
  model::Clip c;
  c.start_frame = start;
  c.duration_frames = duration;
  c.source_in_frame = in;
  c.speed = speed;
  return c;
}

// The file frame nearest n / 24 s in a file of `fps` (whole rates): round(n x fps / 24), the
// later frame at a half.
std::int64_t nearest(std::int64_t n, std::int64_t fps) { return (2 * n * fps + 24) / 48; }

// The numbers the reader shows at every frame of [from, to).
std::vector<int> read_numbers(const fs::path& file, const model::Clip& c, std::int64_t from, std::int64_t to) {
  vio::ShotReader reader(vio::ShotSpec{file, c, from, to, model::FrameRate(24), kW, kH});
  std::vector<int> shown;
  for (std::int64_t f = from; f < to; ++f) {
    const vio::Rgba8Frame* frame = reader.frame(f);
    EXPECT_NE(frame, nullptr) << f;
    if (frame == nullptr) return shown;
    EXPECT_EQ(frame->size(), std::size_t{kW} * kH * 4);
    shown.push_back(number_of(*frame, kW));
  }
  EXPECT_FALSE(reader.error().has_value());
  return shown;
}

struct Case {
  const char* name;
  const char* rate;
  std::int64_t fps;
  model::Clip clip;
  std::int64_t from;  // a reader may start inside its clip
  // What the clip shows at source frame s (timeline numbering), as the cut counts it.
  std::vector<std::int64_t> sources;
};

std::vector<std::int64_t> run(std::int64_t first, std::int64_t count, std::int64_t step = 1) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < count; ++i) out.push_back(first + i * step);
  return out;
}

TEST(ShotReader, EachTimelineFrameShowsTheFilesFrameNearestItsInstant) {
  const std::vector<Case> cases = {
      // The in-point 1.5 s into the file lies mid-way between two keyframes at every rate.
      {"24 fps", "24", 24, clip(100, 48, 36), 100, run(36, 48)},
      {"25 fps", "25", 25, clip(100, 48, 36), 100, run(36, 48)},
      {"30 fps", "30", 30, clip(100, 48, 36), 100, run(36, 48)},
      {"60 fps", "60", 60, clip(100, 48, 36), 100, run(36, 48)},
      {"30 fps at 2.0x", "30", 30, clip(0, 24, 10, 2.0), 0, run(10, 24, 2)},
      {"25 fps from the middle of its clip", "25", 25, clip(0, 60, 5), 31, run(36, 29)},
      {"a hold on 60 fps", "60", 60, clip(0, 12, 41, 0.0), 0, std::vector<std::int64_t>(12, 41)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> expected;
    for (std::int64_t s : c.sources) expected.push_back(static_cast<int>(nearest(s, c.fps)));
    EXPECT_EQ(read_numbers(numbered(c.rate), c.clip, c.from, c.clip.start_frame + c.clip.duration_frames),
              expected);
  }
}

TEST(ShotReader, TheLastFramesOfAFileAndPastItsEnd) {
  const fs::path file = numbered("24");  // frames 0..95
  // The file's last frames, then its last picture for the frames past its end.
  EXPECT_EQ(read_numbers(file, clip(0, 10, 90), 0, 10), (std::vector<int>{90, 91, 92, 93, 94, 95, 95, 95, 95, 95}));
  // A shot that begins past the end shows the last picture throughout.
  EXPECT_EQ(read_numbers(file, clip(0, 3, 200), 0, 3), (std::vector<int>{95, 95, 95}));
}

TEST(ShotReader, APictureOfAnotherAspectIsCentredOnBars) {
  // 160 x 90 into 128 x 128: 128 x 72 in the middle, 28 rows of bars above and below.
  const std::uint32_t side = 128;
  vio::ShotSpec spec{numbered("24"), clip(0, 2, 50), 0, 2, model::FrameRate(24), side, side, {1, 2, 3, 255}};
  vio::ShotReader reader(spec);
  const vio::Rgba8Frame* frame = reader.frame(1);
  ASSERT_NE(frame, nullptr);
  ASSERT_EQ(frame->size(), std::size_t{side} * side * 4);
  for (std::uint32_t y : {0u, 27u, 100u, 127u}) {
    const std::uint8_t* px = frame->data() + (std::size_t{y} * side + 64) * 4;
    EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{1, 2, 3, 255})) << y;
  }
  // The picture's middle row read as in a 72-row frame: shifted down by 28 rows.
  vio::Rgba8Frame middle(frame->begin() + std::size_t{side} * 28 * 4, frame->begin() + std::size_t{side} * 100 * 4);
  EXPECT_EQ(number_of(middle, side), 51);
  EXPECT_EQ(vio::fit_inside(1920, 1080, 1280, 720), (ov_engine::image::Size{1280, 720}));
  EXPECT_EQ(vio::fit_inside(1440, 1080, 1280, 720), (ov_engine::image::Size{960, 720}));
  EXPECT_EQ(vio::fit_inside(4096, 1716, 1280, 720), (ov_engine::image::Size{1280, 536}));
}

TEST(ShotReader, AFileThatIsNoVideoGivesNoPictureAndSaysWhy) {
  vio::ShotReader reader(vio::ShotSpec{fixtures().text(), clip(0, 4, 0), 0, 4, model::FrameRate(24), kW, kH});
  EXPECT_EQ(reader.frame(0), nullptr);
  EXPECT_EQ(reader.frame(3), nullptr);
  ASSERT_TRUE(reader.error().has_value());
  EXPECT_EQ(reader.error()->kind(), ov_engine::EngineError::Kind::Media);
}

// A stand-in source that notes each window asked and hands pictures carrying their numbers.
class NotingSource final : public vio::FrameSource {
 public:
  explicit NotingSource(double fps) : fps_(fps) {}
  ov_engine::EngineResult<vio::MediaProbe> probe(const fs::path&, std::stop_token) override {
    vio::MediaProbe probe;
    probe.rate = ov_core::model::FrameRate::from_number(fps_);
    probe.width = 4;
    probe.height = 4;
    probe.frame_count = 100000;
    return probe;
  }
  ov_engine::EngineResult<std::uint64_t> decode_window(const vio::WindowRequest& request, const vio::FrameSink& sink,
                                                       std::stop_token) override {
    {
      std::lock_guard lock(mutex_);
      windows_.push_back(request);
    }
    std::uint64_t n = 0;
    for (; n < request.count; ++n) {
      const std::int64_t k = request.first + static_cast<std::int64_t>(n);
      if (!request.only.empty() && !std::ranges::binary_search(request.only, k)) continue;
      vio::Rgba8Frame frame(request.width * request.height * 4, static_cast<std::uint8_t>(k));
      if (sink(frame) == vio::FrameFlow::Stop) return n + 1;
    }
    return n;
  }
  ov_engine::EngineResult<ov_engine::image::RgbaImage> decode_still(const fs::path&) override {
    return std::unexpected(ov_engine::EngineError::media("no stills here"));
  }
  std::vector<vio::WindowRequest> windows() {
    std::lock_guard lock(mutex_);
    return windows_;
  }

 private:
  double fps_;
  std::mutex mutex_;
  std::vector<vio::WindowRequest> windows_;
};

TEST(ShotReader, AsksTheSourceOnlyForTheFramesTheShotShowsFromItsFirst) {
  struct Asked {
    const char* name;
    double fps;
    model::Clip clip;
    std::int64_t first;             // the first window's first file frame
    std::uint64_t count;            // and its length
    std::vector<std::int64_t> only;  // and the frames it hands over (empty: all)
  };
  const std::vector<Asked> table = {
      {"24 fps, 6 frames", 24.0, clip(0, 6, 500), 500, 6, {}},
      {"at 2.0x", 24.0, clip(0, 4, 500, 2.0), 500, 7, {500, 502, 504, 506}},
      {"a hold", 30.0, clip(0, 50, 48, 0.0), 60, 1, {}},
      {"60 fps", 60.0, clip(0, 4, 24), 60, 9, {60, 63, 65, 68}},
      // A 12 fps file on a 24 fps timeline shows each frame twice; it is decoded once.
      {"12 fps", 12.0, clip(0, 6, 24), 12, 4, {}},
  };
  for (const Asked& a : table) {
    SCOPED_TRACE(a.name);
    auto source = std::make_shared<NotingSource>(a.fps);
    const std::int64_t end = a.clip.start_frame + a.clip.duration_frames;
    {
      vio::ShotReader reader(vio::ShotSpec{"shot.mp4", a.clip, 0, end, model::FrameRate(24), 4, 4}, source);
      for (std::int64_t f = 0; f < end; ++f) {
        const auto* frame = reader.frame(f);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ((*frame)[0], static_cast<std::uint8_t>(*reader.file_frame(f)));
      }
    }
    const auto windows = source->windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].first, a.first);
    EXPECT_EQ(windows[0].count, a.count);
    EXPECT_EQ(windows[0].only, a.only);
  }
}

TEST(ShotReader, ALongShotIsReadAsWindowsThatGoOnOneAfterAnother) {
  auto source = std::make_shared<NotingSource>(24.0);
  const model::Clip c = clip(0, 1000, 7);
  {
    vio::ShotReader reader(vio::ShotSpec{"shot.mp4", c, 0, 1000, model::FrameRate(24), 2, 2}, source);
    for (std::int64_t f = 0; f < 1000; ++f) ASSERT_NE(reader.frame(f), nullptr);
  }
  const auto windows = source->windows();
  ASSERT_GT(windows.size(), 1u);
  std::int64_t next = 7;
  for (const auto& w : windows) {
    EXPECT_EQ(w.first, next);
    next = w.first + static_cast<std::int64_t>(w.count);
  }
  EXPECT_EQ(next, 1007);
}

TEST(ShotReader, AReaderDroppedMidShotStopsItsDecode) {
  auto source = std::make_shared<NotingSource>(24.0);
  {
    vio::ShotReader reader(vio::ShotSpec{"shot.mp4", clip(0, 100000, 0), 0, 100000, model::FrameRate(24), 2, 2},
                           source);
    ASSERT_NE(reader.frame(0), nullptr);
    reader.stop();
  }  // joins: a decode that did not stop would hang here
  SUCCEED();
}

}  // namespace
