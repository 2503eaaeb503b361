// The streaming form of the run decoder, against real ffmpeg runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>
#include <vector>

#include "ov/engine/video_io/media_tools.hpp"
#include "ov/testing/media_fixtures.hpp"

namespace {

namespace vio = ov_engine::video_io;
using ov_engine::EngineError;
using ov_engine::testing::fixtures;
using ov_engine::testing::ScopedEnv;
using namespace std::chrono_literals;

// The gathering form is the reference: both calls take the same size, rate and limit, so the
// frames must match byte for byte.
TEST(DecodeStream, HandsOverTheRunDecodersFramesOneAtATime) {
  auto gathered = vio::decode_video_frames_fit_rgba8(fixtures().clip(), 64, 48, 24, 12);
  ASSERT_TRUE(gathered.has_value()) << gathered.error().display();
  ASSERT_EQ(gathered->size(), 12u);

  std::vector<vio::Rgba8Frame> streamed;
  std::vector<const std::uint8_t*> buffers;
  auto given = vio::stream_video_frames_fit_rgba8(fixtures().clip(), 64, 48, 24, 12, [&](vio::Rgba8Frame& frame) {
    // The address is noted only to compare it later. Copying the frame on the next line leaves its
    // buffer with the decoder, so each call should show the same address.
    buffers.push_back(frame.data());
    streamed.push_back(frame);  // a copy: the buffer stays for the next frame
    return vio::FrameFlow::Continue;
  });
  ASSERT_TRUE(given.has_value()) << given.error().display();
  EXPECT_EQ(*given, 12u);
  EXPECT_EQ(streamed, *gathered);
  // A frame left in place is filled again: one buffer for the whole run.
  EXPECT_THAT(buffers, ::testing::Each(buffers.front()));
}

TEST(DecodeStream, FramesTheSinkKeepsStayIntact) {
  std::vector<vio::Rgba8Frame> kept;
  auto given = vio::stream_video_frames_fit_rgba8(fixtures().clip(), 32, 24, 24, 6, [&](vio::Rgba8Frame& frame) {
    // Moving takes the buffer away, so the decoder needs new storage for the next frame. Were a
    // kept buffer written again, the comparison with the gathered frames would fail.
    kept.push_back(std::move(frame));
    return vio::FrameFlow::Continue;
  });
  ASSERT_TRUE(given.has_value());
  auto gathered = vio::decode_video_frames_fit_rgba8(fixtures().clip(), 32, 24, 24, 6);
  ASSERT_TRUE(gathered.has_value());
  EXPECT_EQ(kept, *gathered);
}

TEST(DecodeStream, SinkStopsTheRunAndShortStreamsEndQuietly) {
  int calls = 0;
  auto three = vio::stream_video_frames_fit_rgba8(fixtures().clip(), 16, 16, 24, 1000, [&](vio::Rgba8Frame&) {
    // Calls 1 and 2 continue and call 3 stops. The frame on which the sink stops still counts,
    // hence 3 and not 2.
    return ++calls < 3 ? vio::FrameFlow::Continue : vio::FrameFlow::Stop;
  });
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(*three, 3u);
  EXPECT_EQ(calls, 3);

  auto count_all = [](const std::filesystem::path& path, std::uint32_t w, std::uint64_t max) {
    return vio::stream_video_frames_fit_rgba8(path, w, 12, 10, max,
                                              [](vio::Rgba8Frame&) { return vio::FrameFlow::Continue; });
  };
  EXPECT_EQ(count_all(fixtures().blue(), 16, 1000).value(), 10u);  // the file has 10
  // A limit of zero, a width of zero and a missing file each give a successful count of 0, not an
  // error.
  EXPECT_EQ(count_all(fixtures().blue(), 16, 0).value(), 0u);
  EXPECT_EQ(count_all(fixtures().blue(), 0, 1000).value(), 0u);
  EXPECT_EQ(count_all(fixtures().dir() / "nothing.mp4", 16, 10).value(), 0u);
}

TEST(DecodeStream, DecoderThatCannotStartIsAnIoError) {
  // Fetched before PATH changes, so that getting the clip does not depend on the replaced PATH.
  const auto clip = fixtures().clip();
  ScopedEnv no_programs("PATH", "/nonexistent");
  int calls = 0;
  auto given = vio::stream_video_frames_fit_rgba8(clip, 16, 16, 24, 10, [&](vio::Rgba8Frame&) {
    ++calls;
    return vio::FrameFlow::Continue;
  });
  ASSERT_FALSE(given.has_value());
  // Unlike a missing input, which ends as an empty run, a program that cannot be started is
  // reported as an error.
  EXPECT_EQ(given.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(calls, 0);
}

TEST(DecodeStream, StopRequestEndsARunWaitingOnTheDecoder) {
  // A source paced at one frame a second for a minute: without the stop, this takes 60 s.
  const std::vector<std::string> slow = {"-v", "error", "-re", "-f", "lavfi", "-i",
                                         "testsrc=size=32x32:rate=1:duration=60", "-f", "rawvideo", "-pix_fmt",
                                         "rgba", "pipe:1"};
  // Declared before the thread that uses it, so it outlives that thread, which joins on
  // destruction.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  // One frame is 32 * 32 * 4 = 4096 bytes. The limit of 100 lies above the 60 frames the source
  // can make, so the limit cannot be what ends the run early.
  auto given = vio::detail::stream_raw_frames(
      slow, 32 * 32 * 4, 100, [](vio::Rgba8Frame&) { return vio::FrameFlow::Continue; }, stop.get_token());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(given.has_value()) << given.error().display();
  // The stop comes after about 0.3 s at one frame a second, so very few frames can have arrived.
  // Being stopped counts as success with a partial count.
  EXPECT_LE(*given, 2u);
  EXPECT_LT(took, 10s);

  // Already stopped: nothing is handed over.
  auto none = vio::detail::stream_raw_frames(
      slow, 32 * 32 * 4, 100, [](vio::Rgba8Frame&) { return vio::FrameFlow::Continue; }, stop.get_token());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
}

}  // namespace
