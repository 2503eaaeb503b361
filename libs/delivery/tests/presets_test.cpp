// Each preset's encoder arguments driving the media engine's writer: every preset's file
// declares the colour the delivery gives it and keeps the picture's colours in their places.
// Suites named Gpu... compose on a picture engine (Mesa's software rasteriser here) and carry the
// label gpu.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "ov/core/sys/process.hpp"
#include "ov/delivery/presets.hpp"
#include "ov/engine/cut_pictures.hpp"
#include "ov/engine/video_io/colour.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/testing/media_fixtures.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace vio = ov_engine::video_io;
namespace compose = ov_engine::compose;
using ov_engine::testing::fixtures;
using ov_engine::testing::IsNear;
using ov_engine::testing::OneClipCut;
using ov_engine::testing::pixel_at;
using ov_engine::testing::tagged_file;
using vio::ColourTags;
using vio::Matrix;

// Every preset's file declares the colour the delivery gives it: here a BT.601 full-range
// source's.
TEST(GpuCodeValuesAcross, TheMasterDeclaresItsColour) {
  ov_testing::TempDir dir;
  const fs::path file =
      tagged_file(dir.path(), "sd.mkv", "testsrc=s=320x240:r=24:d=0.125", "yuv420p", "smpte170m", "pc");
  const OneClipCut cut(file, 2);
  const ColourTags colour = compose::delivery_colour(cut.records);
  EXPECT_EQ(colour.matrix, Matrix::Bt601);
  EXPECT_TRUE(colour.full_range);
  for (const auto& preset : ov_delivery::presets()) {
    SCOPED_TRACE(std::string(preset.name));
    vio::EncodeSettings settings{320, 240, 24, vio::VideoCodec::H264, preset.video_args, {}, colour};
    const fs::path out = dir.path() / fmt::format("master_{}.{}", static_cast<int>(preset.preset), preset.extension);
    auto writer = vio::FrameWriter::start(settings, std::nullopt, out);
    ASSERT_TRUE(writer.has_value()) << writer.error().display();
    ASSERT_TRUE(writer->pipe_format().has_value());
    for (const auto& frame : cut.deliver(*writer->pipe_format(), 320, 240, 2))
      ASSERT_TRUE(writer->write_planar(frame).has_value());
    ASSERT_TRUE(writer->finish().has_value());
    ov_core::sys::ProcessSpec spec;
    spec.program = "ffprobe";
    spec.args = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                 "stream=color_space,color_range,color_primaries,color_transfer", "-of", "default=nw=1",
                 out.string()};
    auto r = ov_core::sys::run(spec);
    ASSERT_TRUE(r && r->success());
    // ProRes and DNxHR declare no range: their masters are made limited range.
    EXPECT_THAT(r->stdout_bytes, ::testing::HasSubstr(preset.extension == "mov" ? "color_range=tv" : "color_range=pc"));
    EXPECT_EQ(writer->settings().colour.full_range, preset.extension != "mov");
    EXPECT_THAT(r->stdout_bytes, ::testing::HasSubstr("color_space=smpte170m"));
    EXPECT_THAT(r->stdout_bytes, ::testing::HasSubstr("color_primaries=smpte170m"));
  }
}

// Every delivery preset's encoder takes frames converted to its own pixel format before the
// pipe: a picture of two colours, side by side, comes back with each colour on its side.
TEST(Encode, EachPresetKeepsThePicturesColoursAndPlaces) {
  constexpr std::uint32_t kW = 256, kH = 144;
  vio::Rgba8Frame frame(std::size_t{kW} * kH * 4);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const bool left = x < kW / 2;
      const std::size_t i = (std::size_t{y} * kW + x) * 4;
      frame[i] = left ? 200 : 20;
      frame[i + 1] = left ? 30 : 60;
      frame[i + 2] = left ? 40 : 220;
      frame[i + 3] = 255;
    }
  }
  namespace delivery = ov_delivery;
  for (auto preset : {delivery::Preset::H264Mp4, delivery::Preset::HevcMp4, delivery::Preset::ProResHqMov,
                      delivery::Preset::DnxhrHqMov, delivery::Preset::DnxhrHqxMov}) {
    const auto& spec = delivery::preset_spec(preset);
    vio::EncodeSettings settings{kW, kH, 24, vio::VideoCodec::H264, spec.video_args, spec.audio_args};
    const fs::path out = fixtures().dir() / "presets" / fmt::format("two.{}", spec.extension);
    auto writer = vio::FrameWriter::start(settings, std::nullopt, out);
    ASSERT_TRUE(writer.has_value()) << spec.name << ": " << writer.error().display();
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(writer->write(frame).has_value()) << spec.name;
    ASSERT_TRUE(writer->finish().has_value()) << spec.name;
    auto back = vio::decode_frame_rgba8(out, 0.1, kW, kH);
    ASSERT_TRUE(back.has_value()) << spec.name;
    EXPECT_THAT(pixel_at(*back, kW, 32, 72), IsNear(200, 30, 40, 255)) << spec.name;
    EXPECT_THAT(pixel_at(*back, kW, 224, 72), IsNear(20, 60, 220, 255)) << spec.name;
  }
}

}  // namespace
