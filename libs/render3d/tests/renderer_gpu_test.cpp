// Renders on this machine's GPU (Mesa's software rasteriser here). Suites named Gpu... carry
// the CTest label gpu. Pixels are compared with the shading model evaluated on the processor,
// within 2 levels of 255.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "ov/render3d/renderer.hpp"

namespace ov_3d::renderer {
namespace {

using ::testing::HasSubstr;
using Rgba = std::array<int, 4>;
using Color3 = std::array<float, 3>;

constexpr int kTolerance = 2;

// Pixels are four bytes each, row after row, without padding. A default Image is 0 x 0 with no
// bytes, and render() returns one when the renderer reports an error.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;

  Rgba pixel(uint32_t x, uint32_t y) const {
    // With too few bytes, as after a failed render, the result is -1 in each channel. Its alpha is
    // 256 away from the 255 that opaque() expects, so a comparison fails instead of reading past
    // the buffer. Only the end of the buffer is checked: x must stay below width, or the next row
    // is read.
    if (bytes.size() < (size_t{y} * width + x + 1) * 4) return {-1, -1, -1, -1};
    const size_t i = (size_t{y} * width + x) * 4;
    return {bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]};
  }
  // For 33 x 33 this is pixel (16, 16), whose middle lies at 16.5 / 33 = 0.5 of the image. An even
  // size has no such pixel: the result lies half a pixel off the axis.
  Rgba centre() const { return pixel(width / 2, height / 2); }
};

// Rounds to the nearest level, halves upwards: 0.5 x 255 = 127.5 gives 128. Values outside 0 to 1
// are clamped first.
int to_byte(float x) { return static_cast<int>(std::lround(std::clamp(x, 0.0f, 1.0f) * 255.0f)); }
Rgba opaque(const Color3& c) { return {to_byte(c[0]), to_byte(c[1]), to_byte(c[2]), 255}; }

::testing::AssertionResult near(const Rgba& got, const Rgba& want, int tolerance = kTolerance) {
  for (size_t c = 0; c < 4; ++c) {
    // The first channel out of tolerance ends the comparison, but the message shows both colours
    // whole. The result also converts to bool, which lets loops count mismatches without reporting
    // each one.
    if (std::abs(got[c] - want[c]) > tolerance) {
      return ::testing::AssertionFailure() << "got (" << got[0] << ", " << got[1] << ", " << got[2] << ", " << got[3]
                                           << "), want (" << want[0] << ", " << want[1] << ", " << want[2] << ", "
                                           << want[3] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// ---- The shading model on the processor ----

Vec3 vec(const std::array<float, 4>& a) { return {a[0], a[1], a[2]}; }
float length(Vec3 v) { return std::sqrt(math::dot(v, v)); }
// Has no guard for a zero vector, unlike normalize_or_up: dividing by zero would spread NaN
// through the reference colour, so callers must pass a non-zero length.
Vec3 unit(Vec3 v) { return v * (1.0f / length(v)); }
float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }
// Distance to the nearest whole-number line of x or z, whichever is closer. For a = 0.3 the
// fraction of 0.8 less 0.5 gives 0.3; for a = 1.0 the fraction of 1.5 less 0.5 gives 0, on the
// line.
float grid_distance(float x, float z) {
  auto d = [](float a) { return std::abs((a + 0.5f) - std::floor(a + 0.5f) - 0.5f); };
  return std::min(d(x), d(z));
}
// Needs e0 < e1. The result is 0 up to e0 and 1 from e1, with a smooth cubic between them.
float smoothstep(float e0, float e1, float x) {
  const float t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3.0f - 2.0f * t);
}

// Returns the expected colour at surface point p with unit normal n, ready for opaque(). The
// fourth components of the uniforms carry scalars: light0_pos the key's intensity, light0_col its
// falloff distance, light1_dir the second light's intensity and params the exposure. The albedo is
// a copy because the floor grid is added to it before lighting.
Color3 beauty_reference(Vec3 p, Vec3 n, Color3 albedo, Material m, const CameraUniforms& u) {
  const Vec3 to_eye = vec(u.eye_pos) - p;
  const float dist = length(to_eye);
  const Vec3 v = unit(to_eye);
  // The lower limit caps the highlight's exponent: roughness 0 counts as 0.06, which gives 96 - 90
  // x 0.06 = 90.6 below.
  const float rough = std::clamp(m.roughness, 0.06f, 1.0f);
  const float metal = clamp01(m.metallic);
  // Only upward faces near or below ground level get the grid. Walls have n.y = 0 and skip it; a
  // floor whose top is at y = 0 qualifies.
  if (p.y < 0.02f && n.y > 0.9f) {
    const float minor = 1.0f - smoothstep(0.012f, 0.028f, grid_distance(p.x, p.z));
    const float major = 1.0f - smoothstep(0.006f, 0.016f, grid_distance(p.x * 0.2f, p.z * 0.2f));
    // The grid fades linearly with distance from the eye and is gone from 22 m; at 5 m about 0.77
    // of it is left.
    const float fade = clamp01(1.0f - dist / 22.0f);
    const Color3 minor_tint{0.05f, 0.07f, 0.10f};
    const Color3 major_tint{0.10f, 0.14f, 0.20f};
    // The tints add up. A five-metre line is also a metre line, so it receives both.
    for (size_t c = 0; c < 3; ++c) albedo[c] += minor_tint[c] * minor * fade + major_tint[c] * major * fade;
  }
  const float power = 96.0f + (6.0f - 96.0f) * rough;
  const float spec_scale = 0.25f + 0.75f * metal;

  const Vec3 to_key = vec(u.light0_pos) - p;
  const Vec3 l0 = unit(to_key);
  // The falloff counts as at least 1 m. With the key 0.8 m away and a falloff of 0.5 m, a = 1 -
  // 0.8 / 1 = 0.2, not 0. It is squared where the key's contribution is summed, giving 0.04.
  const float a = clamp01(1.0f - length(to_key) / std::max(u.light0_col[3], 1.0f));
  // Clamping the dot product at 0 before pow matters: a negative base with a fractional exponent
  // gives NaN.
  const float spec0 = std::pow(std::max(math::dot(n, unit(l0 + v)), 0.0f), power) * spec_scale;
  const float diff0 = std::max(math::dot(n, l0), 0.0f);

  // light1_dir points the way the light travels, so it is reversed to point from the surface
  // towards the light. This light has no position and does not weaken with distance.
  const Vec3 l1 = unit(vec(u.light1_dir) * -1.0f);
  const float spec1 = std::pow(std::max(math::dot(n, unit(l1 + v)), 0.0f), power) * spec_scale;
  const float diff1 = std::max(math::dot(n, l1), 0.0f);

  const Color3 hemi_lo{0.06f, 0.07f, 0.09f};
  const Color3 hemi_hi{0.16f, 0.19f, 0.25f};
  // Maps the normal's height to a blend weight: 0 facing down, 0.5 for a wall, 1 facing up.
  const float hw = n.y * 0.5f + 0.5f;
  const Color3 fog_color{0.05f, 0.06f, 0.08f};
  // Fog begins at 12 m and reaches its cap at 12 + 28 x 0.55 = 27.4 m. At 20 m it is 8 / 28, about
  // 0.29.
  const float fog = std::clamp((dist - 12.0f) / 28.0f, 0.0f, 0.55f);
  Color3 out{};
  for (size_t c = 0; c < 3; ++c) {
    // The highlight is added outside the albedo product, so it takes the light's colour and not
    // the surface's.
    const float c0 = u.light0_col[c] * u.light0_pos[3] * a * a * (albedo[c] * diff0 + spec0);
    const float c1 = u.light1_col[c] * u.light1_dir[3] * (albedo[c] * diff1 + spec1);
    const float hemi = hemi_lo[c] + (hemi_hi[c] - hemi_lo[c]) * hw;
    // Exposure scales the light before the tone curve. Fog is mixed in after the curve, so
    // exposure does not change the fog's own colour, and the 1 / 2.2 power comes last.
    const float x = (c0 + c1 + albedo[c] * hemi) * u.params[3];
    const float tone = clamp01(x * (2.51f * x + 0.03f) / (x * (2.43f * x + 0.59f) + 0.14f));
    out[c] = std::pow(tone + (fog_color[c] - tone) * fog, 1.0f / 2.2f);
  }
  return out;
}

Color3 clay_reference(Vec3 n) {
  // Two fixed directions weighted 0.78 and 0.22, plus a constant 0.16. A face towards +z gets only
  // the first, k = 0.38 x 0.78 + 0.16 = 0.46; a face towards -z gets only the second, k = 0.60 x
  // 0.22 + 0.16 = 0.29. There is no tone curve or gamma step.
  const float k = std::max(math::dot(n, unit({0.45f, 0.80f, 0.38f})), 0.0f) * 0.78f +
                  std::max(math::dot(n, unit({-0.6f, 0.3f, -0.5f})), 0.0f) * 0.22f + 0.16f;
  return {clamp01(0.74f * k), clamp01(0.73f * k), clamp01(0.71f * k)};
}

// ---- Scenes ----

// The demo's camera (36 mm sensor, 50 mm at 0 s, f/2.8), nothing else.
Scene3D bare_scene() {
  Scene3D s = Scene3D::demo_night_drive();
  s.objects.clear();
  // With the list empty, a beauty render depends on what camera_uniforms supplies for absent
  // lights; the "default lights" case relies on this.
  s.lights.clear();
  return s;
}

// A plain box of any size: a model's bounds (a Box longer than 3.5 m would be drawn as a car).
SceneObject box_object(std::string id, Vec3 center, Vec3 size, Color3 color = {0.5f, 0.5f, 0.5f},
                       Color3 matte = {1.0f, 1.0f, 1.0f}, Material material = {0.5f, 0.0f}) {
  SceneObject o;
  o.id = id;
  // The id has already been copied, so it can be moved here. Later lines must read o.name, since
  // id is left in an unspecified state.
  o.name = std::move(id);
  o.shape = scene::GltfRef{"models/" + o.name + ".glb", size};
  // The object has no keys, so it stays at this position whatever time is rendered.
  o.base_position = center;
  o.color = color;
  o.matte_color = matte;
  o.roughness = material.roughness;
  o.metallic = material.metallic;
  return o;
}

// A large wall whose face toward the eye at (x, 1.5, 0) lies at z = face_z: facing +z when
// face_z is negative, -z when positive.
SceneObject wall(float face_z, Color3 color = {0.5f, 0.5f, 0.5f}, Color3 matte = {1, 1, 1}, Material m = {0.5f, 0.0f}) {
  // Moves the centre half the 0.1 m thickness away from the eye: for face_z = -5 the box is
  // centred at -5.05 and its near face lies exactly at -5.
  const float half = face_z < 0 ? -0.05f : 0.05f;
  return box_object("wall", {0.0f, 1.5f, face_z + half}, {400.0f, 400.0f, 0.1f}, color, matte, m);
}

// The axis is horizontal at the height of the wall's centre, so it meets a wall() face squarely at
// (x, 1.5, face_z). The sign must not be 0, or eye and target coincide.
CameraOverride looking_along_z(float x, float sign) { return {{x, 1.5f, 0.0f}, {x, 1.5f, sign}}; }

// One renderer serves a whole suite, so the device is set up once and not per test. The aliases
// below give the same fixture different suite names; each suite creates and releases its own
// renderer through these static functions.
class GpuRendererTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = Renderer3D::new_headless();
    // A failed assertion returns from here with renderer_ still null; the check in SetUp then
    // keeps a test body from dereferencing it.
    ASSERT_TRUE(made) << made.error();
    renderer_ = std::make_unique<Renderer3D>(std::move(*made));
  }
  // Releases the GPU objects when the suite ends instead of leaving them to static destruction at
  // process exit.
  static void TearDownTestSuite() { renderer_.reset(); }
  void SetUp() override { ASSERT_TRUE(renderer_) << "no renderer"; }

  static const Renderer3D& renderer() { return *renderer_; }

  // Odd sizes put the centre pixel's centre on the view axis.
  static Image render(const Scene3D& scene, RenderPassMode pass, std::optional<CameraOverride> over = std::nullopt,
                      uint32_t width = 33, uint32_t height = 33, float time = 0.0f) {
    auto bytes = renderer_->render_scene_rgba8(scene, width, height, pass, over, time);
    if (!bytes) {
      // ASSERT macros cannot be used in a function that returns a value, so the failure is
      // recorded and an empty Image returned, whose pixels match no opaque colour.
      ADD_FAILURE() << "render failed: " << bytes.error();
      return {};
    }
    // The size is read before the bytes are moved out on the next line.
    EXPECT_EQ(bytes->size(), size_t{width} * height * 4);
    return Image{width, height, std::move(*bytes)};
  }

 private:
  static inline std::unique_ptr<Renderer3D> renderer_;
};

// ---- Set-up ----

TEST(RendererSetup, NoAdapterWhenTheGpuLibraryIsMissing) {
  const char* old = std::getenv("OV_WEBGPU_LIB");
  // Copied because the text getenv points to may change once setenv is called.
  const std::string saved = old ? old : "";
  ::setenv("OV_WEBGPU_LIB", "/nonexistent/libwebgpu_wrapper.so", 1);
  auto made = Renderer3D::new_headless();
  // Restored before the assertions: a failed ASSERT returns at once and would leave the false path
  // to later tests. A variable that was unset is removed again, not set to an empty string.
  if (old) ::setenv("OV_WEBGPU_LIB", saved.c_str(), 1); else ::unsetenv("OV_WEBGPU_LIB");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "No compatible GPU adapter for 3D renderer");
}

TEST(RendererSetup, EmptyDeviceGivesARendererWhoseRendersFail) {
  // from_device returns a renderer and no error, so an empty device shows itself only when
  // something is rendered.
  const Renderer3D r = Renderer3D::from_device(ov_gpu::Device{});
  auto bytes = r.render_scene_rgba8(Scene3D::demo_night_drive(), 8, 8, RenderPassMode::PbrBeauty, std::nullopt, 0);
  ASSERT_FALSE(bytes);
  EXPECT_THAT(bytes.error(), HasSubstr("the GPU device is empty"));
}

using GpuRendererSetup = GpuRendererTest;

TEST_F(GpuRendererSetup, HeadlessRendererHoldsItsPipelineAndLayout) {
  EXPECT_EQ(renderer().device().label(), "orvane-3d-engine");
  EXPECT_EQ(renderer().pipeline().label(), "ov_3d_pipeline");
  EXPECT_EQ(renderer().bind_group_layout().label(), "ov_3d_bgl");
  EXPECT_EQ(renderer().max_image_side(), 8192u);
}

TEST_F(GpuRendererSetup, FromDeviceSharesTheCallersDevice) {
  auto device = ov_gpu::Device::create({.label = "window-device"});
  ASSERT_TRUE(device) << device.error().message;
  const Renderer3D shared = Renderer3D::from_device(*device);
  EXPECT_EQ(shared.device().label(), "window-device");
  EXPECT_EQ(shared.max_image_side(), device->info().max_texture_dimension_2d);
  auto bytes = shared.render_scene_rgba8(Scene3D::demo_night_drive(), 8, 8, RenderPassMode::Depth, std::nullopt, 0);
  ASSERT_TRUE(bytes) << bytes.error();
  // 8 x 8 x 4 bytes: rows must come back packed at 32 bytes each, although WebGPU copies textures
  // to buffers with rows aligned to 256 bytes.
  EXPECT_EQ(bytes->size(), 256u);
  // The caller's device still serves its own work.
  auto buffer = device->create_buffer({.label = "still_mine", .size = 16, .usage = ov_gpu::BufferUsage::CopyDst});
  EXPECT_TRUE(buffer) << buffer.error();
}

// ---- Sizes and clear colours ----

using GpuRender = GpuRendererTest;

TEST_F(GpuRender, ByteCountsAndSizeLimits) {
  const Scene3D demo = Scene3D::demo_night_drive();
  struct Ok {
    uint32_t w, h;
  };
  for (Ok s : {Ok{100, 50}, Ok{1, 1}, Ok{8192, 1}, Ok{1, 300}}) {
    auto bytes = renderer().render_scene_rgba8(demo, s.w, s.h, RenderPassMode::PbrBeauty, std::nullopt, 0);
    ASSERT_TRUE(bytes) << s.w << "x" << s.h << ": " << bytes.error();
    EXPECT_EQ(bytes->size(), size_t{s.w} * s.h * 4);
  }
  // Covers zero sides, one past the limit, and a size whose byte count would overflow 64 bits, so
  // the refusal has to rest on the sides themselves.
  for (Ok s : {Ok{0, 10}, Ok{10, 0}, Ok{0, 0}, Ok{8193, 1}, Ok{1, 8193}, Ok{UINT32_MAX, UINT32_MAX}}) {
    auto bytes = renderer().render_scene_rgba8(demo, s.w, s.h, RenderPassMode::PbrBeauty, std::nullopt, 0);
    ASSERT_FALSE(bytes) << s.w << "x" << s.h;
    EXPECT_THAT(bytes.error(), HasSubstr("out of range")) << bytes.error();
  }
}

TEST_F(GpuRender, EmptySceneIsItsClearColourInEveryPass) {
  const Scene3D empty = bare_scene();
  for (RenderPassMode pass : scene::kRenderPassModes) {
    const Image img = render(empty, pass, std::nullopt, 70, 9);  // rows narrower than their 512-byte pitch
    const Rgba want = opaque(clear_color(pass));
    // Mismatches are counted so that a wrong pass gives one message and not up to 630.
    int wrong = 0;
    for (uint32_t y = 0; y < img.height; ++y)
      for (uint32_t x = 0; x < img.width; ++x) wrong += near(img.pixel(x, y), want, 1) ? 0 : 1;
    EXPECT_EQ(wrong, 0) << scene::display_name(pass) << ": " << near(img.pixel(0, 0), want, 1).message();
  }
  // The loop takes its expected colours from clear_color itself and would follow a change there;
  // this line pins the beauty colour to fixed numbers.
  EXPECT_TRUE(near(opaque(clear_color(RenderPassMode::PbrBeauty)), {10, 13, 18, 255}, 0));
}

TEST_F(GpuRender, DemoSceneInEveryPass) {
  const Scene3D demo = Scene3D::demo_night_drive();
  // Filled in kRenderPassModes order, so the index equals the pass number: 0 beauty, 2 depth, 3
  // object matte.
  std::vector<Image> images;
  for (RenderPassMode pass : scene::kRenderPassModes) {
    const Image img = render(demo, pass, std::nullopt, 97, 55);
    ASSERT_EQ(img.bytes.size(), 97u * 55u * 4u);
    for (size_t i = 3; i < img.bytes.size(); i += 4) ASSERT_EQ(img.bytes[i], 255) << "alpha";
    // The sky above the set is clear; where the camera looks there is geometry.
    const Rgba clear = opaque(clear_color(pass));
    EXPECT_TRUE(near(img.pixel(48, 0), clear, 1)) << scene::display_name(pass);
    EXPECT_FALSE(near(img.centre(), clear, 4)) << scene::display_name(pass);
    images.push_back(img);
  }
  // At 0 s the camera's axis meets the road (its top at y = 0) beyond the target.
  const scene::CameraPose pose = demo.camera.evaluate(0.0f);
  const Vec3 axis = pose.target - pose.position;
  // The axis drops -axis.y for each of its own lengths, so height divided by that drop, times the
  // length, gives the metres to y = 0. From 2 m up with an axis 4 m long that drops 0.5 m, this is
  // 4 x 4 = 16 m, and the grey is 1 - 16 / 24, level 85.
  const float road_distance = pose.position.y / -axis.y * length(axis);
  const int grey = to_byte(1.0f - road_distance / 24.0f);
  EXPECT_TRUE(near(images[2].centre(), {grey, grey, grey, 255}, 3)) << road_distance << " m";
  EXPECT_TRUE(near(images[3].centre(), opaque(demo.objects[0].matte_color)));
  // Each pair of passes must differ, which fails if the pass number has no effect.
  for (size_t a = 0; a < images.size(); ++a)
    for (size_t b = a + 1; b < images.size(); ++b) EXPECT_NE(images[a].bytes, images[b].bytes) << a << " " << b;

  // Any pass number outside 1 to 4 is the beauty pass.
  const Image five = render(demo, static_cast<RenderPassMode>(5), std::nullopt, 97, 55);
  EXPECT_EQ(five.bytes, images[0].bytes);

  // Looking straight down from 14 m with the camera's own lens: at 0 s the sedan covers the
  // middle of the set, the road lies around it.
  const CameraOverride top{{0.0f, 14.0f, 0.01f}, {0.0f, 0.0f, 0.0f}};
  const Image down = render(demo, RenderPassMode::ObjectMatte, top, 97, 55);
  EXPECT_TRUE(near(down.centre(), opaque(demo.objects[1].matte_color)));
  EXPECT_TRUE(near(down.pixel(90, 50), opaque(demo.objects[0].matte_color)));
}

// ---- Each pass against its shading model ----

TEST_F(GpuRender, ObjectMatteIsFlatAndTheNearerSurfaceWins) {
  const SceneObject red = box_object("near", {0.0f, 1.5f, -5.0f}, {2.0f, 2.0f, 0.2f}, {0.9f, 0.9f, 0.9f}, {1, 0, 0});
  const SceneObject green = wall(-10.0f, {0.9f, 0.9f, 0.9f}, {0, 1, 0});
  // Both list orders must give the same picture: without a depth test, the surface drawn last
  // would win.
  for (bool near_first : {true, false}) {
    Scene3D s = bare_scene();
    s.objects = near_first ? std::vector{red, green} : std::vector{green, red};
    const Image img = render(s, RenderPassMode::ObjectMatte, looking_along_z(0.0f, -1.0f));
    EXPECT_TRUE(near(img.centre(), {255, 0, 0, 255})) << near_first;
    EXPECT_TRUE(near(img.pixel(2, 16), {0, 255, 0, 255})) << near_first;
  }
  // Nothing beyond the far plane is drawn.
  for (float d : {119.0f, 121.0f}) {
    Scene3D s = bare_scene();
    s.objects = {wall(-d, {1, 1, 1}, {0.2f, 0.4f, 0.6f})};
    const Image img = render(s, RenderPassMode::ObjectMatte, looking_along_z(0.0f, -1.0f));
    EXPECT_TRUE(near(img.centre(), d < 120.0f ? Rgba{51, 102, 153, 255} : Rgba{0, 0, 0, 255})) << d;
  }
}

TEST_F(GpuRender, WholeCarIsOneMatteColour) {
  Scene3D s = bare_scene();
  SceneObject car = box_object("Sedan", {0.0f, 0.675f, 0.0f}, {});
  // At 4.6 m this is above the 3.5 m from which a Box is drawn as a car. Its centre height is half
  // of 1.35 m, so it stands on y = 0.
  car.shape = scene::Box{{4.6f, 1.35f, 1.85f}};
  car.matte_color = {0.2f, 0.6f, 1.0f};
  s.objects = {car};
  const Image img = render(s, RenderPassMode::ObjectMatte, CameraOverride{{0.0f, 1.0f, 7.0f}, {0.0f, 0.7f, 0.0f}}, 64,
                           36);
  int full = 0;
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      // Every pixel is the matte colour, black, or an edge blend of the two.
      const Rgba p = img.pixel(x, y);
      // The matte's blue is 1 and the background is black, so blue alone gives the coverage. An
      // edge pixel with blue 128 has k = 0.50 and must be about (26, 77, 128).
      const float k = static_cast<float>(p[2]) / 255.0f;
      ASSERT_TRUE(near(p, {static_cast<int>(std::lround(51 * k)), static_cast<int>(std::lround(153 * k)), p[2], 255}))
          << x << "," << y;
      if (near(p, {51, 153, 255, 255}, 1)) ++full;
    }
  }
  // A blank image would pass the loop above, so a minimum number of fully covered pixels is
  // required as well.
  EXPECT_GT(full, 200);
  // In the beauty pass its glass, lights and wheels have their own colours.
  EXPECT_NE(render(s, RenderPassMode::PbrBeauty, CameraOverride{{0.0f, 1.0f, 7.0f}, {0.0f, 0.7f, 0.0f}}, 64, 36).bytes,
            img.bytes);
}

TEST_F(GpuRender, BothSidesOfEveryTriangleAreDrawn) {
  // From inside a box every face is seen from behind.
  Scene3D inside = bare_scene();
  inside.objects = {box_object("room", {0.0f, 1.5f, 0.0f}, {4.0f, 4.0f, 4.0f}, {1, 1, 1}, {0.0f, 0.0f, 1.0f})};
  // The eye is inside the 4 m box, so a culled face would show up as black pixels.
  const Image img = render(inside, RenderPassMode::ObjectMatte, looking_along_z(0.3f, -1.0f), 17, 9);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) ASSERT_TRUE(near(img.pixel(x, y), {0, 0, 255, 255})) << x << "," << y;
  // Cylinder sides are wound clockwise seen from outside, and still drawn.
  Scene3D post = bare_scene();
  SceneObject cyl = box_object("post", {0.0f, 1.5f, -5.0f}, {});
  cyl.shape = scene::Cylinder{1.0f, 2.0f};
  cyl.matte_color = {1.0f, 1.0f, 0.0f};
  post.objects = {cyl};
  EXPECT_TRUE(near(render(post, RenderPassMode::ObjectMatte, looking_along_z(0.0f, -1.0f)).centre(), {255, 255, 0, 255}));
}

TEST_F(GpuRender, DepthIsWhiteAtTheEyeAndBlackFromTwentyFourMetres) {
  struct Case {
    float distance;
    int grey;
  };
  // The grey is 255 x (1 - distance / 24), rounded: 6 m gives 191.25, so 191, and 12 m gives
  // 127.5, so 128. At 30 m the value is negative and clamps to 0.
  for (Case c : {Case{6.0f, 191}, Case{12.0f, 128}, Case{18.0f, 64}, Case{24.0f, 0}, Case{30.0f, 0}}) {
    Scene3D s = bare_scene();
    s.objects = {wall(-c.distance)};
    const Image img = render(s, RenderPassMode::Depth, looking_along_z(0.0f, -1.0f));
    EXPECT_TRUE(near(img.centre(), {c.grey, c.grey, c.grey, 255})) << c.distance;
  }
}

TEST_F(GpuRender, ClayUsesItsFixedKeyAndFill) {
  struct Case {
    const char* what;
    SceneObject object;
    CameraOverride over;
    Vec3 normal;
  };
  SceneObject floor = box_object("floor", {0.0f, -0.02f, 0.0f}, {40.0f, 0.04f, 40.0f});
  const Case cases[] = {
      {"facing +z", wall(-5.0f), looking_along_z(0.0f, -1.0f), {0, 0, 1}},
      {"facing -z", wall(5.0f), looking_along_z(0.0f, 1.0f), {0, 0, -1}},
      {"floor", floor, {{0.3f, 5.0f, 0.301f}, {0.3f, 0.0f, 0.3f}}, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    Scene3D s = bare_scene();
    s.objects = {c.object};
    // The scene's lights play no part.
    s.lights = Scene3D::demo_night_drive().lights;
    EXPECT_TRUE(near(render(s, RenderPassMode::Clay, c.over).centre(), opaque(clay_reference(c.normal)))) << c.what;
  }
}

TEST_F(GpuRender, BlueprintDrawsHalfMetreLinesOnEverySurface) {
  const Color3 base{0.05f, 0.12f, 0.24f};
  // The base plus a quarter of the line colour (0.25, 0.62, 1.0), which gives (0.1125, 0.275,
  // 0.49).
  const Color3 line{0.05f + 0.25f * 0.25f, 0.12f + 0.62f * 0.25f, 0.24f + 1.0f * 0.25f};
  struct Case {
    const char* what;
    float eye_x;
    Color3 want;
  };
  // Facing the eye, so no fresnel: lines at x = 0.25 + k x 0.5.
  for (const Case& c : {Case{"between lines", 0.0f, base}, Case{"on x = 0.25", 0.25f, line},
                        Case{"on x = -0.75", -0.75f, line}}) {
    Scene3D s = bare_scene();
    s.objects = {wall(-5.2f)};  // fract(2z) = 0.6: off the z lines
    EXPECT_TRUE(near(render(s, RenderPassMode::Blueprint, looking_along_z(c.eye_x, -1.0f)).centre(), opaque(c.want)))
        << c.what;
  }
  // Lines of z on the floor, seen from above.
  Scene3D s = bare_scene();
  s.objects = {box_object("floor", {0.0f, -0.02f, 0.0f}, {40.0f, 0.04f, 40.0f})};
  // At z = 0.75 the fraction of 2z is 0.5, on a line; at x = 0.6 the fraction of 2x is 0.2, off
  // the x lines. The line seen is therefore one of z.
  const Image img = render(s, RenderPassMode::Blueprint, CameraOverride{{0.6f, 5.0f, 0.751f}, {0.6f, 0.0f, 0.75f}});
  EXPECT_TRUE(near(img.centre(), opaque(line)));
}

// The defaults describe the common case and each entry names only what it changes. Designated
// initialisers must follow the order of these members.
struct BeautyCase {
  const char* what;
  float distance = 5.0f;
  float f_stop = 2.8f;
  std::vector<scene::SceneLight> lights;
  Color3 albedo{0.6f, 0.4f, 0.3f};
  Material material{0.5f, 0.3f};
};

scene::SceneLight light(Vec3 position, Vec3 direction, Color3 color, float intensity, float falloff) {
  scene::SceneLight l;
  l.id = "l";
  l.position = position;
  l.direction = direction;
  l.color = color;
  l.intensity = intensity;
  l.falloff_m = falloff;
  return l;
}

TEST_F(GpuRender, BeautyFollowsTheLightingModel) {
  // Switches the second light off through its intensity. The direction still has to be non-zero,
  // because the reference normalises it and NaN times 0 stays NaN.
  const scene::SceneLight no_rim = light({}, {0, -1, 0}, {1, 1, 1}, 0.0f, 1.0f);
  const std::vector<BeautyCase> cases = {
      {.what = "default lights"},
      {.what = "no fog at 12 m", .distance = 12.0f},
      {.what = "some fog at 20 m", .distance = 20.0f},
      {.what = "at most 55 % fog at 40 m", .distance = 40.0f},
      {.what = "f/1.0 gives exposure 4", .f_stop = 1.0f},
      {.what = "f/11 gives exposure 0.25", .f_stop = 11.0f},
      {.what = "demo lights", .lights = Scene3D::demo_night_drive().lights},
      {.what = "falloff below 1 m counts as 1 m, smooth metal",
       .lights = {light({0.0f, 1.5f, -4.2f}, {}, {1, 1, 1}, 3.0f, 0.5f), no_rim},
       .material = {0.0f, 1.0f}},
      {.what = "rough dielectric under a coloured key",
       .lights = {light({-1.0f, 2.5f, -3.0f}, {}, {0.2f, 1.0f, 0.4f}, 1.5f, 6.0f), no_rim},
       .material = {1.0f, 0.0f}},
  };
  for (const BeautyCase& c : cases) {
    Scene3D s = bare_scene();
    s.camera.f_stop = c.f_stop;
    s.lights = c.lights;
    s.objects = {wall(-c.distance, c.albedo, {1, 1, 1}, c.material)};
    const CameraOverride over = looking_along_z(0.0f, -1.0f);
    // Built from the same scene, size, pass, override and time as the render below, so the
    // comparison tests the shading and not the values in the uniforms.
    const CameraUniforms u = camera_uniforms(s, 33, 33, RenderPassMode::PbrBeauty, over, 0.0f);
    const Color3 want = beauty_reference({0.0f, 1.5f, -c.distance}, {0, 0, 1}, c.albedo, c.material, u);
    EXPECT_TRUE(near(render(s, RenderPassMode::PbrBeauty, over).centre(), opaque(want))) << c.what;
  }
}

TEST_F(GpuRender, BeautyKeyLightStopsAtItsFalloffDistance) {
  const scene::SceneLight rim = Scene3D::demo_night_drive().lights[1];
  auto centre_with_key = [&](float intensity) {
    Scene3D s = bare_scene();
    // At 4 m with a 3 m falloff, 1 - 4 / 3 is negative and clamps to 0, which removes both the
    // diffuse part and the highlight. Intensities 5 and 0 must then give identical bytes, hence
    // the exact comparison.
    s.lights = {light({0.0f, 1.5f, -1.0f}, {}, {1, 1, 1}, intensity, 3.0f), rim};  // 4 m from the wall
    s.objects = {wall(-5.0f, {0.6f, 0.4f, 0.3f})};
    return render(s, RenderPassMode::PbrBeauty, looking_along_z(0.0f, -1.0f)).centre();
  };
  EXPECT_EQ(centre_with_key(5.0f), centre_with_key(0.0f));
}

TEST_F(GpuRender, BeautyFloorShowsTheMetreAndFiveMetreLines) {
  const Color3 albedo{0.14f, 0.15f, 0.17f};
  const Material material{0.45f, 0.1f};
  struct Case {
    const char* what;
    Vec3 target;
  };
  std::vector<Rgba> seen;
  for (const Case& c : {Case{"between lines", {0.3f, 0.0f, 0.3f}}, Case{"metre line", {1.0f, 0.0f, 0.3f}},
                        Case{"five-metre line", {5.0f, 0.0f, 5.0f}}}) {
    Scene3D s = bare_scene();
    SceneObject road = box_object("road", {}, {});
    road.shape = scene::Plane{40.0f, 40.0f};
    // A plane is 0.04 m thick, so its top lies at y = 0, where the grid applies and where the
    // targets are.
    road.base_position = {0.0f, -0.02f, 0.0f};
    road.color = albedo;
    road.roughness = material.roughness;
    road.metallic = material.metallic;
    s.objects = {road};
    const CameraOverride over{c.target + Vec3{0.0f, 5.0f, 0.001f}, c.target};
    const CameraUniforms u = camera_uniforms(s, 33, 33, RenderPassMode::PbrBeauty, over, 0.0f);
    const Color3 want = beauty_reference(c.target, {0, 1, 0}, albedo, material, u);
    const Rgba got = render(s, RenderPassMode::PbrBeauty, over).centre();
    EXPECT_TRUE(near(got, opaque(want))) << c.what;
    seen.push_back(got);
  }
  // Blue is compared because both grid tints are strongest there.
  EXPECT_LT(seen[0][2], seen[1][2]);
  EXPECT_LT(seen[1][2], seen[2][2]);
}

// ---- Threads ----

TEST_F(GpuRender, RendersFromSeveralThreadsAgree) {
  const Scene3D demo = Scene3D::demo_night_drive();
  const Image alone = render(demo, RenderPassMode::PbrBeauty, std::nullopt, 64, 36, 2.0f);
  // Each thread writes only its own element, so no lock is needed.
  std::vector<uint8_t> from[3];
  {
    // The jthreads join when this vector leaves the inner block, so the results are complete
    // before they are compared.
    std::vector<std::jthread> threads;
    for (auto& out : from) {
      threads.emplace_back([&] {
        auto bytes = renderer().render_scene_rgba8(demo, 64, 36, RenderPassMode::PbrBeauty, std::nullopt, 2.0f);
        // A failed render leaves the slot empty, and the comparison after the join reports it.
        if (bytes) out = std::move(*bytes);
      });
    }
  }
  for (const auto& out : from) EXPECT_EQ(out, alone.bytes);
}

}  // namespace
}  // namespace ov_3d::renderer
