// The unified picture shader through the engine, on the machine's GPU (llvmpipe here). Expected
// bytes may differ by 1 from one GPU to another.
#include <gmock/gmock.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <string>

#include "picture_fixture.hpp"

namespace ov_engine::gpu::testing {
namespace {

using ::testing::HasSubstr;

class GpuPictureEngine : public PictureTest {};

// One row of the table: a single input colour, the settings applied to it and the bytes expected
// back. It stays a plain aggregate so that rows can name just the settings they change.
struct GoldenCase {
  const char* name;
  Rgba in;
  GradeParams grade;
  ChromaKeyParams key;
  float opacity;
  Rgba want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GoldenCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// The key is always enabled here. Alpha is 0 up to the tolerance and back to full at tolerance +
// softness: with 0.1 and 0.1, a colour 0.15 away is half way and 255 becomes 128. Spill defaults
// to 0 so that those rows change alpha alone.
ChromaKeyParams key_of(float r, float g, float b, float tolerance, float softness, float spill = 0.0f) {
  return {.color = {r, g, b}, .tolerance = tolerance, .softness = softness, .spill = spill, .enabled = true};
}

// Turns a byte into the 0 to 1 value the key colour uses, so a row can set a key at a chosen
// distance from its input: byte(100) - 0.15f is 0.15 away in red alone.
constexpr float byte(int v) { return static_cast<float>(v) / 255.0f; }

class GpuPictureGolden : public PictureTest, public ::testing::WithParamInterface<GoldenCase> {};

// A uniform 5 x 3 frame: without vignette every pixel has the same outcome.
TEST_P(GpuPictureGolden, UniformFrameGivesTheExpectedBytes) {
  const GoldenCase& c = GetParam();
  const uint32_t w = 5, h = 3;
  auto out = engine().process_frame_rgba8(w, h, solid(w, h, c.in), c.grade, c.key, c.opacity);
  ASSERT_TRUE(out) << out.error().display();
  // The frame is uniform, so the largest difference over all its bytes tests each pixel, and
  // printing the first one is enough to show what came back.
  EXPECT_LE(max_difference(*out, solid(w, h, c.want)), 1)
      << "got " << int{(*out)[0]} << "," << int{(*out)[1]} << "," << int{(*out)[2]} << "," << int{(*out)[3]};
}

const GoldenCase kGolden[] = {
    {"exposure_plus_one", {128, 128, 128, 255}, {.exposure = 1.0f}, {}, 1.0f, {176, 176, 176, 255}},
    {"gamma_two", {128, 128, 128, 255}, {.gamma = {2.0f, 2.0f, 2.0f}}, {}, 1.0f, {181, 181, 181, 255}},
    {"saturation_zero_on_red", {255, 0, 0, 255}, {.saturation = 0.0f}, {}, 1.0f, {127, 127, 127, 255}},
    {"contrast_two_keeps_middle_grey", {118, 118, 118, 255}, {.contrast = 2.0f}, {}, 1.0f, {118, 118, 118, 255}},
    {"contrast_two_pushes_200", {200, 200, 200, 255}, {.contrast = 2.0f}, {}, 1.0f, {252, 252, 252, 255}},
    {"temperature_one", {128, 128, 128, 255}, {.temperature = 1.0f}, {}, 1.0f, {147, 128, 105, 255}},
    // Values above 1 are kept by the shader and clamped by the read-back; below 0 is cut.
    {"above_one_clamps", {200, 100, 255, 255}, {.exposure = 3.0f}, {}, 1.0f, {255, 255, 255, 255}},
    {"below_zero_cuts", {200, 100, 50, 255}, {.lift = {-1.0f, -1.0f, -1.0f}}, {}, 1.0f, {0, 0, 0, 255}},
    {"opacity_half", {10, 120, 240, 255}, {}, {}, 0.5f, {10, 120, 240, 128}},
    {"opacity_zero_keeps_graded_colour", {128, 128, 128, 255}, {.exposure = 1.0f}, {}, 0.0f, {176, 176, 176, 0}},
    // The key.
    {"key_colour_itself", {0, 255, 0, 255}, {}, key_of(0.0f, 1.0f, 0.0f, 0.1f, 0.1f), 1.0f, {0, 255, 0, 0}},
    {"key_half_way", {100, 100, 100, 255}, {}, key_of(byte(100) - 0.15f, byte(100), byte(100), 0.1f, 0.1f), 1.0f,
     {100, 100, 100, 128}},
    {"key_far_keeps_alpha", {255, 0, 0, 200}, {}, key_of(0.0f, 1.0f, 0.0f, 0.1f, 0.1f), 1.0f, {255, 0, 0, 200}},
    {"key_softness_zero_is_0_001", {100, 100, 100, 255}, {},
     key_of(byte(100) - 0.1005f, byte(100), byte(100), 0.1f, 0.0f), 1.0f, {100, 100, 100, 128}},
    {"key_softness_zero_outside", {100, 100, 100, 255}, {},
     key_of(byte(100) - 0.102f, byte(100), byte(100), 0.1f, 0.0f), 1.0f, {100, 100, 100, 255}},
    {"blue_key_never_touches_green", {50, 200, 60, 255}, {}, key_of(0.0f, 0.0f, 1.0f, 0.1f, 0.1f, 1.0f), 1.0f,
     {50, 200, 60, 255}},
    // Green key, opaque pixel: half the spill amount pulls green half way to (r + b) / 2 in
    // linear light: linear(200) = 0.5776, avg(linear 50, linear 60) = 0.0390 -> 0.3081 -> 151.
    {"green_key_spill_on_opaque_pixel", {50, 200, 60, 255}, {}, key_of(0.0f, 1.0f, 0.0f, 0.1f, 0.1f, 1.0f), 1.0f,
     {50, 151, 60, 255}},
};

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Golden, GpuPictureGolden, ::testing::ValuesIn(kGolden),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpuPictureEngine, NeutralSettingsReturnEveryByte) {
  const uint32_t w = 64, h = 17;
  const auto in = pattern(w, h);
  auto out = engine().process_frame_rgba8(w, h, in, GradeParams{}, ChromaKeyParams{}, 1.0f);
  ASSERT_TRUE(out) << out.error().display();
  // Even neutral settings take the bytes to linear light and back, so a rounding step of 1 is
  // allowed.
  EXPECT_LE(max_difference(*out, in), 1);
}

TEST_F(GpuPictureEngine, FrameThirtyThreeWideComesBackTightlyPacked) {
  // 33 * 8 bytes of half floats need 512-byte rows in the read-back.
  EXPECT_EQ(readback_row_bytes(33), 512u);
  // A pixel takes 8 bytes and rows are rounded up to a multiple of 256: 32 * 8 = 256 fits exactly,
  // while 33 * 8 = 264 goes up to 512.
  EXPECT_EQ(readback_row_bytes(32), 256u);
  const uint32_t w = 33, h = 9;
  const auto in = pattern(w, h);
  auto out = engine().process_frame_rgba8(w, h, in, GradeParams{}, ChromaKeyParams{}, 1.0f);
  ASSERT_TRUE(out) << out.error().display();
  // The padding must be gone from the result: 33 * 9 * 4 = 1188 bytes. Padding left in would also
  // shift each row after the first.
  ASSERT_EQ(out->size(), size_t{33} * 9 * 4);
  EXPECT_LE(max_difference(*out, in), 1);
}

TEST_F(GpuPictureEngine, VignetteDarkensFromTheCornerNotTheCentre) {
  const uint32_t w = 16, h = 10;
  const Rgba grey{180, 180, 180, 255};
  auto strong = engine().process_frame_rgba8(w, h, solid(w, h, grey), GradeParams{.vignette = 1.0f}, {}, 1.0f);
  ASSERT_TRUE(strong) << strong.error().display();
  // Pixel (0, 0) has uv (-1, -1), the farthest point from the centre, where full strength gives
  // black. Alpha is not darkened.
  const Rgba corner = pixel_at(*strong, w, 0, 0);
  EXPECT_EQ(corner.r, 0);
  EXPECT_EQ(corner.g, 0);
  EXPECT_EQ(corner.b, 0);
  EXPECT_EQ(corner.a, 255);
  // Pixel (8, 5) has uv (0, 0), so the vignette leaves it as it was.
  const Rgba centre = pixel_at(*strong, w, w / 2, h / 2);
  EXPECT_NEAR(centre.r, 180, 1);
  EXPECT_NEAR(centre.b, 180, 1);
  // The far corner's uv is (1 - 2/w, 1 - 2/h): dark, not black.
  EXPECT_GT(pixel_at(*strong, w, w - 1, h - 1).r, 0);
  EXPECT_LT(pixel_at(*strong, w, w - 1, h - 1).r, 120);

  // A strength this small must not show anywhere, the corner included.
  auto faint = engine().process_frame_rgba8(w, h, solid(w, h, grey), GradeParams{.vignette = 0.0005f}, {}, 1.0f);
  ASSERT_TRUE(faint) << faint.error().display();
  EXPECT_LE(max_difference(*faint, solid(w, h, grey)), 1);
}

TEST_F(GpuPictureEngine, OpacityTouchesOnlyAlpha) {
  const uint32_t w = 12, h = 7;
  auto in = pattern(w, h);
  // The pattern's alpha is made opaque first, so that one expected value fits each pixel: 255 *
  // 0.5 = 127.5, rounded to 128.
  for (size_t i = 3; i < in.size(); i += 4) in[i] = 255;
  auto out = engine().process_frame_rgba8(w, h, in, GradeParams{}, ChromaKeyParams{}, 0.5f);
  ASSERT_TRUE(out) << out.error().display();
  for (size_t i = 0; i < out->size(); ++i) {
    if (i % 4 == 3) ASSERT_EQ((*out)[i], 128) << "pixel " << i / 4;
    else ASSERT_NEAR((*out)[i], in[i], 1) << "byte " << i;
  }
}

TEST_F(GpuPictureEngine, WrongSourceLengthFailsBeforeTheGpu) {
  // 4 x 2 pixels need 32 bytes, so this is one byte short.
  const std::vector<uint8_t> short_frame(31);
  auto out = engine().process_frame_rgba8(4, 2, short_frame, GradeParams{}, ChromaKeyParams{}, 1.0f);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), EngineError::gpu("Source buffer size mismatch for 4x2"));
  EXPECT_EQ(out.error().display(), "GPU initialization error: Source buffer size mismatch for 4x2");

  // A frame without pixels is refused the same way, before any texture is made.
  auto empty = engine().process_frame_rgba8(0, 5, {}, GradeParams{}, ChromaKeyParams{}, 1.0f);
  // An empty buffer has the right length for 0 x 5, so a length check alone would let it through;
  // the zero size needs its own refusal.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), EngineError::Kind::Gpu);
}

TEST_F(GpuPictureEngine, TooLargeFrameIsAnErrorAndTheEngineStaysUsable) {
  // One pixel wider than the device allows. The buffer has the right length, so the call gets as
  // far as making the source texture.
  const uint32_t w = engine().device().info().max_texture_dimension_2d + 1;
  const std::vector<uint8_t> wide(size_t{w} * 4);
  auto out = engine().process_frame_rgba8(w, 1, wide, GradeParams{}, ChromaKeyParams{}, 1.0f);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), EngineError::Kind::Gpu);
  // The message carries the label of the texture that could not be made, which tells which step
  // failed.
  EXPECT_THAT(out.error().text(), HasSubstr("ov_src_rgba8"));

  // The same engine is used again: a failed size must not leave half-made objects behind for the
  // next call.
  auto again = engine().process_frame_rgba8(2, 2, solid(2, 2, {9, 8, 7, 6}), GradeParams{}, {}, 1.0f);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_LE(max_difference(*again, solid(2, 2, {9, 8, 7, 6})), 1);
}

// The engine keeps its textures and buffers for the last frame size: calls that change the
// size back and forth, or change only the settings, give what a fresh engine gives.
TEST_F(GpuPictureEngine, KeptObjectsGiveWhatAFreshEngineGives) {
  auto fresh = PictureEngine::from_device(engine().device());
  ASSERT_TRUE(fresh) << fresh.error().display();
  struct Call {
    uint32_t w, h;
    GradeParams grade;
  };
  // The order matters: the same size with another grade, a smaller size, the first size again,
  // then one differing only in height, which a comparison of widths would miss.
  const Call calls[] = {{16, 8, {}}, {16, 8, {.exposure = 1.0f}}, {5, 3, {.saturation = 0.2f}},
                        {16, 8, {.vignette = 0.8f}}, {16, 9, {}}};
  for (const Call& c : calls) {
    const auto in = pattern(c.w, c.h);
    auto kept = engine().process_frame_rgba8(c.w, c.h, in, c.grade, ChromaKeyParams{}, 1.0f);
    ASSERT_TRUE(kept) << kept.error().display();
    // A new engine for each call has nothing kept from an earlier size. It shares the device, so
    // the bytes are compared exactly, without the usual tolerance of 1.
    auto once = PictureEngine::from_device(engine().device());
    ASSERT_TRUE(once) << once.error().display();
    auto made = once->process_frame_rgba8(c.w, c.h, in, c.grade, ChromaKeyParams{}, 1.0f);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(*kept, *made) << c.w << "x" << c.h;
  }
}

TEST(FrameUniforms, HoldTheGradeKeyAndOpacityAtTheirOffsets) {
  const GradeParams grade{1.5f, 1.1f, 0.9f, 0.2f, -0.3f, {0.01f, 0.02f, 0.03f}, {1.2f, 1.3f, 1.4f},
                          {0.7f, 0.8f, 0.9f}, 0.4f};
  const ChromaKeyParams key{.color = {0.1f, 0.9f, 0.2f}, .tolerance = 0.15f, .softness = 0.05f, .spill = 0.6f,
                            .enabled = true};
  const FrameUniforms u = FrameUniforms::from(grade, key, 0.75f);
  float f[28];
  // The shader reads this struct by byte offset, so the test looks at its raw memory: 28 floats,
  // 112 bytes. Single values fill the first 48 bytes, then the grade's three vectors start at 64 -
  // 16 = 48, 64 and 80 and the key colour at 96, each taking 16 bytes.
  std::memcpy(f, &u, sizeof f);
  const float want[28] = {1.5f, 1.1f, 0.9f, 0.2f, -0.3f, 0.4f, 1.0f, 0.15f, 0.05f, 0.6f, 0.75f, 0.0f, 0.01f, 0.02f,
                          0.03f, 0.0f, 1.2f, 1.3f, 1.4f, 1.0f, 0.7f, 0.8f, 0.9f, 1.0f, 0.1f, 0.9f, 0.2f, 1.0f};
  for (int i = 0; i < 28; ++i) EXPECT_EQ(f[i], want[i]) << "offset " << i * 4;
  // The flag travels as a float, 1 for enabled and 0 for not.
  EXPECT_EQ(FrameUniforms::from(grade, ChromaKeyParams{}, 1.0f).key_enabled, 0.0f);
}

TEST(GpuPictureEngineDevice, MissingLibraryIsNoAdapter) {
  const char* old = std::getenv("OV_WEBGPU_LIB");
  // The value is copied because setenv may overwrite the text that getenv points to; afterwards
  // the pointer only tells whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("OV_WEBGPU_LIB", "/nonexistent/libwebgpu_wrapper.so", 1);
  // The variable is put back before the first assertion, since a failing ASSERT leaves the test at
  // once and later tests would then look for the library in the wrong place.
  auto made = PictureEngine::new_headless();
  if (old) ::setenv("OV_WEBGPU_LIB", saved.c_str(), 1);
  else ::unsetenv("OV_WEBGPU_LIB");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().display(), "GPU initialization error: No compatible GPU adapter found");
}

TEST(GpuPictureEngineDevice, EngineOnASharedDeviceUsesThatDevice) {
  auto device = ov_gpu::Device::create({.label = "shared-window-device"});
  ASSERT_TRUE(device) << device.error().message;
  auto engine = PictureEngine::from_device(*device);
  ASSERT_TRUE(engine) << engine.error().display();
  // The label is the one given to the device above, so the engine did not create a device of its
  // own.
  EXPECT_EQ(engine->device().label(), "shared-window-device");
  auto out = engine->process_frame_rgba8(3, 3, solid(3, 3, {128, 128, 128, 255}), GradeParams{.exposure = 1.0f}, {},
                                         1.0f);
  ASSERT_TRUE(out) << out.error().display();
  // One stop of exposure on 128 gives 176, as in the exposure_plus_one row, so the shared device
  // really does the work.
  EXPECT_NEAR((*out)[0], 176, 1);
}

}  // namespace
}  // namespace ov_engine::gpu::testing
