// The image codecs: header reads, decoding, fitting, compositing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/core/sys/files.hpp"
#include "ov/engine/image.hpp"
#include "ov/testing/media_fixtures.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

namespace image = ov_engine::image;
using ov_engine::testing::fixtures;
using ov_engine::testing::IsNear;
using ov_engine::testing::pixel_at;
using ov_engine::testing::Rgba;
using ::testing::HasSubstr;

TEST(ImageCodecs, DecodesPngJpegAndWebp) {
  for (const auto& path : {fixtures().png(), fixtures().jpeg(), fixtures().webp()}) {
    auto img = image::decode_file(path);
    ASSERT_TRUE(img.has_value()) << path << ": " << img.error().message;
    EXPECT_EQ(img->width, 80u);
    EXPECT_EQ(img->height, 60u);
    ASSERT_EQ(img->pixels.size(), 80u * 60u * 4u);
    // The centre of the 80 by 60 picture is compared with a tolerance, since JPEG is lossy and may
    // not give back pure red.
    EXPECT_THAT(pixel_at(img->pixels, 80, 40, 30), IsNear(255, 0, 0, 255)) << path;
  }
}

TEST(ImageCodecs, UnreadableFiles) {
  auto missing = image::read_dimensions(fixtures().dir() / "missing.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, HasSubstr("No such file or directory"));

  auto text = image::decode_file(fixtures().text());
  ASSERT_FALSE(text.has_value());
  // The decoder's wording is left open; only an empty message would fail.
  EXPECT_FALSE(text.error().message.empty());

  ov_testing::TempDir dir;
  ASSERT_TRUE(ov_core::sys::write_file_atomic(dir / "bad.webp", "RIFF\x10\0\0\0WEBPVP8 junk").has_value());
  EXPECT_FALSE(image::decode_file(dir / "bad.webp").has_value());
  EXPECT_FALSE(image::read_dimensions(dir / "bad.webp").has_value());
}

TEST(ImageCodecs, FitWithinKeepsTheAspectInsideTheBox) {
  struct Case {
    image::Size source, box, fitted;
  };
  // The smaller of the two scales wins: 80x60 in 100x100 takes 1.25, not 1.67, and gives 100x75.
  // Sides are rounded to the nearest pixel, so 101.25 becomes 101 and 666.67 becomes 667, but
  // never to zero: 4000x1 would be 0.025 high and stays 1. The last case shows that small sources
  // are enlarged.
  const Case cases[] = {
      {{80, 60}, {100, 100}, {100, 75}},  {{1920, 1080}, {320, 320}, {320, 180}},
      {{1080, 1920}, {320, 180}, {101, 180}}, {{4000, 1}, {100, 100}, {100, 1}},
      {{10, 10}, {10, 10}, {10, 10}},     {{3, 2}, {1000, 1000}, {1000, 667}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image::fit_within(c.source, c.box), c.fitted) << c.source.width << "x" << c.source.height;
  }
}

// Resampling a flat picture must give the same colour at any size, even when the aspect changes.
// The alpha of 90 matters: colours multiplied by it and not divided back would come out darker.
// The corners are checked because a filter reaches past the picture there.
TEST(ImageCodecs, ResizeKeepsFlatColoursAndAlpha) {
  image::RgbaImage img = image::RgbaImage::filled(7, 3, 10, 200, 30, 90);
  image::RgbaImage up = image::resize_exact(img.view(), 50, 40);
  image::RgbaImage down = image::resize_exact(img.view(), 2, 2);
  for (const auto* out : {&up, &down}) {
    ASSERT_EQ(out->pixels.size(), static_cast<std::size_t>(out->width) * out->height * 4);
    EXPECT_THAT(pixel_at(out->pixels, out->width, 0, 0), IsNear(10, 200, 30, 90));
    EXPECT_THAT(pixel_at(out->pixels, out->width, out->width - 1, out->height - 1), IsNear(10, 200, 30, 90));
  }
}

TEST(ImageCodecs, OverlayClipsAtTheCanvasEdges) {
  image::RgbaImage canvas = image::RgbaImage::filled(4, 4, 0, 0, 0, 255);
  image::RgbaImage top = image::RgbaImage::filled(3, 3, 255, 255, 255, 255);
  // At (-1, 2) the 3x3 square spans columns -1 to 1 and rows 2 to 4, so only columns 0 to 1 and
  // rows 2 to 3 land on the canvas. The checks take two pixels inside that part and two just
  // outside it.
  image::overlay(canvas, top.view(), -1, 2);
  EXPECT_EQ(pixel_at(canvas.pixels, 4, 0, 2), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(pixel_at(canvas.pixels, 4, 1, 3), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(pixel_at(canvas.pixels, 4, 2, 3), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(pixel_at(canvas.pixels, 4, 0, 1), (Rgba{0, 0, 0, 255}));
}

}  // namespace
