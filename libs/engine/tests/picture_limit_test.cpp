// The picture size limit: a picture above it is refused from the size its header declares,
// before any pixel is decoded, by every decoder of the engine (the image codecs, the frame
// cache's stills, the one-frame decoder) and by ffmpeg's decoders for pictures it reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ov/core/sys/files.hpp"
#include "ov/engine/error.hpp"
#include "ov/engine/image.hpp"
#include "ov/engine/video_io/frame_cache.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/testing/media_fixtures.hpp"
#include "ov/testing/picture_files.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace image = ov_engine::image;
namespace vio = ov_engine::video_io;
using ov_engine::EngineError;
using ov_engine::testing::fixtures;
using ::testing::HasSubstr;

std::string refusal(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  return fmt::format("{} declares {} x {} pixels: pictures are decoded up to 16384 pixels on a side and 100 "
                     "megapixels in all",
                     path.string(), width, height);
}

TEST(PictureLimit, SidesAndPixelCountAtAndPastTheLimit) {
  EXPECT_EQ(image::kMaxPictureSide, 16384u);
  EXPECT_EQ(image::kMaxPicturePixels, 100'000'000u);
  struct Case {
    image::Size size;
    bool fits;
  };
  const Case cases[] = {
      {{16384, 1}, true},     {{1, 16384}, true},     {{16385, 1}, false},     {{1, 16385}, false},
      {{10000, 10000}, true},  // exactly 100 megapixels
      {{10000, 10001}, false}, {{16384, 6103}, true}, {{16384, 6104}, false},  {{20000, 20000}, false},
      {{0xFFFFFFFFu, 0xFFFFFFFFu}, false},            {{0, 0}, true},
  };
  for (const Case& c : cases) {
    auto checked = image::check_picture_size("/m/p.png", c.size);
    EXPECT_EQ(checked.has_value(), c.fits) << c.size.width << " x " << c.size.height;
    if (!checked) {
      EXPECT_EQ(checked.error().message, refusal("/m/p.png", c.size.width, c.size.height));
    }
  }
}

// A 20000 x 20000 PNG of about 50 KB: decoded whole it would be 1.6 GB of RGBA.
struct HugePicture : ::testing::Test {
  ov_testing::TempDir dir;
  fs::path huge = dir / "huge.png";
  void SetUp() override {
    ov_testing::write_black_png(huge, 20000, 20000);
    ASSERT_LT(fs::file_size(huge), 300u * 1024);
  }
};

TEST_F(HugePicture, EveryDecoderRefusesItWithTheFileAndItsSize) {
  // The header is still read as it is (a probe decodes nothing).
  auto probe = vio::probe_media(huge);
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  EXPECT_EQ(probe->width, 20000u);

  auto decoded = image::decode_file(huge);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, refusal(huge, 20000, 20000));
  EXPECT_EQ(EngineError(decoded.error()).display(), "Image error: " + refusal(huge, 20000, 20000));

  auto frame = vio::decode_frame_rgba8(huge, 0.0, 320, 180);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().kind(), EngineError::Kind::Image);
  EXPECT_EQ(frame.error().display(), "Image error: " + refusal(huge, 20000, 20000));

  // The frame cache's stills: nothing, and the failure is remembered, not decoded again.
  vio::StreamingFrameCache cache(960);
  EXPECT_FALSE(cache.get_frame_nonblocking(huge, 0));
  EXPECT_FALSE(cache.get_frame_nonblocking(huge, 0));
}

TEST_F(HugePicture, OrdinaryPicturesBesideItStillDecode) {
  // The largest side there is, in a picture of a few kilobytes.
  const fs::path long_strip = dir / "strip.png";
  ov_testing::write_black_png(long_strip, 16384, 2);
  auto strip = image::decode_file(long_strip);
  ASSERT_TRUE(strip.has_value()) << strip.error().message;
  EXPECT_EQ(strip->width, 16384u);
  EXPECT_EQ(strip->pixels[3], 255);

  vio::StreamingFrameCache cache(960);
  auto still = cache.get_frame_nonblocking(fixtures().png(), 0);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->width, 80u);
  auto frame = vio::decode_frame_rgba8(fixtures().jpeg(), 0.0, 32, 24);
  EXPECT_TRUE(frame.has_value());

  const fs::path one_too_long = dir / "too_long.png";
  ov_testing::write_black_png(one_too_long, 16385, 2);
  auto refused = image::decode_file(one_too_long);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, refusal(one_too_long, 16385, 2));
}

TEST(PictureLimit, JpegAndWebpHeadersAreCheckedToo) {
  ov_testing::TempDir dir;
  // Only the headers: nothing past them is read when the size is refused.
  const std::string jpeg("\xFF\xD8"                  // start of image
                         "\xFF\xC0\x00\x0B\x08"      // baseline frame, 8 bits
                         "\x4E\x20\x4E\x20"          // 20000 high, 20000 wide
                         "\x01\x01\x11\x00",         // one component
                         15);
  // A lossless WebP of 16383 x 16383 (the format's largest): 268 megapixels.
  const std::string webp("RIFF\x12\x00\x00\x00WEBPVP8L\x05\x00\x00\x00\x2F\xFE\xBF\xFF\x0F\x00", 26);
  struct Case {
    const char* name;
    const std::string& bytes;
    std::uint32_t side;
  };
  for (const Case& c : {Case{"big.jpg", jpeg, 20000}, Case{"big.webp", webp, 16383}}) {
    const fs::path path = dir / c.name;
    ASSERT_TRUE(ov_core::sys::write_file_atomic(path, c.bytes).has_value());
    auto size = image::read_dimensions(path);
    ASSERT_TRUE(size.has_value()) << c.name << ": " << size.error().message;
    EXPECT_EQ(*size, (image::Size{c.side, c.side})) << c.name;
    auto decoded = image::decode_file(path);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().message, refusal(path, c.side, c.side));
  }
}

TEST(PictureLimit, FfmpegRefusesPicturesOverThePixelCountFromTheirHeader) {
  // A PNG under a name the image codecs do not take goes to ffmpeg, which reads its header;
  // 12000 x 9000 is 108 megapixels.
  ov_testing::TempDir dir;
  const fs::path big = dir / "big.mov";
  ov_testing::write_black_png(big, 12000, 9000);

  auto frame = vio::decode_frame_rgba8(big, 0.0, 320, 180);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().kind(), EngineError::Kind::Media);
  EXPECT_THAT(frame.error().display(), HasSubstr("12000x9000 exceeds specified max pixel count 100000000"));

  auto frames = vio::decode_video_frames_fit_rgba8(big, 320, 180, 24, 2);
  ASSERT_TRUE(frames.has_value()) << frames.error().display();
  EXPECT_TRUE(frames->empty());

  // Within the count, the same picture through ffmpeg decodes.
  const fs::path fits = dir / "fits.mov";
  ov_testing::write_black_png(fits, 1200, 900);
  auto fitted = vio::decode_frame_rgba8(fits, 0.0, 32, 24);
  ASSERT_TRUE(fitted.has_value()) << fitted.error().display();
}

}  // namespace
