// The decoders' pictures come from one pool: laid out as each decoder needs them, whatever the
// codec, pixel format or odd size, and handed from a closed decoder to the next one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ov/engine/video_io/frame_source.hpp"
#include "ov/testing/media_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace vio = ov_engine::video_io;
using ov_engine::testing::fixtures;
using namespace std::chrono_literals;

fs::path made(const std::string& file, std::vector<std::string> args) {
  fs::path path = fixtures().dir() / file;
  if (!fs::exists(path)) {
    args.push_back(path.string());
    ov_engine::testing::run_ffmpeg(std::move(args));
  }
  return path;
}

std::vector<vio::Rgba8Frame> frames_of(vio::FrameSource& source, const fs::path& path, std::uint32_t w,
                                       std::uint32_t h, std::uint64_t count) {
  vio::WindowRequest request{path, 0, 0.0, false, w, h, count, {}};
  std::vector<vio::Rgba8Frame> frames;
  auto given = source.decode_window(request, [&](vio::Rgba8Frame& f) {
    frames.push_back(f);
    return vio::FrameFlow::Continue;
  }, {});
  EXPECT_TRUE(given.has_value()) << path;
  return frames;
}

void wait_for_open_decoders(std::size_t n) {
  for (int i = 0; i < 2500 && vio::open_video_decoders() != n; ++i) std::this_thread::sleep_for(2ms);
}

struct Format {
  const char* name;
  const char* file;
  std::vector<std::string> args;
};

// Each file's frames as the in-program decoder gives them are the ffmpeg program's, to the
// byte: the pool's layout of planes, rows and padding is one the decoder can write into.
TEST(DecoderPictures, EveryCodecAndPixelFormatDecodesIntoThePoolAsTheFfmpegProgramDecodes) {
  const std::vector<Format> formats = {
      {"H.264 4:4:4 at an odd size", "odd444.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=161x97:rate=24:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
        "-pix_fmt", "yuv444p"}},
      {"HEVC 4:2:0 10-bit", "hevc10.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=24:duration=1", "-c:v", "libx265", "-preset", "ultrafast",
        "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le"}},
      {"ProRes 4:2:2 10-bit", "prores.mov",
       {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=24:duration=1", "-c:v", "prores_ks", "-profile:v", "3",
        "-pix_fmt", "yuv422p10le"}},
      {"Motion JPEG, full range 4:2:2, odd size", "mjpeg.avi",
       {"-f", "lavfi", "-i", "testsrc=size=97x61:rate=24:duration=1", "-c:v", "mjpeg", "-pix_fmt", "yuvj422p"}},
      {"GIF: a palette, left to the decoder's own buffers", "pal.gif",
       {"-f", "lavfi", "-i", "testsrc=size=80x60:rate=10:duration=1"}},
  };
  auto ours = vio::libav_frame_source();
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    const fs::path path = made(f.file, f.args);
    const auto expected = ov_engine::testing::program_frames(path, 96, 72, 6);
    ASSERT_EQ(expected.size(), 6u);
    const auto got = frames_of(*ours, path, 96, 72, 6);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "frame " << i;
  }
}

// A cut of many files: the pictures of a file's decoder, once closed, go to the next file's
// while another decoder plays on, and nothing stays in the pool once every decoder is closed.
TEST(DecoderPictures, AClosedDecodersPicturesGoToTheNextAndAllAreFreedWhenNoneIsOpen) {
  const std::vector<std::string> base = {"-f", "lavfi", "-i", "", "-c:v", "libx264", "-preset", "ultrafast",
                                         "-pix_fmt", "yuv420p"};
  auto file = [&](const char* name, const char* source) {
    auto args = base;
    args[3] = source;
    return made(name, args);
  };
  const fs::path a = file("pool_a.mp4", "testsrc=size=320x240:rate=24:duration=1");
  const fs::path b = file("pool_b.mp4", "testsrc2=size=320x240:rate=24:duration=1");
  const fs::path c = file("pool_c.mp4", "smptebars=size=320x240:rate=24:duration=1");

  // Decoders of tests run before this one in the same program close off their threads.
  wait_for_open_decoders(0);
  ASSERT_EQ(vio::open_video_decoders(), 0u);
  auto source = vio::libav_frame_source();
  source->set_open_limit(2);
  ASSERT_EQ(frames_of(*source, a, 64, 48, 12).size(), 12u);
  ASSERT_EQ(frames_of(*source, b, 64, 48, 12).size(), 12u);
  const std::size_t made_for_two = vio::decoder_picture_counts().made;
  EXPECT_GT(made_for_two, 0u);
  EXPECT_EQ(vio::decoder_picture_counts().idle, 0u);

  // a's decoder closes; b's stays open, so a's pictures wait in the pool (the count drops as
  // the close begins; its pictures come back as it ends).
  source->set_open_limit(1);
  wait_for_open_decoders(1);
  ASSERT_EQ(vio::open_video_decoders(), 1u);
  for (int i = 0; i < 2500 && vio::decoder_picture_counts().idle == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_GT(vio::decoder_picture_counts().idle, 0u);

  // c, the same size, decodes into them: next to nothing new is made (a decoder's threads may
  // hold a picture more in flight on one run than another; without the pool c makes as many as
  // a left).
  const std::size_t left = vio::decoder_picture_counts().idle;
  source->set_open_limit(2);
  ASSERT_EQ(frames_of(*source, c, 64, 48, 12).size(), 12u);
  EXPECT_LE(vio::decoder_picture_counts().made, made_for_two + 3) << "a left " << left;

  // The last close frees them (the count drops as the close begins).
  source->set_open_limit(0);
  wait_for_open_decoders(0);
  ASSERT_EQ(vio::open_video_decoders(), 0u);
  for (int i = 0; i < 2500 && vio::decoder_picture_counts().idle > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(vio::decoder_picture_counts().idle, 0u);
  EXPECT_EQ(vio::decoder_picture_counts().idle_bytes, 0u);
}

}  // namespace

namespace {

// A pause lowers how many decoders wait, and the one let go closes beside the window's next
// frame: that close leaves the heaps alone (a trim stops every thread while the system drops
// the pages). The last decoder's close, with nothing playing, hands them back.
TEST(DecoderPictures, APausesCloseLeavesTheHeapsAndTheLastCloseHandsThemBack) {
  const std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=24:duration=1", "-c:v",
                                         "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  const fs::path a = made("trim_a.mp4", args);
  const fs::path b = made("trim_b.mp4", args);
  wait_for_open_decoders(0);
  ASSERT_EQ(vio::open_video_decoders(), 0u);
  const std::size_t before = vio::decoder_heap_trims();
  auto source = vio::libav_frame_source();
  source->set_open_limit(3);
  ASSERT_EQ(frames_of(*source, a, 64, 48, 6).size(), 6u);
  ASSERT_EQ(frames_of(*source, b, 64, 48, 6).size(), 6u);

  source->set_open_limit(1);  // as a pause lowers it
  wait_for_open_decoders(1);
  ASSERT_EQ(vio::open_video_decoders(), 1u);
  // a's pictures come back to the pool (b is still open) just before its close would trim: a
  // fifth of a second more is ample for a trim that was coming.
  for (int i = 0; i < 2500 && vio::decoder_picture_counts().idle == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GT(vio::decoder_picture_counts().idle, 0u);
  for (int i = 0; i < 100 && vio::decoder_heap_trims() == before; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(vio::decoder_heap_trims(), before);

  source->set_open_limit(0);
  wait_for_open_decoders(0);
  for (int i = 0; i < 2500 && vio::decoder_heap_trims() == before; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(vio::decoder_heap_trims(), before + 1);
}

}  // namespace
