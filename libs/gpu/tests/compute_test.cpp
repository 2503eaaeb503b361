// Compute work the way the picture engine does it: an uploaded RGBA8 source texture, a storage
// texture written by a compute shader, a uniform block, and a read-back through 256-byte rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "gpu_fixture.hpp"

namespace ov_gpu::testing {
namespace {

// out = source * scale + offset, per channel, for every pixel inside the texture.
std::string shader_for(const char* format) {
  // Doubled braces come out of fmt::format as single ones, and the lone {} takes the texel format
  // of dst. The size check in the shader is needed because the dispatch rounds up to whole
  // workgroups, so some invocations fall outside the texture.
  return fmt::format(R"(
struct Params {{
  scale: vec4<f32>,
  offset: vec4<f32>,
}};
@group(0) @binding(0) var src: texture_2d<f32>;
@group(0) @binding(1) var dst: texture_storage_2d<{}, write>;
@group(0) @binding(2) var<uniform> params: Params;

@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {{
  let size = textureDimensions(dst);
  if (id.x >= size.x || id.y >= size.y) {{
    return;
  }}
  let c = textureLoad(src, vec2<i32>(id.xy), 0);
  textureStore(dst, vec2<i32>(id.xy), c * params.scale + params.offset);
}}
)",
                     format);
}

// One destination format to test. format goes into the bind group layout and the texture,
// wgsl_format into the shader text, so both must name the same format.
struct Case {
  const char* name;
  TextureFormat format;
  const char* wgsl_format;
  // Size of a destination pixel, which sets the row pitch and read-back size. The source is always
  // 4 bytes per pixel.
  uint32_t bytes_per_pixel;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ComputeTest : public GpuTest, public ::testing::WithParamInterface<Case> {};

// Computes a byte from position and channel, so the upload and the later check agree without
// sharing an array. For x=1, y=2, c=3 the sum is 37 + 22 + 213 = 272, which wraps to 16.
uint8_t source_value(uint32_t x, uint32_t y, uint32_t c) {
  return static_cast<uint8_t>((x * 37 + y * 11 + c * 71) % 256);
}

TEST_P(ComputeTest, StorageTextureIsWrittenAndReadBackThroughPaddedRows) {
  const Case& tc = GetParam();
  // 33 x 13: not a multiple of the 8 x 8 workgroup, and a row that needs padding.
  const uint32_t width = 33;
  const uint32_t height = 13;
  // 33 pixels take 132 bytes at 4 bytes each and pad to 256; at 8 bytes each they take 264 and pad
  // to 512.
  const uint32_t pitch = padded_bytes_per_row(width * tc.bytes_per_pixel);
  EXPECT_EQ(pitch, tc.bytes_per_pixel == 4 ? 256u : 512u);

  std::vector<uint8_t> input(static_cast<size_t>(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < 4; ++c) input[(y * width + x) * 4 + c] = source_value(x, y, c);
  // Values above 1 and below 0 come out of this, which only the float format keeps.
  const std::vector<float> params = {1.0f, 0.5f, 2.0f, -1.0f, 0.0f, 0.25f, -0.5f, 1.0f};

  Device& dev = device();
  auto module = dev.create_shader_module("test_compute_shader", shader_for(tc.wgsl_format));
  // The ASSERT after each creation leaves the test before a failed result is dereferenced further
  // down.
  ASSERT_TRUE(module) << module.error();
  // Binding numbers 0, 1 and 2 must match the @binding numbers in the shader. The shader reads the
  // source with textureLoad and no sampler, so an unfilterable sample type is enough.
  auto layout = dev.create_bind_group_layout(
      {.label = "test_bgl",
       .entries = {BindGroupLayoutEntry::sampled_texture(0, ShaderStage::Compute,
                                                         TextureSampleType::UnfilterableFloat),
                   BindGroupLayoutEntry::storage_texture(1, ShaderStage::Compute, tc.format),
                   BindGroupLayoutEntry::uniform_buffer(2, ShaderStage::Compute)}});
  ASSERT_TRUE(layout) << layout.error();
  auto pipeline_layout = dev.create_pipeline_layout({.label = "test_pl", .bind_group_layouts = {*layout}});
  ASSERT_TRUE(pipeline_layout) << pipeline_layout.error();
  auto pipeline = dev.create_compute_pipeline(
      {.label = "test_pipeline", .layout = *pipeline_layout, .module = *module});
  ASSERT_TRUE(pipeline) << pipeline.error();

  auto src = dev.create_texture({.label = "test_src",
                                 .width = width,
                                 .height = height,
                                 .format = TextureFormat::RGBA8Unorm,
                                 .usage = TextureUsage::CopyDst | TextureUsage::TextureBinding});
  ASSERT_TRUE(src) << src.error();
  // The upload passes the tight row size of 132 bytes; only the read-back uses padded rows.
  ASSERT_TRUE(dev.write_texture(*src, bytes_of(input), width * 4));
  auto dst = dev.create_texture({.label = "test_dst",
                                 .width = width,
                                 .height = height,
                                 .format = tc.format,
                                 .usage = TextureUsage::StorageBinding | TextureUsage::CopySrc});
  ASSERT_TRUE(dst) << dst.error();
  // Eight floats fill the 32 bytes: the first four are scale and the last four offset, in the
  // order of the shader's Params.
  auto uniforms = dev.create_buffer({.label = "test_uniforms", .size = 32, .usage = BufferUsage::Uniform},
                                    bytes_of(params));
  ASSERT_TRUE(uniforms) << uniforms.error();
  auto group = dev.create_bind_group({.label = "test_bg",
                                      .layout = *layout,
                                      .entries = {BindGroupEntry::of(0, *src), BindGroupEntry::of(1, *dst),
                                                  BindGroupEntry::of(2, *uniforms)}});
  ASSERT_TRUE(group) << group.error();
  // WebGPU lets a MapRead buffer be combined only with CopyDst, so the result reaches it by a
  // copy. It holds padded rows, 256 * 13 = 3328 bytes for the 4-byte format.
  auto readback = dev.create_buffer({.label = "test_readback",
                                     .size = uint64_t{pitch} * height,
                                     .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
  ASSERT_TRUE(readback) << readback.error();

  auto submitted = dev.submit("test_encoder", [&](Encoder& enc) {
    {
      // The inner block destroys the pass before the copy is recorded, since an encoder accepts no
      // copy while a pass is open.
      auto pass = enc.begin_compute_pass("test_pass");
      pass.set_pipeline(*pipeline);
      pass.set_bind_group(0, *group);
      // Rounds up to 5 x 2 groups, covering 40 x 16 invocations. Plain division would give 4 x 1
      // and leave column 32 and rows 8 to 12 unwritten.
      pass.dispatch((width + 7) / 8, (height + 7) / 8, 1);
    }
    enc.copy_texture_to_buffer(*dst, *readback, pitch);
  });
  ASSERT_TRUE(submitted) << submitted.error();

  std::vector<std::byte> out;
  auto mapped = dev.map_read(*readback, [&](std::span<const std::byte> bytes) {
    // A failure here returns only from the lambda. out then stays empty, and the size check after
    // the mapping ends the test before any indexing.
    ASSERT_EQ(bytes.size(), size_t{pitch} * height);
    out = strip_rows(bytes, width * tc.bytes_per_pixel, pitch, height);
  });
  ASSERT_TRUE(mapped) << mapped.error();
  ASSERT_EQ(out.size(), size_t{width} * height * tc.bytes_per_pixel);

  int mismatches = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < 4; ++c) {
        // Same formula as the shader. Only channel 2 can leave 0..1: its scale of 2 and offset of
        // -0.5 give a range of -0.5 to 1.5.
        const float expected = source_value(x, y, c) / 255.0f * params[c] + params[4 + c];
        // Counts components, not bytes: one byte each in the 8-bit format, two in the half-float
        // format, hence i * 2 below.
        const size_t i = (size_t{y} * width + x) * 4 + c;
        if (tc.format == TextureFormat::RGBA8Unorm) {
          // A unorm texture saturates on store, so the expectation is clamped too. Pixel 0,0
          // channel 2 starts at 142 and lands on 156.5, a tie that may round either way, which the
          // tolerance of one step allows.
          const int want = static_cast<int>(std::lround(std::clamp(expected, 0.0f, 1.0f) * 255.0f));
          const int got = static_cast<int>(out[i]);
          // The increment runs only for a value out of tolerance, so every mismatch is counted but
          // just the first four are printed.
          if (std::abs(got - want) > 1 && ++mismatches < 5)
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << got << " vs " << want;
        } else {
          uint16_t half;
          // Copying the two bytes avoids reading a uint16_t through a pointer to std::byte
          // storage.
          std::memcpy(&half, out.data() + i * 2, 2);
          const float got = half_to_float(half);
          // The tolerance is absolute up to magnitude 1 and relative above it, so 1.5 may be off
          // by 0.003.
          if (std::abs(got - expected) > 2e-3f * std::max(1.0f, std::abs(expected)) && ++mismatches < 5)
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << got << " vs " << expected;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The lambda's result becomes part of the test name, so case names must be unique and use only
// characters GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(Formats, ComputeTest,
                         ::testing::Values(Case{"rgba8", TextureFormat::RGBA8Unorm, "rgba8unorm", 4},
                                           Case{"rgba16float", TextureFormat::RGBA16Float, "rgba16float", 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls from every thread are carried to the one device thread, and each caller gets its own
// results.
class ComputeThreadsTest : public GpuTest {};

// The module, layout and pipeline are built once and shared by reference, while every run makes
// its own buffers and bind group.
TEST_F(ComputeThreadsTest, CallersOnManyThreadsShareOneDevice) {
  Device& dev = device();
  auto module = dev.create_shader_module("fill_shader", R"(
@group(0) @binding(0) var<uniform> value: vec4<u32>;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x < arrayLength(&out)) {
    out[id.x] = value.x * 1000u + id.x;
  }
}
)");
  ASSERT_TRUE(module) << module.error();
  auto layout = dev.create_bind_group_layout(
      {.label = "fill_bgl",
       .entries = {BindGroupLayoutEntry::uniform_buffer(0, ShaderStage::Compute),
                   {.binding = 1, .visibility = ShaderStage::Compute,
                    .kind = BindGroupLayoutEntry::Kind::StorageBuffer}}});
  ASSERT_TRUE(layout) << layout.error();
  auto pl = dev.create_pipeline_layout({.label = "fill_pl", .bind_group_layouts = {*layout}});
  ASSERT_TRUE(pl) << pl.error();
  auto pipe = dev.create_compute_pipeline({.label = "fill_pipeline", .layout = *pl, .module = *module});
  ASSERT_TRUE(pipe) << pipe.error();

  constexpr uint32_t kCount = 256;
  // Has three outcomes: an error if a device call fails, false if the data is wrong, true if all
  // 256 values match. ASSERT macros cannot be used here because the lambda returns a value.
  auto run_one = [&](uint32_t value) -> Result<bool> {
    // The shader reads only the first element; the other three fill out the 16-byte vec4.
    const std::vector<uint32_t> uniform = {value, 0, 0, 0};
    auto ubo = dev.create_buffer({.label = "fill_value", .size = 16, .usage = BufferUsage::Uniform}, bytes_of(uniform));
    if (!ubo) return std::unexpected(ubo.error());
    auto storage = dev.create_buffer(
        {.label = "fill_out", .size = kCount * 4, .usage = BufferUsage::Storage | BufferUsage::CopySrc});
    if (!storage) return std::unexpected(storage.error());
    auto readback = dev.create_buffer(
        {.label = "fill_readback", .size = kCount * 4, .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
    if (!readback) return std::unexpected(readback.error());
    auto group = dev.create_bind_group(
        {.label = "fill_bg", .layout = *layout, .entries = {BindGroupEntry::of(0, *ubo), BindGroupEntry::of(1, *storage)}});
    if (!group) return std::unexpected(group.error());
    auto sent = dev.submit("fill_encoder", [&](Encoder& enc) {
      {
        auto pass = enc.begin_compute_pass("fill_pass");
        pass.set_pipeline(*pipe);
        pass.set_bind_group(0, *group);
        // Four groups of 64 cover the 256 elements exactly. A kCount that is not a multiple of 64
        // would leave its tail unwritten.
        pass.dispatch(kCount / 64);
      }
      enc.copy_buffer_to_buffer(*storage, 0, *readback, 0, kCount * 4);
    });
    if (!sent) return std::unexpected(sent.error());
    auto bytes = dev.read_buffer(*readback);
    if (!bytes) return std::unexpected(bytes.error());
    std::vector<uint32_t> got(kCount);
    std::memcpy(got.data(), bytes->data(), kCount * 4);
    // Since kCount is below 1000, results for different values cannot overlap: 1 gives 1000 to
    // 1255, 2 gives 2000 to 2255. Another caller's data would therefore be noticed.
    for (uint32_t i = 0; i < kCount; ++i)
      if (got[i] != value * 1000 + i) return false;
    return true;
  };

  std::vector<std::thread> threads;
  // Both vectors are sized before the threads start, and each thread touches only its own element,
  // so no lock is needed.
  std::vector<int> good(4, 0);
  std::vector<std::string> errors(4);
  for (uint32_t t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; everything else is captured by
    // reference and outlives the join.
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 5; ++i) {
        // Gives each run a distinct value: thread 0 uses 1 to 5, thread 3 uses 31 to 35.
        auto ok = run_one(t * 10 + i + 1);
        if (!ok) errors[t] = ok.error();
        if (ok && *ok) ++good[t];
      }
    });
  }
  // Joining must come before the results are read, and destroying a thread that is still joinable
  // would terminate the program.
  for (auto& th : threads) th.join();
  // Wrong data shows up as a count below 5 with an empty error string, while a failed call also
  // leaves its message in errors.
  EXPECT_EQ(good, std::vector<int>(4, 5));
  EXPECT_EQ(errors, std::vector<std::string>(4));
}

}  // namespace
}  // namespace ov_gpu::testing
