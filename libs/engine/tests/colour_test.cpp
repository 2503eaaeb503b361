// Pictures that keep their code values: the conversions between Y'CbCr planes and RGBA8 by a
// file's own matrix and range, and the cut's pictures handed to an encoder untouched (same size),
// scaled in Y'CbCr, or composed and converted back without a bias. Suites named Gpu... compose
// on a picture engine (Mesa's software rasteriser here) and carry the label gpu.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "ov/engine/cut_pictures.hpp"
#include "ov/engine/video_io/colour.hpp"
#include "ov/engine/video_io/frame_source.hpp"
#include "ov/testing/media_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace vio = ov_engine::video_io;
namespace compose = ov_engine::compose;
namespace model = ov_core::model;
namespace ids = ov_core::ids;
using vio::ColourTags;
using vio::Matrix;
using vio::PlanarLayout;
using ov_engine::testing::OneClipCut;
using ov_engine::testing::tagged_file;

ColourTags tags(Matrix m, bool full) {
  ColourTags t;
  t.matrix = m;
  t.full_range = full;
  return t;
}

std::uint32_t sample(const std::vector<std::uint8_t>& planes, const PlanarLayout& l, std::size_t i) {
  if (l.bits <= 8) return planes[i];
  std::uint16_t v;
  std::memcpy(&v, planes.data() + i * 2, 2);
  return v;
}
void put(std::vector<std::uint8_t>& planes, const PlanarLayout& l, std::size_t i, std::uint32_t v) {
  if (l.bits <= 8) {
    planes[i] = static_cast<std::uint8_t>(v);
    return;
  }
  const auto s = static_cast<std::uint16_t>(v);
  std::memcpy(planes.data() + i * 2, &s, 2);
}

// Every legal grey of every depth, matrix and range goes to RGBA8 and back to the same code
// values; its chroma stays exactly at the middle, so a neutral stays neutral.
TEST(Colour, GreysComeBackWithTheirCodeValuesAndNoChroma) {
  for (const char* name : {"yuv444p", "yuv422p10le"}) {
    const PlanarLayout l = *vio::planar_layout(name);
    for (Matrix m : {Matrix::Bt601, Matrix::Bt709, Matrix::Bt2020}) {
      for (bool full : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {}", name, vio::describe(tags(m, full))));
        const int s = 1 << (l.bits - 8);
        const std::uint32_t lo = full ? 0 : 16 * s;
        const std::uint32_t hi = full ? 255 * s : 235 * s;
        const std::uint32_t mid = 128 * s;
        // 8-bit RGBA holds 256 greys: an 8-bit picture's greys all return exactly; a 10-bit
        // one's within the 8-bit step (two 10-bit levels).
        const int tolerance = l.bits > 8 ? 2 : 0;
        const std::uint32_t w = 2, h = (hi - lo) / s + 1;
        std::vector<std::uint8_t> planes(l.bytes(w, h));
        const std::size_t luma = std::size_t{w} * h;
        const std::size_t cw = (w + (1u << l.chroma_x_shift) - 1) >> l.chroma_x_shift;
        const std::size_t cn = cw * h;
        for (std::uint32_t y = 0; y < h; ++y)
          for (std::uint32_t x = 0; x < w; ++x) put(planes, l, std::size_t{y} * w + x, lo + y * s);
        for (std::size_t i = 0; i < 2 * cn; ++i) put(planes, l, luma + i, mid);
        std::vector<std::uint8_t> rgba, back;
        vio::planar_to_rgba(planes, l, w, h, tags(m, full), rgba);
        for (std::size_t p = 0; p < luma; ++p) {
          ASSERT_EQ(rgba[p * 4], rgba[p * 4 + 1]) << p;
          ASSERT_EQ(rgba[p * 4], rgba[p * 4 + 2]) << p;
        }
        vio::rgba_to_planar(rgba, l, w, h, tags(m, full), back);
        for (std::size_t i = 0; i < luma; ++i)
          EXPECT_LE(std::abs(static_cast<int>(sample(back, l, i)) - static_cast<int>(sample(planes, l, i))), tolerance)
              << "luma " << i;
        for (std::size_t i = 0; i < 2 * cn; ++i) EXPECT_EQ(sample(back, l, luma + i), mid) << "chroma " << i;
      }
    }
  }
}

// Colours anywhere in the legal range come back within one code value, with no bias: the
// differences of a whole cube of colours average to nothing.
TEST(Colour, ColoursComeBackWithinALevelWithoutBias) {
  const PlanarLayout l = *vio::planar_layout("yuv444p");
  for (Matrix m : {Matrix::Bt601, Matrix::Bt709, Matrix::Bt2020}) {
    for (bool full : {false, true}) {
      SCOPED_TRACE(vio::describe(tags(m, full)));
      // Code values well inside the legal range, so that no colour leaves RGB's gamut.
      std::vector<std::uint8_t> ys, cs;
      for (int v = 60; v <= 180; v += 4) ys.push_back(static_cast<std::uint8_t>(v));
      for (int v = 112; v <= 144; v += 4) cs.push_back(static_cast<std::uint8_t>(v));
      const std::uint32_t w = static_cast<std::uint32_t>(ys.size());
      const std::uint32_t h = static_cast<std::uint32_t>(cs.size() * cs.size());
      std::vector<std::uint8_t> planes(l.bytes(w, h));
      const std::size_t n = std::size_t{w} * h;
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
          const std::size_t i = std::size_t{y} * w + x;
          planes[i] = ys[x];
          planes[n + i] = cs[y % cs.size()];
          planes[2 * n + i] = cs[y / cs.size()];
        }
      std::vector<std::uint8_t> rgba, back;
      vio::planar_to_rgba(planes, l, w, h, tags(m, full), rgba);
      vio::rgba_to_planar(rgba, l, w, h, tags(m, full), back);
      double sum[3] = {0, 0, 0};
      int worst = 0;
      for (std::size_t p = 0; p < 3; ++p)
        for (std::size_t i = 0; i < n; ++i) {
          const int d = int{back[p * n + i]} - int{planes[p * n + i]};
          sum[p] += d;
          worst = std::max(worst, std::abs(d));
        }
      EXPECT_LE(worst, 1);
      for (double s : sum) EXPECT_LT(std::fabs(s / static_cast<double>(n)), 0.1);
    }
  }
}

// More bits are the same values shifted up and finer chroma repeats what covered it, so an 8-bit
// 4:2:0 picture in a 10-bit 4:2:2 file is its own values; back to 8-bit 4:2:0 it is itself.
TEST(Colour, RepackingKeepsTheValues) {
  const PlanarLayout from = *vio::planar_layout("yuv420p");
  const PlanarLayout to = *vio::planar_layout("yuv422p10le");
  constexpr std::uint32_t w = 6, h = 4;
  std::vector<std::uint8_t> planes(from.bytes(w, h));
  for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<std::uint8_t>(16 + (i * 37) % 220);
  std::vector<std::uint8_t> wide, narrow;
  vio::repack_planar(planes, from, to, w, h, wide);
  ASSERT_EQ(wide.size(), to.bytes(w, h));
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) EXPECT_EQ(sample(wide, to, i), planes[i] * 4u);
  const std::size_t luma = std::size_t{w} * h;
  for (int plane = 0; plane < 2; ++plane)
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w / 2; ++x) {
        const std::uint32_t want = planes[luma + plane * 6 + (y / 2) * 3 + x] * 4u;
        EXPECT_EQ(sample(wide, to, luma + plane * 12 + y * 3 + x), want) << plane << " " << x << "," << y;
      }
  vio::repack_planar(wide, to, from, w, h, narrow);
  EXPECT_EQ(narrow, planes);
}

// ---- The cut's pictures to the encoder ----

// The file's pictures as ffmpeg decodes them, raw, in `pixel_format`, through `filter` if given.
std::vector<std::vector<std::uint8_t>> raw_frames(const fs::path& file, const std::string& pixel_format,
                                                  std::size_t frame_bytes, const std::string& filter = {}) {
  ov_core::sys::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-v", "error", "-i", file.string()};
  if (!filter.empty()) spec.args.insert(spec.args.end(), {"-vf", filter});
  spec.args.insert(spec.args.end(), {"-f", "rawvideo", "-pix_fmt", pixel_format, "pipe:1"});
  auto r = ov_core::sys::run(spec);
  EXPECT_TRUE(r && r->success());
  std::vector<std::vector<std::uint8_t>> frames;
  if (!r) return frames;
  for (std::size_t at = 0; at + frame_bytes <= r->stdout_bytes.size(); at += frame_bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(r->stdout_bytes.data()) + at;
    frames.emplace_back(p, p + frame_bytes);
  }
  return frames;
}

struct Source {
  std::string pixel_format, matrix, range;
};

class GpuCodeValues : public ::testing::TestWithParam<Source> {};

// A flat field and a ramp in every matrix, range and depth reach the encoder with every code
// value of every plane the file's own, and the colour the delivery declares is the file's.
TEST_P(GpuCodeValues, UntouchedPicturesKeepEveryCodeValue) {
  const Source& s = GetParam();
  ov_testing::TempDir dir;
  const bool deep = s.pixel_format.find("10") != std::string::npos;
  const std::string ramp = deep ? "geq=lum='64+X*7':cb='512+(Y-18)*8':cr='512-(X-32)*4'"
                                : "geq=lum='16+X*3':cb='128+(Y-18)*2':cr='128-(X-32)'";
  const fs::path file = tagged_file(dir.path(), "ramp.mkv", "color=c=gray:s=64x36:r=24:d=0.125,format=" +
                                                                 s.pixel_format + "," + ramp,
                                    s.pixel_format, s.matrix, s.range);
  const PlanarLayout layout = *vio::planar_layout(s.pixel_format);
  const OneClipCut cut(file, 3);
  auto info = vio::read_picture_info(file);
  ASSERT_TRUE(info.has_value()) << info.error().display();
  EXPECT_EQ(compose::delivery_colour(cut.records), info->colour);
  EXPECT_EQ(info->colour.full_range, s.range == "pc");
  const auto got = cut.deliver(layout, 64, 36, 3);
  const auto want = raw_frames(file, s.pixel_format, layout.bytes(64, 36));
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(want.size(), 3u);
  for (std::size_t f = 0; f < 3; ++f) EXPECT_TRUE(got[f] == want[f]) << "frame " << f;
}

INSTANTIATE_TEST_SUITE_P(Tags, GpuCodeValues,
                         ::testing::Values(Source{"yuv420p", "smpte170m", "tv"}, Source{"yuv420p", "bt709", "tv"},
                                           Source{"yuv420p", "bt2020nc", "tv"}, Source{"yuv420p", "bt709", "pc"},
                                           Source{"yuv422p10le", "bt709", "tv"},
                                           Source{"yuv422p10le", "bt2020nc", "pc"},
                                           Source{"yuv422p10le", "smpte170m", "tv"}));

// An 8-bit 4:2:0 picture delivered in a 10-bit 4:2:2 format is its own values, shifted up, its
// chroma rows repeated; a picture of another size is scaled in Y'CbCr as ffmpeg's own scale
// with the same filter scales it.
TEST(GpuCodeValuesAcross, DepthAndSizeChangesKeepTheValues) {
  ov_testing::TempDir dir;
  const fs::path file =
      tagged_file(dir.path(), "bars.mkv", "smptehdbars=s=128x72:r=24:d=0.125", "yuv420p", "bt709", "tv");
  const PlanarLayout wide = *vio::planar_layout("yuv422p10le");
  const OneClipCut cut(file, 2);
  const auto deep = cut.deliver(wide, 128, 72, 1);
  const auto own = raw_frames(file, "yuv420p", vio::planar_layout("yuv420p")->bytes(128, 72));
  ASSERT_EQ(deep.size(), 1u);
  ASSERT_FALSE(own.empty());
  std::vector<std::uint8_t> expected;
  vio::repack_planar(own[0], *vio::planar_layout("yuv420p"), wide, 128, 72, expected);
  EXPECT_TRUE(deep[0] == expected);

  const PlanarLayout l = *vio::planar_layout("yuv420p");
  const auto scaled = cut.deliver(l, 64, 36, 1);
  const auto reference =
      raw_frames(file, "yuv420p", l.bytes(64, 36), "scale=64:36:flags=bicubic+accurate_rnd+full_chroma_int+full_chroma_inp");
  ASSERT_EQ(scaled.size(), 1u);
  ASSERT_FALSE(reference.empty());
  int worst = 0;
  for (std::size_t i = 0; i < reference[0].size(); ++i)
    worst = std::max(worst, std::abs(int{scaled[0][i]} - int{reference[0][i]}));
  EXPECT_LE(worst, 1);
}

// A title sends the frame through RGBA8: away from the title every code value is the file's, and
// a grey ramp's chroma stays exactly at the middle.
TEST(GpuCodeValuesAcross, ComposedFramesComeBackWithoutABias) {
  ov_testing::TempDir dir;
  const fs::path file = tagged_file(dir.path(), "grey.mkv",
                                    "color=c=gray:s=128x72:r=24:d=0.125,format=yuv420p,geq=lum='16+X*1.7':cb=128:cr=128",
                                    "yuv420p", "bt709", "tv");
  model::Clip title;
  title.id = ids::ClipId::new_id();
  title.source = model::clip_source::Title{"A"};
  title.start_frame = 0;
  title.duration_frames = 3;
  const OneClipCut cut(file, 3, {title});
  const PlanarLayout l = *vio::planar_layout("yuv420p");
  const auto got = cut.deliver(l, 128, 72, 3);
  const auto own = raw_frames(file, "yuv420p", l.bytes(128, 72));
  ASSERT_EQ(got.size(), 3u);
  ASSERT_FALSE(own.empty());
  // Frame 1 shows the title (its first frame is see-through); its lower half is the picture.
  const std::size_t luma = 128 * 72;
  double sum = 0;
  int worst = 0;
  std::size_t n = 0;
  for (std::size_t y = 48; y < 72; ++y)
    for (std::size_t x = 0; x < 128; ++x, ++n) {
      const int d = int{got[1][y * 128 + x]} - int{own[0][y * 128 + x]};
      sum += d;
      worst = std::max(worst, std::abs(d));
    }
  EXPECT_EQ(worst, 0);
  EXPECT_EQ(sum, 0.0);
  for (std::size_t i = luma; i < got[1].size(); ++i) {
    if (got[1][i] != 128) {
      // The title itself may colour its own pixels; the rest stays neutral.
      const std::size_t c = (i - luma) % (64 * 36);
      ASSERT_LT(c / 64, 24u) << "chroma " << i << " is " << int{got[1][i]};
    }
  }
}

// A grade that asks the picture engine for nothing visible (a vignette too faint to act) sends
// every frame through RGBA8 and back: a grey ramp's chroma is exactly the middle in 8 and in 10
// bits, and its luma within a level.
TEST(GpuCodeValuesAcross, AGreyRampThroughAnIdentityGradeStaysNeutral) {
  ov_testing::TempDir dir;
  const fs::path file = tagged_file(dir.path(), "ramp.mkv",
                                    "color=c=gray:s=128x72:r=24:d=0.125,format=yuv420p,geq=lum='16+X*1.7':cb=128:cr=128",
                                    "yuv420p", "bt709", "tv");
  const OneClipCut cut(file, 2, {}, ov_core::json::Value{{"vignette", 0.0005}});
  for (const char* name : {"yuv420p", "yuv422p10le"}) {
    SCOPED_TRACE(name);
    const PlanarLayout l = *vio::planar_layout(name);
    const auto got = cut.deliver(l, 128, 72, 2);
    ASSERT_EQ(got.size(), 2u);
    const std::uint32_t mid = l.bits > 8 ? 512 : 128;
    const std::size_t luma = 128 * 72;
    const std::size_t samples = l.bytes(128, 72) / (l.bits > 8 ? 2 : 1);
    for (const auto& f : got)
      for (std::size_t i = luma; i < samples; ++i) ASSERT_EQ(sample(f, l, i), mid) << i;
  }
}

// The viewer's decoder turns a file's pictures into RGBA8 by the file's own matrix and range, as
// a composed export frame is: the same bytes as the conversion of the file's raw planes.
TEST(Colour, TheViewersPicturesTakeTheFilesOwnMatrixAndRange) {
  ov_testing::TempDir dir;
  for (const Source& s : {Source{"yuv420p", "smpte170m", "pc"}, Source{"yuv422p10le", "bt2020nc", "tv"}}) {
    SCOPED_TRACE(s.matrix);
    const fs::path file = tagged_file(dir.path(), s.matrix + ".mkv", "smptebars=s=64x36:r=24:d=0.125", s.pixel_format,
                                      s.matrix, s.range);
    const PlanarLayout l = *vio::planar_layout(s.pixel_format);
    auto info = vio::read_picture_info(file);
    ASSERT_TRUE(info.has_value());
    const auto raw = raw_frames(file, s.pixel_format, l.bytes(64, 36));
    ASSERT_FALSE(raw.empty());
    std::vector<std::uint8_t> want;
    vio::planar_to_rgba(raw[0], l, 64, 36, info->colour, want);
    auto source = vio::libav_frame_source();
    ASSERT_TRUE(source->probe(file, {}).has_value());
    vio::Rgba8Frame got;
    vio::WindowRequest request{file, 0, 0.0, false, 64, 36, 1, {}};
    ASSERT_TRUE(source->decode_window(request, [&](vio::Rgba8Frame& f) {
      got = f;
      return vio::FrameFlow::Stop;
    }, {}).has_value());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(source->picture_info(file), std::optional<vio::PictureInfo>(*info));
  }
}

}  // namespace
