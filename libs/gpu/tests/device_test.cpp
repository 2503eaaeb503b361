/*
 * These tests check how a device is created, which thread runs its work, how long its handles live
 * and how a failed start is reported, plus two pure conversion helpers. The `DeviceTest` cases
 * borrow the suite's shared device, while the lifetime and loading cases call `Device::create`
 * themselves because they need one that dies early or fails to start. The loading cases steer
 * creation through an explicit path or through environment variables. Those variables belong to
 * the whole process, so a case that sets one either runs in a child process or unsets it before
 * its last checks.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "gpu_fixture.hpp"
#include "ov/testing/source_dir.hpp"

namespace ov_gpu::testing {
namespace {

using ::testing::HasSubstr;

class DeviceTest : public GpuTest {};

TEST_F(DeviceTest, HeadlessDeviceHasAtLeastTheStandardLimits) {
  const DeviceInfo& info = device().info();
  EXPECT_FALSE(info.adapter.empty());
  EXPECT_EQ(info.backend, "OpenGL ES");
  EXPECT_EQ(device().label(), kDeviceLabel);
  // WebGPU's standard defaults, which compatibility mode alone would not give.
  EXPECT_GE(info.max_texture_dimension_2d, 8192u);
  EXPECT_GE(info.max_uniform_buffer_binding_size, 65536u);
  EXPECT_GE(info.max_compute_invocations_per_workgroup, 256u);
  // 256u << 20 is 268435456 bytes, or 256 MiB.
  EXPECT_GE(info.max_buffer_size, 256u << 20);
  EXPECT_GE(info.max_vertex_attributes, 16u);
  EXPECT_GE(info.max_vertex_buffer_array_stride, 2048u);
  EXPECT_GE(info.max_storage_textures_per_shader_stage, 4u);
}

TEST_F(DeviceTest, RunExecutesOnTheDeviceThreadAndNestedCallsRunThere) {
  Device& dev = device();
  const auto first = dev.run([] { return std::this_thread::get_id(); });
  EXPECT_NE(first, std::this_thread::get_id());
  // The second thread must see the same id as the first caller, which shows that work goes to one
  // fixed thread and not to a thread per caller. The join keeps `dev` and `first` alive while the
  // lambda refers to them.
  std::thread other([&] { EXPECT_EQ(dev.run([] { return std::this_thread::get_id(); }), first); });
  other.join();

  // Device calls inside run are direct calls, not a second hop (which would deadlock).
  auto size = dev.run([&]() -> Result<uint64_t> {
    // The return type is spelled out because the lambda returns either an unexpected error or a
    // plain size, and neither alone would let the compiler deduce `Result<uint64_t>`.
    auto buffer = dev.create_buffer({.label = "inside_run", .size = 64, .usage = BufferUsage::CopyDst});
    if (!buffer) return std::unexpected(buffer.error());
    return buffer->size();
  });
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, 64u);
}

TEST(DeviceLifetime, HandlesOutliveTheDeviceObjectThatMadeThem) {
  // Declared outside the block so that they outlive `dev`, `b` and `t`, which are all destroyed at
  // its closing brace.
  Buffer buffer;
  Texture texture;
  {
    auto dev = Device::create({.label = "short-lived"});
    ASSERT_TRUE(dev) << dev.error().message;
    auto b = dev->create_buffer({.label = "kept_buffer", .size = 256, .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
    auto t = dev->create_texture({.label = "kept_texture", .width = 8, .height = 8, .usage = TextureUsage::CopySrc});
    ASSERT_TRUE(b && t);
    buffer = *b;
    texture = *t;
  }
  // The handles keep the device alive; they still work and are released last, in order.
  EXPECT_EQ(buffer.label(), "kept_buffer");
  EXPECT_EQ(texture.width(), 8u);
  // Assigning empty handles fixes the release order as buffer, then texture. Leaving it to the end
  // of the scope would release them the other way round.
  buffer = Buffer{};
  texture = Texture{};
}

TEST(DeviceLoading, MissingOrUnusableLibraryIsNoAdapter) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // The cases fail at three successive stages: no file at the path, a file that is not a loadable
  // library, and a real library that lacks the WebGPU entry point.
  for (const Case& c : {Case{"/nonexistent/libwebgpu_wrapper.so", "/nonexistent/libwebgpu_wrapper.so"},
                        Case{(ov_testing::source_dir() / "libs/gpu/tests/device_test.cpp").string(), "cannot load the WebGPU library"},
                        Case{"libm.so.6", "has no function wgpuCreateInstance"}}) {
    auto dev = Device::create({.label = "never", .library_path = c.path});
    ASSERT_FALSE(dev) << c.path;
    EXPECT_EQ(dev.error().kind, DeviceError::Kind::NoAdapter) << c.path;
    EXPECT_THAT(dev.error().message, HasSubstr(c.expected));
  }
}

// A machine whose EGL offers no usable display: an error value, not a crash. Run in a fresh
// process, since the display is set up once per process.
TEST(DeviceLoading, NoUsableDisplayIsNoAdapter) {
  // The threadsafe style starts the test binary again for the child, whereas the fast style only
  // forks and would inherit a display already set up here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/egl_vendor.json", 1);
        auto dev = Device::create({.label = "never"});
        const bool as_expected = !dev && dev.error().kind == DeviceError::Kind::NoAdapter &&
                                 dev.error().message.find("EGL") != std::string::npos;
        std::_Exit(as_expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DeviceLoading, EnvironmentOverridesTheBuildDefaultPath) {
  const std::string build_default = [] {
    unsetenv("OV_WEBGPU_LIB");
    return library_path();
  }();
  EXPECT_THAT(build_default, ::testing::EndsWith("libwebgpu_wrapper.so"));

  setenv("OV_WEBGPU_LIB", "", 1);
  EXPECT_EQ(library_path(), build_default);

  setenv("OV_WEBGPU_LIB", "/elsewhere/libwebgpu.so", 1);
  EXPECT_EQ(library_path(), "/elsewhere/libwebgpu.so");
  auto dev = Device::create({.label = "never"});
  // Unset before the assertions, because a failing ASSERT returns at once and would leave the
  // bogus path set for later tests.
  unsetenv("OV_WEBGPU_LIB");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().kind, DeviceError::Kind::NoAdapter);
  EXPECT_THAT(dev.error().message, HasSubstr("/elsewhere/libwebgpu.so"));
}

TEST(Helpers, PaddedBytesPerRow) {
  EXPECT_EQ(padded_bytes_per_row(4), 256u);
  EXPECT_EQ(padded_bytes_per_row(256), 256u);
  // Rows round up to the next multiple of 256: 257 becomes 512, and so does 33 * 8 = 264, while
  // 1920 * 8 = 15360 is already 60 * 256 and stays as it is.
  EXPECT_EQ(padded_bytes_per_row(257), 512u);
  EXPECT_EQ(padded_bytes_per_row(33 * 8), 512u);
  EXPECT_EQ(padded_bytes_per_row(1920 * 8), 15360u);
}

TEST(Helpers, HalfToFloat) {
  static_assert(half_to_float(0x3C00) == 1.0f, "usable at compile time");
  struct Case {
    uint16_t half;
    float value;
  };
  // Exact comparison is right here, since each finite half value fits a float without rounding.
  // For example 0x3555 has exponent bits 13 and fraction 341, giving 2^-2 * (1 + 341/1024) =
  // 0.333251953125.
  for (const Case& c : {Case{0x0000, 0.0f}, Case{0x3C00, 1.0f}, Case{0xC000, -2.0f},
                        Case{0x3800, 0.5f}, Case{0x3555, 0.333251953125f}, Case{0x7BFF, 65504.0f},
                        Case{0x0400, 6.103515625e-05f},                  // smallest normal
                        Case{0x0001, 5.9604644775390625e-08f},           // smallest subnormal
                        Case{0x03FF, 6.097555160522461e-05f},            // largest subnormal
                        Case{0x8001, -5.9604644775390625e-08f},
                        Case{0x7C00, std::numeric_limits<float>::infinity()},
                        Case{0xFC00, -std::numeric_limits<float>::infinity()}}) {
    EXPECT_EQ(half_to_float(c.half), c.value) << std::hex << c.half;
  }
  // Negative zero compares equal to zero, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(half_to_float(0x8000)));
  EXPECT_EQ(half_to_float(0x8000), 0.0f);
  // NaN is unequal even to itself, which keeps these two out of the table. Both have all exponent
  // bits set and a nonzero fraction; with a zero fraction they would be infinities.
  EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
  EXPECT_TRUE(std::isnan(half_to_float(0xFC01)));
}

}  // namespace
}  // namespace ov_gpu::testing
