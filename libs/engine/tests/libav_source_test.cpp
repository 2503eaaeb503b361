// The in-program frame source against the ffmpeg program it replaces: the same frames, to the
// byte, for the same (file, index), whatever order windows are asked in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ov/engine/video_io/frame_cache.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/testing/media_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace vio = ov_engine::video_io;
using ov_engine::testing::fixtures;
using namespace std::chrono_literals;

constexpr std::uint32_t kW = 96;
constexpr std::uint32_t kH = 72;

struct Fixture {
  const char* name;
  const char* file;
  std::vector<std::string> args;
  // Window starts asked in this order, 5 frames each; the third seeks between keyframes.
  std::vector<std::int64_t> firsts;
  // The ffmpeg program's own seek lands on the frame too (at 29.97 fps its start, rounded to
  // 0.1 ms, falls just past one frame in three, which it then skips).
  bool child_seeks_right;
};

// Made once per test program, beside the shared fixtures.
fs::path made(const Fixture& f) {
  fs::path path = fixtures().dir() / f.file;
  if (!fs::exists(path)) {
    std::vector<std::string> args = f.args;
    args.push_back(path.string());
    ov_engine::testing::run_ffmpeg(std::move(args));
  }
  return path;
}

const std::vector<Fixture>& table() {
  static const std::vector<Fixture> fixtures_made = {
      {"24 fps with B-frames, keyframes every second",
       "b24.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=24:duration=4", "-c:v", "libx264", "-preset", "veryfast", "-g",
        "24", "-pix_fmt", "yuv420p"},
       // From the start, going on, a seek between keyframes, back again, on where it stood,
       // a keyframe, the end.
       {0, 5, 37, 17, 22, 48, 2, 90},
       true},
      {"29.97 fps",
       "ntsc.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30000/1001:duration=4", "-c:v", "libx264", "-preset",
        "veryfast", "-g", "30", "-pix_fmt", "yuv420p"},
       {1, 4, 61, 33, 38, 7, 100, 115},
       false},
      {"first picture half a second after the sound",
       "late.mkv",
       {"-itsoffset", "0.5", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=24:duration=2", "-f", "lavfi", "-i",
        "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset", "veryfast", "-g", "24", "-pix_fmt", "yuv420p",
        "-c:a", "libvorbis"},
       {0, 10, 30, 14, 50},
       true},
      {"a file whose time starts at 3 s",
       "offset.mkv",
       {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v", "libx264", "-preset", "veryfast",
        "-g", "25", "-pix_fmt", "yuv420p", "-output_ts_offset", "3"},
       {0, 31, 12, 44},
       true},
      {"HEVC with B-frames, keyframes every second or sooner",
       "hevc_b24.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=24:duration=4", "-c:v", "libx265", "-preset", "veryfast",
        "-x265-params", "keyint=24:min-keyint=24:log-level=error", "-pix_fmt", "yuv420p"},
       {0, 5, 37, 17, 22, 48, 2, 90},
       true},
  };
  return fixtures_made;
}

std::vector<vio::Rgba8Frame> window_of(vio::FrameSource& source, const fs::path& path, std::int64_t first,
                                       std::uint64_t count, std::uint64_t* held = nullptr,
                                       std::vector<std::int64_t> only = {}, double fps = 24.0) {
  vio::WindowRequest request;
  request.path = path;
  request.first = first;
  request.seek = first > 0;
  request.start_secs = static_cast<double>(first) / fps;  // the former source's seek
  request.width = kW;
  request.height = kH;
  request.count = count;
  request.only = std::move(only);
  std::vector<vio::Rgba8Frame> frames;
  auto given = source.decode_window(request, [&](vio::Rgba8Frame& f) {
    frames.push_back(f);
    return vio::FrameFlow::Continue;
  }, {});
  EXPECT_TRUE(given.has_value()) << path;
  if (held != nullptr) *held = given.value_or(0);
  return frames;
}

// Every frame of the file as the ffmpeg program decodes it from the start.
std::vector<vio::Rgba8Frame> reference(const fs::path& path, std::int64_t frames) {
  return ov_engine::testing::program_frames(path, kW, kH, static_cast<std::uint64_t>(frames));
}

TEST(LibavFrameSource, GivesTheFfmpegProgramsFramesForEveryIndexInAnyOrder) {
  for (const Fixture& f : table()) {
    SCOPED_TRACE(f.name);
    const fs::path path = made(f);
    auto ours = vio::libav_frame_source();
    auto probe = ours->probe(path, {});
    ASSERT_TRUE(probe.has_value()) << probe.error().display();
    auto probed = vio::probe_media(path);
    ASSERT_TRUE(probed.has_value());
    EXPECT_EQ(*probe, *probed) << "the probe reads as ffprobe's";

    const std::vector<vio::Rgba8Frame> all = reference(path, probe->frame_count);
    ASSERT_GT(all.size(), 40u);
    for (std::int64_t first : f.firsts) {
      SCOPED_TRACE(first);
      std::uint64_t held = 0;
      const auto got = window_of(*ours, path, first, 5, &held);
      const std::size_t expected = std::min<std::size_t>(5, all.size() - std::min<std::size_t>(all.size(), first));
      ASSERT_EQ(got.size(), expected);
      EXPECT_EQ(held, expected);
      for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_TRUE(got[k] == all[static_cast<std::size_t>(first) + k]) << "frame " << first + static_cast<std::int64_t>(k);
      }
      if (f.child_seeks_right && first == f.firsts[2]) {
        const auto theirs =
            ov_engine::testing::program_frames(path, kW, kH, expected, static_cast<double>(first) / probe->rate->fps());
        EXPECT_TRUE(theirs == got) << "the ffmpeg program's window from " << first;
      }
    }
  }
}

TEST(LibavFrameSource, HandsOnlyTheListedFramesButCountsTheWholeWindow) {
  const fs::path path = made(table()[0]);
  const auto all = reference(path, 96);
  auto ours = vio::libav_frame_source();
  std::uint64_t held = 0;
  // A 2.0x shot from 41 on, then its next stretch, going on where the decoder stands.
  const auto got = window_of(*ours, path, 41, 8, &held, {41, 43, 45, 47});
  EXPECT_EQ(held, 8u);
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(got[k] == all[41 + 2 * k]) << k;
  const auto next = window_of(*ours, path, 49, 4, &held, {49, 51});
  ASSERT_EQ(next.size(), 2u);
  EXPECT_TRUE(next[0] == all[49]);
  EXPECT_TRUE(next[1] == all[51]);
}

TEST(LibavFrameSource, TheEndOfTheStreamAndFilesThatAreNoVideo) {
  const fs::path path = made(table()[0]);
  auto ours = vio::libav_frame_source();
  std::uint64_t held = 0;
  EXPECT_EQ(window_of(*ours, path, 94, 10, &held).size(), 2u);
  EXPECT_EQ(held, 2u) << "a stream that ends early is no error";
  EXPECT_TRUE(window_of(*ours, path, 200, 4, &held).empty());
  EXPECT_EQ(held, 0u);

  // Not media, no video, a named pipe nobody writes (which must not hold the caller), a file
  // that is gone: each fails at once, as a value.
  const fs::path pipe = fixtures().dir() / "silent_pipe.mp4";
  if (!fs::exists(pipe)) {
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  }
  for (const fs::path& bad : {fixtures().text(), fixtures().tone(), pipe, fixtures().dir() / "gone.mp4"}) {
    SCOPED_TRACE(bad);
    const auto start = std::chrono::steady_clock::now();
    vio::WindowRequest request{bad, 0, 0.0, false, kW, kH, 4, {}};
    auto given = ours->decode_window(request, [](vio::Rgba8Frame&) { return vio::FrameFlow::Continue; }, {});
    EXPECT_FALSE(given.has_value());
    if (bad != fixtures().tone()) {
      EXPECT_FALSE(ours->probe(bad, {}).has_value());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(LibavFrameSource, AStopEndsTheWindowAndTheNextOneStillLandsRight) {
  const fs::path path = made(table()[0]);
  const auto all = reference(path, 96);
  auto ours = vio::libav_frame_source();
  std::stop_source stop;
  vio::WindowRequest request{path, 10, 0.0, true, kW, kH, 40, {}};
  std::vector<vio::Rgba8Frame> got;
  auto given = ours->decode_window(request, [&](vio::Rgba8Frame& f) {
    got.push_back(f);
    if (got.size() == 3) stop.request_stop();
    return vio::FrameFlow::Continue;
  }, stop.get_token());
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(got.size(), 3u);
  const auto after = window_of(*ours, path, 13, 3);
  ASSERT_EQ(after.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(after[k] == all[13 + k]) << k;
}

// A decoder opened for a new file closes a waiting one of another file first: no more are
// ever open than the limit, even while a window of the new file is being decoded.
TEST(LibavFrameSource, ANewFilesDecoderKeepsTheOpenOnesWithinTheLimit) {
  const fs::path a = made(table()[0]);
  const fs::path b = made(table()[1]);
  const std::size_t before = vio::open_video_decoders();
  auto ours = vio::libav_frame_source();
  ours->set_open_limit(1);
  std::size_t most = 0;
  for (const fs::path& path : {a, b, a}) {
    SCOPED_TRACE(path.filename().string());
    vio::WindowRequest request{path, 3, 0.0, true, kW, kH, 4, {}};
    std::size_t got = 0;
    auto given = ours->decode_window(request, [&](vio::Rgba8Frame&) {
      ++got;
      most = std::max(most, vio::open_video_decoders() - before);
      return vio::FrameFlow::Continue;
    }, {});
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(got, 4u);
  }
  EXPECT_EQ(most, 1u);
  // The one left waiting stays open for the next window of its file.
  EXPECT_EQ(vio::open_video_decoders() - before, 1u);
}

// Pausing lowers the limit from the viewer's own thread: the decoders past it close elsewhere,
// since closing one joins its threads and frees its pictures.
TEST(LibavFrameSource, ALowerLimitClosesDecodersOffTheCallersThread) {
  const fs::path a = made(table()[0]);
  const fs::path b = made(table()[1]);
  const std::size_t before = vio::open_video_decoders();
  auto ours = vio::libav_frame_source();
  ours->set_open_limit(3);
  for (const fs::path& path : {a, b}) {
    vio::WindowRequest request{path, 0, 0.0, false, kW, kH, 2, {}};
    ASSERT_TRUE(ours->decode_window(request, [](vio::Rgba8Frame&) { return vio::FrameFlow::Continue; }, {}));
  }
  ASSERT_EQ(vio::open_video_decoders() - before, 2u);
  const std::size_t closed_here = vio::video_decoders_closed_on_this_thread();
  ours->set_open_limit(1);
  EXPECT_EQ(vio::video_decoders_closed_on_this_thread(), closed_here);
  // The closer gets to it: one decoder stays open for the next window.
  while (vio::open_video_decoders() - before > 1) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(vio::open_video_decoders() - before, 1u);
}

// A jump stops the window its file's decoder is busy with and asks for another place: the new
// window waits the moment the stopping one takes to end and goes on with its decoder, rather
// than open the file a second time (which reads its streams again, a tenth of a second for 4K).
TEST(LibavFrameSource, AWindowTakesItsFilesDecoderWhoseWindowIsStoppingRatherThanOpenAnother) {
  const fs::path path = made(table()[0]);
  const auto all = reference(path, 96);
  const std::size_t before = vio::open_video_decoders();
  auto ours = vio::libav_frame_source();
  ours->set_open_limit(3);
  std::stop_source stop;
  std::jthread jump;
  std::vector<vio::Rgba8Frame> got;
  std::size_t most = 0;
  vio::WindowRequest playing{path, 0, 0.0, false, kW, kH, 96, {}};
  int given = 0;
  ASSERT_TRUE(ours->decode_window(playing, [&](vio::Rgba8Frame&) {
    if (++given == 3) {
      stop.request_stop();
      jump = std::jthread([&] {
        vio::WindowRequest target{path, 61, 0.0, true, kW, kH, 3, {}};
        auto taken = ours->decode_window(target, [&](vio::Rgba8Frame& f) {
          got.push_back(f);
          most = std::max(most, vio::open_video_decoders() - before);
          return vio::FrameFlow::Continue;
        }, {});
        EXPECT_TRUE(taken.has_value());
      });
      // The new window is asked for while this one still holds the decoder.
      std::this_thread::sleep_for(200ms);
      most = std::max(most, vio::open_video_decoders() - before);
    }
    return vio::FrameFlow::Continue;
  }, stop.get_token()).has_value());
  jump.join();
  EXPECT_EQ(most, 1u) << "a second decoder of the file was opened";
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(got[k] == all[61 + k]) << k;
}

// The file a probe opened serves the file's first window, and only while the file is the one
// probed: a file replaced since is opened afresh.
TEST(LibavFrameSource, AWindowAfterAProbeIsTheFilesAsItIsNow) {
  const fs::path b24 = made(table()[0]);
  const fs::path ntsc = made(table()[1]);
  const auto b24_frames = reference(b24, 40);
  const auto ntsc_frames = reference(ntsc, 4);
  const fs::path path = fixtures().dir() / "probed_then_replaced.mp4";
  fs::copy_file(b24, path, fs::copy_options::overwrite_existing);
  auto ours = vio::libav_frame_source();

  ASSERT_TRUE(ours->probe(path, {}).has_value());
  // Between keyframes, as a click on the ruler asks.
  const auto seek = window_of(*ours, path, 37, 3);
  ASSERT_EQ(seek.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(seek[k] == b24_frames[37 + k]) << k;

  ASSERT_TRUE(ours->probe(path, {}).has_value());
  // Another file put in its place (a new file under the name, a later time).
  const fs::path part = fixtures().dir() / "probed_then_replaced.part.mp4";
  fs::copy_file(ntsc, part, fs::copy_options::overwrite_existing);
  fs::last_write_time(part, fs::last_write_time(path) + 2s);
  fs::rename(part, path);
  // Both the file kept from the second probe and the decoder left waiting are of the old file.
  const auto now = window_of(*ours, path, 0, 4);
  ASSERT_EQ(now.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(now[k] == ntsc_frames[k]) << k;
  fs::remove(path);
}

}  // namespace

namespace {

// The processes whose parent is this one, now.
int children_now() {
  const std::string me = std::to_string(::getpid());
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) ++n;
  }
  return n;
}

TEST(LibavFrameSource, ASeekOfTheViewersCacheStartsNoProcessAndBringsTheExactFrame) {
  const fs::path path = made(table()[0]);
  auto ours = vio::libav_frame_source();
  vio::WindowRequest request{path, 0, 0.0, false, 160, 120, 96, {}};
  std::vector<vio::Rgba8Frame> all;
  ASSERT_TRUE(ours->decode_window(request, [&](vio::Rgba8Frame& f) {
    all.push_back(f);
    return vio::FrameFlow::Continue;
  }, {}).has_value());
  ASSERT_EQ(all.size(), 96u);

  // The desktop's cache as the program makes it, at a size that keeps the file's 160 x 120.
  auto cache = vio::StreamingFrameCache::with_capacity(320, 64);
  ASSERT_EQ(children_now(), 0);
  int most_children = 0;
  vio::SharedFrame frame;
  const auto until = std::chrono::steady_clock::now() + 20s;
  // A seek into the middle of a group of pictures, then one back into the previous group.
  for (std::int64_t target : {37, 17}) {
    SCOPED_TRACE(target);
    frame.reset();
    while (std::chrono::steady_clock::now() < until) {
      most_children = std::max(most_children, children_now());
      frame = cache.get_frame_nonblocking(path, target);
      if (frame && frame->rgba == all[static_cast<std::size_t>(target)]) break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->rgba == all[static_cast<std::size_t>(target)]);
  }
  EXPECT_EQ(most_children, 0) << "a decoder process was started";
}

TEST(LibavFrameSource, AProbeFindsTheKeyFramesWhereTheyShow) {
  // MP4 indexes a frame by its decoding time, two frames ahead of its showing with B-frames;
  // the numbers are those a decoder hands the key frames out as.
  const Fixture intra{"every frame a key frame", "intra.mp4",
                      {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=24:duration=1", "-c:v", "libx264", "-preset",
                       "veryfast", "-g", "1", "-pix_fmt", "yuv420p"},
                      {}, true};
  struct Case {
    const Fixture& fixture;
    std::vector<std::int64_t> keys;
  };
  for (const Case& c : {Case{table()[0], {0, 24, 48, 72}}, Case{table()[1], {0, 30, 60, 90}}, Case{intra, {}}}) {
    const fs::path path = made(c.fixture);
    auto source = vio::libav_frame_source();
    EXPECT_THAT(source->key_frames(path), ::testing::IsEmpty()) << "not probed yet: " << c.fixture.name;
    ASSERT_TRUE(source->probe(path, {}).has_value()) << c.fixture.name;
    EXPECT_EQ(source->key_frames(path), c.keys) << c.fixture.name;
  }
}

}  // namespace
