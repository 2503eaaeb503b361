// Stills, the Ken Burns frame and frame sheets, read back through the image codecs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "ov/core/sys/files.hpp"
#include "ov/engine/image.hpp"
#include "ov/engine/video_io/stills.hpp"
#include "ov/testing/media_fixtures.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace vio = ov_engine::video_io;
namespace image = ov_engine::image;
using ov_engine::EngineError;
using ov_engine::testing::pixel_at;
using ov_engine::testing::Rgba;
using ::testing::HasSubstr;

// A picture whose red is 2 x column and green 2 x row, so samples tell where they came from.
image::RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
  // Blue stays 77 and alpha 255 everywhere, so a blue of 77 marks a pixel as picture and not
  // background. Red and green saturate at 255 from column or row 128 on (2 x 127 = 254), so
  // positions can only be told apart below that.
  image::RgbaImage img = image::RgbaImage::filled(w, h, 0, 0, 0, 255);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(2 * x, 255));
      p[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(2 * y, 255));
      p[2] = 77;
    }
  }
  return img;
}

TEST(ExportStill, WritesExactPixelsAndMakesFolders) {
  ov_testing::TempDir dir;
  image::RgbaImage img = gradient(7, 5);
  // This is the first pixel's alpha. Its colour is (0, 0, 77), so premultiplying on the way would
  // turn the blue into about 39 and fail the comparison below.
  img.pixels[3] = 128;  // straight alpha survives
  std::vector<std::uint8_t> longer = img.pixels;
  longer.insert(longer.end(), 40, 0xAB);  // bytes past width x height x 4 are ignored

  const fs::path out = dir / "a" / "b" / "still.png";
  auto written = vio::export_still_png(7, 5, longer, out);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  auto back = image::decode_file(out);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->width, 7u);
  EXPECT_EQ(back->height, 5u);
  // Compared with the 140 bytes of the picture itself, not the 180 bytes that were passed in.
  EXPECT_EQ(back->pixels, img.pixels);
}

TEST(ExportStill, ShortBufferIsAMediaErrorAfterTheFolderIsMade) {
  ov_testing::TempDir dir;
  const fs::path out = dir / "made" / "still.png";
  // 399 bytes, one short of the 400 that 10 x 10 RGBA needs, so the size check has to be exact.
  std::vector<std::uint8_t> short_buffer(10 * 10 * 4 - 1);
  auto written = vio::export_still_png(10, 10, short_buffer, out);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "Media probe/decode error: Invalid RGBA8 buffer dimensions");
  EXPECT_TRUE(fs::is_directory(dir / "made"));
  EXPECT_FALSE(fs::exists(out));

  // The byte count must not be worked out in 32 bits: there 0xFFFFFFFF x 0xFFFFFFFF x 4 wraps to
  // 4, and the 399-byte buffer would pass as long enough.
  auto huge = vio::export_still_png(0xFFFFFFFFu, 0xFFFFFFFFu, short_buffer, dir / "huge.png");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().display(), "Media probe/decode error: Invalid RGBA8 buffer dimensions");
}

TEST(ExportStill, FormatFollowsTheExtension) {
  ov_testing::TempDir dir;
  image::RgbaImage img = gradient(4, 4);
  // The upper-case name shows that the extension's case doesn't matter. Only dimensions are read
  // back, because JPEG does not keep pixel values exactly.
  for (const char* name : {"s.PNG", "s.webp", "s.jpg", "s.bmp"}) {
    auto written = vio::export_still_png(4, 4, img.pixels, dir / name);
    ASSERT_TRUE(written.has_value()) << name << ": " << written.error().display();
    auto size = image::read_dimensions(dir / name);
    ASSERT_TRUE(size.has_value()) << name;
    EXPECT_EQ(*size, (image::Size{4, 4})) << name;
  }
  // An unknown extension and a missing one both fail as an Image error, a different kind from the
  // media error a short buffer gives.
  for (const char* name : {"s.xyz", "noext"}) {
    auto written = vio::export_still_png(4, 4, img.pixels, dir / name);
    ASSERT_FALSE(written.has_value()) << name;
    EXPECT_EQ(written.error().kind(), EngineError::Kind::Image) << name;
  }
}

TEST(ExportStill, FolderThatCannotBeMadeIsAnIoError) {
  ov_testing::TempDir dir;
  // A regular file sits where the path needs a folder, so creating "sub" beneath it must fail.
  ASSERT_TRUE(ov_core::sys::write_file_atomic(dir / "file", "x").has_value());
  // Four bytes are exactly one RGBA pixel, so the buffer's size can't be what causes the error.
  std::vector<std::uint8_t> px(4, 255);
  auto written = vio::export_still_png(1, 1, px, dir / "file" / "sub" / "s.png");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), EngineError::Kind::Io);
  EXPECT_THAT(written.error().display(), HasSubstr("IO error: "));
}

TEST(KenBurns, SameShapeFillsTheOutputAndZoomNeverGoesBelowOne) {
  // 192x108 and 128x72 are both 16:9, so no bars are due. A bar pixel would have blue 5 instead of
  // 77, which the loop over the whole output would catch.
  image::RgbaImage src = gradient(192, 108);
  auto at1 = vio::render_still_ken_burns_rgba8(src, 128, 72, 1.0f, 0.0f);
  ASSERT_EQ(at1.size(), 128u * 72u * 4u);
  for (std::uint32_t y = 0; y < 72; ++y) {
    for (std::uint32_t x = 0; x < 128; ++x) ASSERT_EQ(pixel_at(at1, 128, x, y).b, 77) << x << "," << y;
  }
  // A zoom of 0.5 is raised to 1, so the bytes match the first render exactly instead of showing a
  // shrunken picture.
  EXPECT_EQ(vio::render_still_ken_burns_rgba8(src, 128, 72, 0.5f, 0.0f), at1);
  // Corners sample the source's corners.
  EXPECT_EQ(pixel_at(at1, 128, 0, 0), (Rgba{0, 0, 77, 255}));
}

TEST(KenBurns, TallSourceIsFramedByBars) {
  // 1080x1920 into 1280x720: the picture covers columns 438 to 842.
  image::RgbaImage src = image::RgbaImage::filled(1080, 1920, 200, 100, 50, 255);
  // The fit is by height: 720 / 1920 = 0.375, so the picture is 1080 x 0.375 = 405 columns wide
  // and starts at (1280 - 405) / 2 = 437.5. Columns 437 and 843 are the nearest bar columns on
  // either side.
  auto out = vio::render_still_ken_burns_rgba8(src, 1280, 720, 1.0f, 0.0f);
  ASSERT_EQ(out.size(), 1280u * 720u * 4u);
  for (std::uint32_t y : {0u, 360u, 719u}) {
    EXPECT_EQ(pixel_at(out, 1280, 0, y), (Rgba{5, 5, 5, 255}));
    EXPECT_EQ(pixel_at(out, 1280, 437, y), (Rgba{5, 5, 5, 255}));
    EXPECT_EQ(pixel_at(out, 1280, 438, y), (Rgba{200, 100, 50, 255}));
    EXPECT_EQ(pixel_at(out, 1280, 842, y), (Rgba{200, 100, 50, 255}));
    EXPECT_EQ(pixel_at(out, 1280, 843, y), (Rgba{5, 5, 5, 255}));
  }
}

TEST(KenBurns, ZoomSamplesTheMiddleAndPanMovesTheWindow) {
  // 101 columns: column c has red 2c, so red / 2 is the sampled source column.
  image::RgbaImage src = gradient(101, 101);

  // At zoom 2 the window is the middle half of the source, from a quarter to three quarters of its
  // 100-column span: columns 25 to 75, or red 50 to 150.
  auto zoomed = vio::render_still_ken_burns_rgba8(src, 101, 101, 2.0f, 0.0f);
  int min_red = 255;
  int max_red = 0;
  for (std::uint32_t x = 0; x < 101; ++x) {
    int red = pixel_at(zoomed, 101, x, 50).r;
    min_red = std::min(min_red, red);
    max_red = std::max(max_red, red);
  }
  EXPECT_EQ(min_red, 50);  // source column 25
  EXPECT_LE(max_red, 150);  // at most source column 75
  EXPECT_GE(max_red, 148);

  // Pan is a fraction of the source's width: 0.25 x 100 starts the window at column 25. Output
  // column 76 is the first past the end, as 76 / 101 + 0.25 exceeds 1, and from there sampling is
  // clamped to column 100, whose red is 200.
  auto panned = vio::render_still_ken_burns_rgba8(src, 101, 101, 1.0f, 0.25f);
  EXPECT_EQ(pixel_at(panned, 101, 0, 50).r, 50);  // starts a quarter in
  // The last quarter repeats the source's last column.
  for (std::uint32_t x = 76; x < 101; ++x) EXPECT_EQ(pixel_at(panned, 101, x, 50).r, 200) << x;
  EXPECT_LT(pixel_at(panned, 101, 74, 50).r, 200);

  // A negative pan runs off the other side: output columns under 0.25 x 101 = 25.25 fall before
  // the source and repeat its column 0.
  auto left = vio::render_still_ken_burns_rgba8(src, 101, 101, 1.0f, -0.25f);
  for (std::uint32_t x = 0; x < 25; ++x) EXPECT_EQ(pixel_at(left, 101, x, 50).r, 0) << x;
}

TEST(KenBurns, InterpolatesBetweenNeighbours) {
  // 2x1 black to white over 10x5 (same shape): column x samples sx = x / 10.
  image::RgbaImage src = image::RgbaImage::filled(2, 1, 0, 0, 0, 255);
  // Bytes 4 to 6 are the second pixel's red, green and blue; its alpha is already 255 from the
  // fill.
  src.pixels[4] = src.pixels[5] = src.pixels[6] = 255;
  auto out = vio::render_still_ken_burns_rgba8(src, 10, 5, 1.0f, 0.0f);
  for (std::uint32_t x = 0; x < 10; ++x) {
    // 255 x / 10 with the fraction dropped (float rounding may land one below a whole value).
    EXPECT_NEAR(pixel_at(out, 10, x, 2).r, 255 * x / 10, 1) << x;
    EXPECT_EQ(pixel_at(out, 10, x, 2).a, 255);
  }
  EXPECT_EQ(pixel_at(out, 10, 5, 2).r, 127);  // 127.5 truncated, not rounded
}

TEST(KenBurns, EmptySourceGivesTheBackground) {
  image::RgbaImage src;
  // A default image has no pixels to sample, yet the result must still be a full 3x2 buffer, with
  // background in each of its six pixels.
  auto out = vio::render_still_ken_burns_rgba8(src, 3, 2, 1.0f, 0.0f);
  ASSERT_EQ(out.size(), 3u * 2u * 4u);
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(pixel_at(out, 3, i % 3, i / 3), (Rgba{5, 5, 5, 255}));
}

vio::SheetFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                      std::uint8_t a = 255) {
  // The buffer comes from a filled image, so it holds exactly w x h x 4 bytes, as a valid frame
  // must. A test that wants a bad frame cuts it down afterwards.
  image::RgbaImage img = image::RgbaImage::filled(w, h, r, g, b, a);
  return {w, h, std::move(img.pixels)};
}

image::RgbaImage read_sheet(const fs::path& path) {
  auto img = image::decode_file(path);
  // EXPECT and not ASSERT, because gtest's ASSERT macros can only be used in functions returning
  // void. A failed decode is recorded and the caller gets an empty image.
  EXPECT_TRUE(img.has_value());
  return img ? std::move(*img) : image::RgbaImage{};
}

TEST(FrameSheet, FiveFramesInFourColumns) {
  ov_testing::TempDir dir;
  // The sizes differ on purpose: smaller, larger and square frames must all be scaled to the 32x18
  // cell. The square one is stretched, with no bars, which the corner checks below prove.
  std::vector<vio::SheetFrame> frames = {solid(64, 36, 255, 0, 0), solid(64, 36, 0, 255, 0),
                                         solid(64, 36, 0, 0, 255), solid(16, 16, 255, 255, 0),
                                         solid(320, 180, 0, 255, 255)};
  const fs::path out = dir / "sheets" / "sheet.png";
  auto written = vio::render_frame_sheet(frames, 4, 32, 18, out);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  image::RgbaImage sheet = read_sheet(out);
  // Four columns of 32 make 128. Five frames need two rows, so the height is 2 x 18 = 36.
  ASSERT_EQ(sheet.width, 128u);
  ASSERT_EQ(sheet.height, 36u);
  const Rgba expected_centres[] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(pixel_at(sheet.pixels, 128, 32 * i + 16, 9), expected_centres[i]) << i;
    EXPECT_EQ(pixel_at(sheet.pixels, 128, 32 * i, 0), expected_centres[i]) << i;  // the whole cell
    EXPECT_EQ(pixel_at(sheet.pixels, 128, 32 * i + 31, 17), expected_centres[i]) << i;
  }
  EXPECT_EQ(pixel_at(sheet.pixels, 128, 0, 18), (Rgba{0, 255, 255, 255}));   // frame 4 at (0, 18)
  EXPECT_EQ(pixel_at(sheet.pixels, 128, 31, 35), (Rgba{0, 255, 255, 255}));
  // The second row has one frame and three unused cells, which keep the sheet's background of 13,
  // not the 5 of the Ken Burns bars.
  for (std::uint32_t x : {32u, 64u, 127u}) EXPECT_EQ(pixel_at(sheet.pixels, 128, x, 30), (Rgba{13, 13, 13, 255}));
}

TEST(FrameSheet, ZeroColumnsMeansOneColumn) {
  ov_testing::TempDir dir;
  std::vector<vio::SheetFrame> frames = {solid(4, 4, 255, 0, 0), solid(4, 4, 0, 255, 0), solid(4, 4, 0, 0, 255)};
  // Zero columns must not reach a division. Taken as one column, three frames stack to 3 x 6 = 18
  // rows, and row 15 lies in the third cell.
  ASSERT_TRUE(vio::render_frame_sheet(frames, 0, 10, 6, dir / "s.png").has_value());
  image::RgbaImage sheet = read_sheet(dir / "s.png");
  EXPECT_EQ(sheet.width, 10u);
  EXPECT_EQ(sheet.height, 18u);
  EXPECT_EQ(pixel_at(sheet.pixels, 10, 5, 15), (Rgba{0, 0, 255, 255}));
}

TEST(FrameSheet, ShortFrameLeavesItsCellEmpty) {
  ov_testing::TempDir dir;
  vio::SheetFrame bad = solid(100, 100, 255, 0, 0);
  // One byte short of the 40000 that 100x100 RGBA needs. The sheet is still written, and the bad
  // frame keeps its place, so the blue frame stays in the third cell and does not move up.
  bad.rgba.resize(39999);
  std::vector<vio::SheetFrame> frames = {solid(8, 8, 0, 255, 0), std::move(bad), solid(8, 8, 0, 0, 255)};
  ASSERT_TRUE(vio::render_frame_sheet(frames, 3, 8, 8, dir / "s.png").has_value());
  image::RgbaImage sheet = read_sheet(dir / "s.png");
  ASSERT_EQ(sheet.width, 24u);
  EXPECT_EQ(pixel_at(sheet.pixels, 24, 4, 4), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(pixel_at(sheet.pixels, 24, 12, 4), (Rgba{13, 13, 13, 255}));
  EXPECT_EQ(pixel_at(sheet.pixels, 24, 20, 4), (Rgba{0, 0, 255, 255}));
}

TEST(FrameSheet, TransparentFramesCompositeOverTheBackground) {
  ov_testing::TempDir dir;
  std::vector<vio::SheetFrame> frames = {solid(4, 4, 255, 255, 255, 0), solid(4, 4, 255, 0, 0, 128)};
  ASSERT_TRUE(vio::render_frame_sheet(frames, 2, 4, 4, dir / "s.png").has_value());
  image::RgbaImage sheet = read_sheet(dir / "s.png");
  EXPECT_EQ(pixel_at(sheet.pixels, 8, 1, 1), (Rgba{13, 13, 13, 255}));
  Rgba half = pixel_at(sheet.pixels, 8, 5, 1);
  // Alpha 128 over the background of 13 gives red 255 x 128/255 + 13 x 127/255, about 134.5, and
  // green about 6.5. The tolerance of 1 allows for either rounding.
  EXPECT_NEAR(half.r, 134, 1);
  EXPECT_NEAR(half.g, 6, 1);
  EXPECT_EQ(half.a, 255);
}

TEST(FrameSheet, NoFramesWritesNothing) {
  ov_testing::TempDir dir;
  // The empty list is refused before the folder is made, unlike a short buffer in
  // export_still_png, which leaves its new folder behind.
  auto written = vio::render_frame_sheet({}, 4, 32, 18, dir / "new" / "s.png");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "Media probe/decode error: No frames to render into frame sheet");
  EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST(FrameSheet, FolderFailureAndOversizedSheet) {
  ov_testing::TempDir dir;
  ASSERT_TRUE(ov_core::sys::write_file_atomic(dir / "file", "x").has_value());
  std::vector<vio::SheetFrame> frames = {solid(2, 2, 1, 2, 3)};
  auto blocked = vio::render_frame_sheet(frames, 1, 2, 2, dir / "file" / "s.png");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), EngineError::Kind::Io);

  // Width past 32 bits: refused before any pixel is allocated.
  auto wide = vio::render_frame_sheet(frames, 0x10000, 0x10000, 1, dir / "wide.png");
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().kind(), EngineError::Kind::Image);
}

}  // namespace
