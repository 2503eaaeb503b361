/*
 * Builds the GPU pipeline once per renderer and turns a scene into pixels on request. A render
 * computes the uniforms and vertices first, then uploads them, draws into multisampled textures,
 * resolves to a single-sampled one, copies that into a buffer and strips the row padding. The
 * pipeline and bind group layout are kept between renders, while buffers and textures are made
 * anew each time. Failures travel back as text, and a failed set-up is stored so that later
 * renders can report it.
 */
#include <algorithm>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "ov/render3d/renderer.hpp"
#include "shader.hpp"

namespace ov_3d::renderer {

namespace {

using namespace ov_gpu;

// Gives a view of the items' memory without copying, so the items must outlive its use. The bytes
// reach the GPU as they lie, which ties the struct layouts to what the shader reads.
template <class T>
std::span<const std::byte> bytes_of(std::span<const T> items) {
  return std::as_bytes(items);
}

// The layout is kept beside the pipeline because every render makes its bind group from it.
struct Pipeline {
  RenderPipeline pipeline;
  BindGroupLayout layout;
};

// Creates the module, layouts and pipeline in order of dependence and returns the error of the
// first step that fails.
Result<Pipeline> build_pipeline(Device& device) {
  // One hop to the device thread for the whole set-up; the module and the pipeline layout are
  // released when this returns, the pipeline keeps what it needs of them.
  return device.run([&]() -> Result<Pipeline> {
    auto module = device.create_shader_module("ov_3d_pbr_shader", detail::kShaderWgsl);
    if (!module) return std::unexpected(module.error());
    // Both shader stages may read the one uniform block.
    auto layout = device.create_bind_group_layout(
        {.label = "ov_3d_bgl",
         .entries = {BindGroupLayoutEntry::uniform_buffer(0, ShaderStage::Vertex | ShaderStage::Fragment)}});
    if (!layout) return std::unexpected(layout.error());
    auto pipeline_layout = device.create_pipeline_layout({.label = "ov_3d_pl", .bind_group_layouts = {*layout}});
    if (!pipeline_layout) return std::unexpected(pipeline_layout.error());
    // Stride and offsets come from ProxyVertex, so they follow a reordering of its fields; a
    // changed field type also needs its format here and the shader's input changed. Sample count
    // and texture formats must equal those of the textures made in render_scene_rgba8, or WebGPU
    // rejects the draw. With culling off, faces are drawn from both sides.
    auto pipeline = device.create_render_pipeline({
        .label = "ov_3d_pipeline",
        .layout = *pipeline_layout,
        .module = *module,
        .vertex_entry = "vs_main",
        .fragment_entry = "fs_main",
        .vertex_buffers = {{.array_stride = kVertexStride,
                            .per_instance = false,
                            .attributes = {{VertexFormat::Float32x3, offsetof(ProxyVertex, pos), 0},
                                           {VertexFormat::Float32x3, offsetof(ProxyVertex, normal), 1},
                                           {VertexFormat::Float32x3, offsetof(ProxyVertex, color), 2},
                                           {VertexFormat::Float32x3, offsetof(ProxyVertex, matte), 3},
                                           {VertexFormat::Float32x2, offsetof(ProxyVertex, mat_props), 4}}}},
        .topology = PrimitiveTopology::TriangleList,
        .front_face = FrontFace::CCW,
        .cull_mode = CullMode::None,
        .depth = DepthState{.format = TextureFormat::Depth32Float, .write_enabled = true,
                            .compare = CompareFunction::Less},
        .sample_count = kSampleCount,
        .targets = {{.format = TextureFormat::RGBA8Unorm, .blend = BlendState::replace(), .write_mask = 0xF}},
    });
    if (!pipeline) return std::unexpected(pipeline.error());
    return Pipeline{*pipeline, *layout};
  });
}

}  // namespace

// Creates a device, then hands it to from_device so that both ways of making a renderer share one
// set-up.
Result<Renderer3D> Renderer3D::new_headless() {
  auto device = Device::create({.label = "orvane-3d-engine"});
  if (!device) {
    // A missing adapter gets a fixed text that callers can compare with; other device errors keep
    // their own message.
    if (device.error().kind == DeviceError::Kind::NoAdapter) return std::unexpected(std::string(kNoAdapterError));
    return std::unexpected(device.error().message);
  }
  Renderer3D renderer = from_device(std::move(*device));
  // A pipeline that cannot be built on a device made just for it is a failure of this call,
  // not something to discover at the first render.
  if (renderer.setup_error_) return std::unexpected(*renderer.setup_error_);
  // Lowers the limit that from_device took from the device and never raises it: 16384 becomes
  // 8192, while 4096 stays.
  renderer.max_image_side_ = std::min(renderer.max_image_side_, kHeadlessMaxImageSide);
  return renderer;
}

Renderer3D Renderer3D::from_device(Device device) {
  Renderer3D renderer;
  renderer.device_ = std::move(device);
  // Read through the renderer's member, because the parameter has been moved from by now.
  renderer.max_image_side_ = renderer.device_.info().max_texture_dimension_2d;
  auto built = build_pipeline(renderer.device_);
  if (built) {
    renderer.pipeline_ = std::move(built->pipeline);
    renderer.bind_group_layout_ = std::move(built->layout);
  } else {
    // Keeps the reason instead of failing. The pipeline and layout then stay empty, so a render
    // must check this before using them.
    renderer.setup_error_ = fmt::format("the 3D pipeline could not be built: {}", built.error());
  }
  return renderer;
}

// Checks the request, prepares the data on the calling thread, then does the GPU work in one hop.
// It changes no member, and the pixels come back only if every step succeeded.
Result<std::vector<uint8_t>> Renderer3D::render_scene_rgba8(const Scene3D& scene, uint32_t width, uint32_t height,
                                                            RenderPassMode pass,
                                                            const std::optional<CameraOverride>& camera_override,
                                                            float time_secs) const {
  if (setup_error_) return std::unexpected(*setup_error_);
  // Zero is refused as well as too large a side, since a texture cannot have an empty side.
  if (width == 0 || height == 0 || width > max_image_side_ || height > max_image_side_) {
    return std::unexpected(fmt::format("render size {}x{} is out of range: each side must be 1 to {} pixels", width,
                                       height, max_image_side_));
  }

  // Camera and objects are evaluated at the same time value, so both belong to the same moment.
  const CameraUniforms uniforms = camera_uniforms(scene, width, height, pass, camera_override, time_secs);
  const std::vector<ProxyVertex> vertices = scene_vertices(scene, time_secs);
  // The draw call takes a 32-bit count; this check keeps the later cast from cutting it short.
  if (vertices.size() > UINT32_MAX) return std::unexpected(std::string("the scene has too many vertices to draw"));
  // WebGPU wants the rows of a texture copy to start at multiples of 256 bytes. A width of 100
  // needs 400 bytes a row but gets a pitch of 512.
  const uint64_t pitch = readback_row_pitch(width);
  const size_t row_bytes = size_t{width} * 4;
  const Rgb clear = clear_color(pass);

  // Every resource lives only for this render. All calls run in one hop on the device thread.
  Device device = device_;
  std::vector<uint8_t> pixels;
  // The lambda works on this function's locals by reference, and pixels is read only after the hop
  // has returned.
  auto rendered = device.run([&]() -> Result<void> {
    // An empty scene has nothing to bind (WebGPU refuses an empty vertex buffer binding): the
    // pass then only clears.
    Buffer vertex_buffer;
    if (!vertices.empty()) {
      auto made = device.create_buffer(
          {.label = "ov_3d_vbuf", .size = vertices.size() * kVertexStride, .usage = BufferUsage::Vertex},
          bytes_of(std::span<const ProxyVertex>(vertices)));
      if (!made) return std::unexpected(made.error());
      vertex_buffer = std::move(*made);
    }
    auto uniform_buffer =
        device.create_buffer({.label = "ov_3d_ubuf", .size = sizeof(CameraUniforms), .usage = BufferUsage::Uniform},
                             bytes_of(std::span<const CameraUniforms>(&uniforms, 1)));
    if (!uniform_buffer) return std::unexpected(uniform_buffer.error());
    // Made for each render because it refers to this render's uniform buffer.
    auto bind_group = device.create_bind_group(
        {.label = "ov_3d_bg", .layout = bind_group_layout_, .entries = {BindGroupEntry::of(0, *uniform_buffer)}});
    if (!bind_group) return std::unexpected(bind_group.error());

    // Colour and depth need the same size and sample count to be attached to one pass.
    auto color = device.create_texture({.label = "ov_3d_msaa_color", .width = width, .height = height,
                                        .format = TextureFormat::RGBA8Unorm,
                                        .usage = TextureUsage::RenderAttachment, .sample_count = kSampleCount});
    if (!color) return std::unexpected(color.error());
    // The multisampled texture cannot be copied to a buffer, so the pass resolves into this
    // single-sampled one, which can be a copy source.
    auto resolve = device.create_texture({.label = "ov_3d_color_resolve", .width = width, .height = height,
                                          .format = TextureFormat::RGBA8Unorm,
                                          .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc,
                                          .sample_count = 1});
    if (!resolve) return std::unexpected(resolve.error());
    auto depth = device.create_texture({.label = "ov_3d_depth_msaa", .width = width, .height = height,
                                        .format = TextureFormat::Depth32Float,
                                        .usage = TextureUsage::RenderAttachment, .sample_count = kSampleCount});
    if (!depth) return std::unexpected(depth.error());
    // Sized by the padded pitch: 100 x 10 pixels take 5120 bytes here but 4000 in the result.
    // WebGPU lets a mappable read buffer be a copy destination and nothing else, so it cannot
    // serve other uses.
    auto readback = device.create_buffer({.label = "ov_3d_readback", .size = pitch * height,
                                          .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
    if (!readback) return std::unexpected(readback.error());

    auto submitted = device.submit("ov_3d_encoder", [&](Encoder& encoder) {
      {
        // The samples are dropped once resolved, as only the resolved image is read. Depth starts
        // at 1, the far plane, so that anything nearer passes the Less test. The pass sits in its
        // own block to end before the copy, which may not be recorded inside a pass.
        RenderPass rpass = encoder.begin_render_pass(
            {.label = "ov_3d_rpass",
             .colors = {{.target = *color,
                         .resolve_target = *resolve,
                         .clear = Color{clear[0], clear[1], clear[2], 1.0},
                         .store = false}},
             .depth = DepthAttachment{.target = *depth, .clear = 1.0f, .store = true}});
        // Without vertices the pass still runs, and its clear and resolve fill the image with the
        // background colour.
        if (vertex_buffer) {
          rpass.set_pipeline(pipeline_);
          rpass.set_bind_group(0, *bind_group);
          rpass.set_vertex_buffer(0, vertex_buffer);
          rpass.draw(static_cast<uint32_t>(vertices.size()), 1);
        }
      }
      encoder.copy_texture_to_buffer(*resolve, *readback, static_cast<uint32_t>(pitch));
    });
    if (!submitted) return std::unexpected(submitted.error());

    // Sized before mapping, so the callback only has to copy into place.
    pixels.assign(row_bytes * height, 0);
    // Copies row by row to drop the padding. At a width of 100, row 1 is read from byte 512 and
    // written to byte 400. The mapped bytes are used only inside the callback.
    auto mapped = device.map_read(*readback, [&](std::span<const std::byte> padded) {
      for (uint32_t y = 0; y < height; ++y)
        std::memcpy(pixels.data() + size_t{y} * row_bytes, padded.data() + size_t{y} * pitch, row_bytes);
    });
    return mapped;
  });
  if (!rendered) return std::unexpected(rendered.error());
  return pixels;
}

}  // namespace ov_3d::renderer
