// Rendering the way the 3D renderer does it: 4 samples, a depth32float attachment, resolve
// into a single-sample texture, and a read-back through 256-byte rows.
#include <array>
#include <cstdint>
#include <cstdlib>

#include "gpu_fixture.hpp"

namespace ov_gpu::testing {
namespace {

// Positions are passed through as clip coordinates, so the vertex data alone decides the coverage.
// In `tint.rgb.rgb` the first `rgb` is the struct member and the second a swizzle. Alpha is fixed
// at 1.
constexpr const char* kShader = R"(
struct Tint {
  rgb: vec4<f32>,
};
@group(0) @binding(0) var<uniform> tint: Tint;

struct VertexOut {
  @builtin(position) position: vec4<f32>,
  @location(0) color: vec3<f32>,
};

@vertex
fn vs_main(@location(0) pos: vec3<f32>, @location(1) color: vec3<f32>) -> VertexOut {
  var out: VertexOut;
  out.position = vec4<f32>(pos, 1.0);
  out.color = color;
  return out;
}

@fragment
fn fs_main(in: VertexOut) -> @location(0) vec4<f32> {
  return vec4<f32>(in.color * tint.rgb.rgb, 1.0);
}
)";

using Rgba = std::array<int, 4>;

class RenderTest : public GpuTest {};

TEST_F(RenderTest, MultisampledDepthTestedPassResolvesAndReadsBack) {
  Device& dev = device();
  const uint32_t width = 100;
  const uint32_t height = 50;
  // 100 pixels of 4 bytes make 400 bytes, which rounds up to 512. Each row in the read-back buffer
  // thus ends in 112 bytes of padding.
  const uint32_t pitch = padded_bytes_per_row(width * 4);
  ASSERT_EQ(pitch, 512u);

  auto module = dev.create_shader_module("test_render_shader", kShader);
  ASSERT_TRUE(module) << module.error();
  // Only the fragment stage reads the tint. A layout may be visible to more stages than the shader
  // uses.
  auto layout = dev.create_bind_group_layout(
      {.label = "test_render_bgl",
       .entries = {BindGroupLayoutEntry::uniform_buffer(0, ShaderStage::Vertex | ShaderStage::Fragment)}});
  ASSERT_TRUE(layout) << layout.error();
  auto pipeline_layout = dev.create_pipeline_layout({.label = "test_render_pl", .bind_group_layouts = {*layout}});
  ASSERT_TRUE(pipeline_layout) << pipeline_layout.error();
  // A vertex is six floats: position at offset 0 and colour at offset 12, 24 bytes in all. The
  // sample count and the colour and depth formats must match the attachments of the pass, or the
  // pipeline cannot be used in it.
  auto pipeline = dev.create_render_pipeline({
      .label = "test_render_pipeline",
      .layout = *pipeline_layout,
      .module = *module,
      .vertex_buffers = {{.array_stride = 24,
                          .attributes = {{VertexFormat::Float32x3, 0, 0}, {VertexFormat::Float32x3, 12, 1}}}},
      .depth = DepthState{.format = TextureFormat::Depth32Float, .write_enabled = true,
                          .compare = CompareFunction::Less},
      .sample_count = 4,
      .targets = {{.format = TextureFormat::RGBA8Unorm, .blend = BlendState::replace()}},
  });
  ASSERT_TRUE(pipeline) << pipeline.error();

  // Green near (z 0.3) below the anti-diagonal, drawn first; red far (z 0.7) below the
  // diagonal, drawn second. Where both cover, the depth test keeps green.
  const std::vector<float> vertices = {
      -1, -1, 0.3f, 0, 1, 0,  1, -1, 0.3f, 0, 1, 0,  -1, 1, 0.3f, 0, 1, 0,
      -1, -1, 0.7f, 1, 0, 0,  1, -1, 0.7f, 1, 0, 0,  1,  1, 0.7f, 1, 0, 0,
  };
  // Halving green makes the uniform visible in the result: green comes out near 128, where an
  // unread tint would not give that value. Red is multiplied by 1 and stays at 255.
  const std::vector<float> tint = {1.0f, 0.5f, 1.0f, 1.0f};
  auto vbuf = dev.create_buffer({.label = "test_vbuf", .size = vertices.size() * 4, .usage = BufferUsage::Vertex},
                                bytes_of(vertices));
  ASSERT_TRUE(vbuf) << vbuf.error();
  auto ubuf = dev.create_buffer({.label = "test_ubuf", .size = 16, .usage = BufferUsage::Uniform}, bytes_of(tint));
  ASSERT_TRUE(ubuf) << ubuf.error();
  auto group = dev.create_bind_group(
      {.label = "test_render_bg", .layout = *layout, .entries = {BindGroupEntry::of(0, *ubuf)}});
  ASSERT_TRUE(group) << group.error();

  // A multisampled texture cannot be copied to a buffer, so this one is only drawn to, and
  // `resolve` is the one with CopySrc.
  auto color = dev.create_texture({.label = "test_msaa_color", .width = width, .height = height,
                                   .format = TextureFormat::RGBA8Unorm,
                                   .usage = TextureUsage::RenderAttachment, .sample_count = 4});
  ASSERT_TRUE(color) << color.error();
  auto resolve = dev.create_texture({.label = "test_color_resolve", .width = width, .height = height,
                                     .format = TextureFormat::RGBA8Unorm,
                                     .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  ASSERT_TRUE(resolve) << resolve.error();
  // All attachments of a pass need the same size and sample count, so the depth texture has 4
  // samples too.
  auto depth = dev.create_texture({.label = "test_depth_msaa", .width = width, .height = height,
                                   .format = TextureFormat::Depth32Float,
                                   .usage = TextureUsage::RenderAttachment, .sample_count = 4});
  ASSERT_TRUE(depth) << depth.error();
  auto readback = dev.create_buffer({.label = "test_render_readback", .size = uint64_t{pitch} * height,
                                     .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
  ASSERT_TRUE(readback) << readback.error();

  auto submitted = dev.submit("test_render_encoder", [&](Encoder& enc) {
    {
      // With `store` false the four samples are dropped after the pass, but the resolve target
      // still receives their average. Clearing depth to 1.0 lets both triangles, at 0.3 and 0.7,
      // pass the Less test against the background.
      auto pass = enc.begin_render_pass(
          {.label = "test_rpass",
           .colors = {{.target = *color, .resolve_target = *resolve,
                       .clear = Color{0.04, 0.05, 0.07, 1.0}, .store = false}},
           .depth = DepthAttachment{.target = *depth, .clear = 1.0f, .store = true}});
      pass.set_pipeline(*pipeline);
      pass.set_bind_group(0, *group);
      pass.set_vertex_buffer(0, *vbuf);
      // One draw covers both triangles, and primitives take effect in vertex order. Red therefore
      // meets green's 0.3 already in the depth buffer and fails with 0.7.
      pass.draw(6);
    }
    // This must follow the end of the pass, which is when the resolved pixels exist.
    enc.copy_texture_to_buffer(*resolve, *readback, pitch);
  });
  ASSERT_TRUE(submitted) << submitted.error();

  auto padded = dev.read_buffer(*readback);
  ASSERT_TRUE(padded) << padded.error();
  // After this the rows are tightly packed: 400 * 50 = 20000 bytes, down from 25600.
  const auto image = strip_rows(*padded, width * 4, pitch, height);
  ASSERT_EQ(image.size(), size_t{width} * height * 4);
  // Row 0 is the top of the image, although clip space y points up. Pixel (50, 3) starts at byte
  // (3 * 100 + 50) * 4 = 1400.
  auto pixel = [&](uint32_t x, uint32_t y) {
    const size_t i = (size_t{y} * width + x) * 4;
    return Rgba{int(image[i]), int(image[i + 1]), int(image[i + 2]), int(image[i + 3])};
  };
  // One step of tolerance per channel absorbs rounding: 0.5 * 255 is 127.5, which may be stored as
  // 127 or 128.
  auto near = [](Rgba a, Rgba b) {
    for (int c = 0; c < 4; ++c)
      if (std::abs(a[c] - b[c]) > 1) return false;
    return true;
  };
  // The clear colour in bytes: 0.04 * 255 = 10.2, 0.05 * 255 = 12.75 and 0.07 * 255 = 17.85 round
  // to 10, 13 and 18.
  const Rgba clear{10, 13, 18, 255};
  const Rgba green{0, 128, 0, 255};
  const Rgba red{255, 0, 0, 255};

  struct Probe {
    uint32_t x, y;
    Rgba want;
    const char* what;
  };
  // A pixel centre maps to x = 2 * (px + 0.5) / 100 - 1 and y = 1 - 2 * (py + 0.5) / 50. Green
  // covers x + y < 0 and red covers y < x. Pixel (50, 46) is at (0.01, -0.86), inside both, while
  // (5, 25) at (-0.89, -0.02) is inside green only.
  for (const Probe& p : {Probe{50, 3, clear, "uncovered top"}, Probe{50, 46, green, "both, near wins"},
                         Probe{5, 25, green, "near only"}, Probe{95, 25, red, "far only"}}) {
    const Rgba got = pixel(p.x, p.y);
    EXPECT_TRUE(near(got, p.want)) << p.what << " at " << p.x << "," << p.y << ": " << got[0] << " "
                                   << got[1] << " " << got[2] << " " << got[3];
  }

  // Four samples leave the pixels on a triangle edge between their two colours.
  int blended = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const Rgba got = pixel(x, y);
      // The clear colour and both triangles have alpha 1, so averaging samples cannot change it,
      // even on an edge.
      EXPECT_EQ(got[3], 255);
      // A pixel that matches none of the three flat colours must be a mix of samples from both
      // sides of an edge.
      if (!near(got, clear) && !near(got, green) && !near(got, red)) ++blended;
    }
  }
  // The visible slanted edges run through all 50 rows, so 20 is a loose floor that does not depend
  // on exact sample positions. Without multisampling the count would be 0.
  EXPECT_GT(blended, 20);
}

}  // namespace
}  // namespace ov_gpu::testing
