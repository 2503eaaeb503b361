// Speed of the picture engine on a 1920x1080 frame: the unified picture shader, one pass of each
// built-in plug-in, and, on the same device, its peer: a bare round trip (upload, a compute pass
// that only copies, read-back through padded rows) on objects made once. All run interleaved,
// 15 runs after warm-up by default; the last line is process_frame_rgba8 over the bare round trip.
//
//   ov_bench_picture [runs] [--keep-freed-memory]
//
// The engine returns a new frame (8 MB at this size) from every call. With glibc's defaults that
// memory goes back to the system and comes back as fresh pages, and on a virtual machine the page
// faults cost milliseconds; --keep-freed-memory raises glibc's trim and mmap thresholds first, to
// show the figures without that cost.
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <functional>
#include <string>
#include <vector>

#include "ov/engine/gpu/picture_engine.hpp"
#include "ov/engine/gpu/unified_shader.hpp"
#include "ov/engine/grade.hpp"
#include "ov/plugins/official.hpp"
#include "../common/figures.hpp"

namespace eg = ov_engine::gpu;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr int kWarmUp = 3;

constexpr const char* kCopyWgsl = R"(
@group(0) @binding(0) var src_tex: texture_2d<f32>;
@group(0) @binding(1) var dst_tex: texture_storage_2d<rgba16float, write>;
@group(0) @binding(2) var<uniform> unused: vec4<f32>;   // bound, never read
@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let size = textureDimensions(src_tex);
  if (gid.x >= size.x || gid.y >= size.y) { return; }
  textureStore(dst_tex, vec2<i32>(gid.xy), textureLoad(src_tex, vec2<i32>(gid.xy), 0));
}
)";

// The GPU work of one engine call and nothing else: the same kinds of objects (made once and
// kept, as the engine keeps its own), the same dispatch and mapping, but no engine code and no
// conversion of the mapped bytes.
struct BareRoundTrip {
  ov_gpu::Device device;
  std::string_view wgsl;
  std::vector<std::byte> uniforms;
  ov_gpu::ComputePipeline pipeline;
  ov_gpu::Texture src;
  ov_gpu::Texture dst;
  ov_gpu::Buffer ubo;
  ov_gpu::Buffer readback;
  ov_gpu::BindGroup group;

  ov_gpu::Result<void> make() {
    using namespace ov_gpu;
    return device.run([&]() -> Result<void> {
      auto module = device.create_shader_module("bench_shader", wgsl);
      if (!module) return std::unexpected(module.error());
      auto bgl = device.create_bind_group_layout(
          {.label = "bench_bgl",
           .entries = {BindGroupLayoutEntry::sampled_texture(0, ShaderStage::Compute, TextureSampleType::UnfilterableFloat),
                       BindGroupLayoutEntry::storage_texture(1, ShaderStage::Compute, TextureFormat::RGBA16Float),
                       BindGroupLayoutEntry::uniform_buffer(2, ShaderStage::Compute)}});
      if (!bgl) return std::unexpected(bgl.error());
      auto pl = device.create_pipeline_layout({.label = "bench_pl", .bind_group_layouts = {*bgl}});
      if (!pl) return std::unexpected(pl.error());
      auto pipe = device.create_compute_pipeline({.label = "bench_pipeline", .layout = *pl, .module = *module});
      if (!pipe) return std::unexpected(pipe.error());
      pipeline = *pipe;
      auto s = device.create_texture({.label = "bench_src", .width = kWidth, .height = kHeight,
                                      .format = TextureFormat::RGBA8Unorm,
                                      .usage = TextureUsage::CopyDst | TextureUsage::TextureBinding});
      if (!s) return std::unexpected(s.error());
      src = *s;
      auto d = device.create_texture({.label = "bench_dst", .width = kWidth, .height = kHeight,
                                      .format = TextureFormat::RGBA16Float,
                                      .usage = TextureUsage::StorageBinding | TextureUsage::CopySrc});
      if (!d) return std::unexpected(d.error());
      dst = *d;
      auto u = device.create_buffer(
          {.label = "bench_uniforms", .size = uniforms.size(), .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
      if (!u) return std::unexpected(u.error());
      ubo = *u;
      auto g = device.create_bind_group({.label = "bench_bg", .layout = *bgl,
                                         .entries = {BindGroupEntry::of(0, src), BindGroupEntry::of(1, dst),
                                                     BindGroupEntry::of(2, ubo)}});
      if (!g) return std::unexpected(g.error());
      group = *g;
      auto r = device.create_buffer({.label = "bench_readback",
                                     .size = uint64_t{eg::readback_row_bytes(kWidth)} * kHeight,
                                     .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
      if (!r) return std::unexpected(r.error());
      readback = *r;
      return {};
    });
  }

  ov_gpu::Result<void> once(const std::vector<uint8_t>& rgba) {
    using namespace ov_gpu;
    return device.run([&]() -> Result<void> {
      if (auto w = device.write_texture(src, std::as_bytes(std::span(rgba)), kWidth * 4); !w) return w;
      if (auto w = device.write_buffer(ubo, 0, uniforms); !w) return w;
      const uint32_t row = eg::readback_row_bytes(kWidth);
      auto sent = device.submit("bench_encoder", [&](Encoder& enc) {
        {
          auto pass = enc.begin_compute_pass("bench_pass");
          pass.set_pipeline(pipeline);
          pass.set_bind_group(0, group);
          pass.dispatch((kWidth + 7) / 8, (kHeight + 7) / 8, 1);
        }
        enc.copy_texture_to_buffer(dst, readback, row);
      });
      if (!sent) return sent;
      return device.map_read(readback, [](std::span<const std::byte>) {});
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  bool keep_freed_memory = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--keep-freed-memory") keep_freed_memory = true;
    else runs = std::max(1, std::atoi(argv[i]));
  }
  if (keep_freed_memory) {
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  auto made = eg::PictureEngine::new_headless();
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().display().c_str());
    return 1;
  }
  const eg::PictureEngine& engine = *made;
  const auto& info = engine.device().info();
  fmt::print("device: {} ({}), {}x{} frame, {} interleaved runs after {} warm-up{}\n", info.adapter, info.backend,
             kWidth, kHeight, runs, kWarmUp, keep_freed_memory ? ", freed memory kept by malloc" : "");

  std::vector<uint8_t> frame(size_t{kWidth} * kHeight * 4);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);

  std::string failure;
  auto check = [&](const auto& result) {
    if (!result) failure = result.error().display();
    return static_cast<bool>(result);
  };

  ov_engine::GradeParams warm_night;
  for (const auto& [name, grade] : ov_engine::grade::builtin_looks())
    if (name == "Warm Night") warm_night = grade;
  const eg::ChromaKeyParams key{.color = {0.0f, 1.0f, 0.0f}, .tolerance = 0.1f, .softness = 0.1f, .spill = 0.5f,
                                .enabled = true};
  // Baselines on the engine's device: a copy shader (the bare round trip), and the unified
  // shader itself run without the engine around it (what the engine adds of its own).
  const eg::FrameUniforms uniforms = eg::FrameUniforms::from(warm_night, key, 1.0f);
  const auto uniform_bytes = std::as_bytes(std::span(&uniforms, 1));
  BareRoundTrip bare{.device = engine.device(), .wgsl = kCopyWgsl, .uniforms = std::vector<std::byte>(16)};
  BareRoundTrip bare_unified{.device = engine.device(), .wgsl = eg::kUnifiedPictureWgsl,
                             .uniforms = std::vector<std::byte>(uniform_bytes.begin(), uniform_bytes.end())};
  for (BareRoundTrip* b : {&bare, &bare_unified}) {
    if (auto ok = b->make(); !ok) {
      std::fprintf(stderr, "bare round trip: %s\n", ok.error().c_str());
      return 1;
    }
  }
  auto run_bare = [&](BareRoundTrip& b) {
    auto r = b.once(frame);
    if (!r) failure = r.error();
    return static_cast<bool>(r);
  };

  const auto plugins = ov_plugins::packs::official_packs();
  std::vector<std::vector<eg::PluginPass>> stacks;
  for (const auto& manifest : plugins) stacks.push_back({{manifest, manifest.default_params()}});
  float frame_index = 0.0f;

  std::vector<ov_bench::Workload> work;
  work.push_back({"peer: bare round trip (upload, copy pass, read-back)", [&] { return run_bare(bare); }});
  work.push_back({"process_frame_rgba8 (Warm Night, key on)", [&] {
                    return check(engine.process_frame_rgba8(kWidth, kHeight, frame, warm_night, key, 1.0f));
                  }});
  work.push_back({"bare round trip of the unified shader (no engine)", [&] { return run_bare(bare_unified); }});
  for (size_t i = 0; i < plugins.size(); ++i) {
    work.push_back({fmt::format("plug-in pass {}", plugins[i].id), [&, i] {
                      return check(engine.apply_plugin_stack_rgba8(kWidth, kHeight, frame, stacks[i], false,
                                                                   frame_index++));
                    }});
  }
  // The CPU share of an engine call: half floats to bytes over padded rows.
  const uint32_t row = eg::readback_row_bytes(kWidth);
  std::vector<std::byte> halves(size_t{row} * kHeight);
  for (size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::byte>((i * 40503u) >> 8);
  std::vector<uint8_t> converted(frame.size());
  work.push_back({"read-back conversion alone (CPU)", [&] {
                    eg::rgba16f_to_rgba8(halves, kWidth, kHeight, row, converted);
                    return true;
                  }});
  if (!ov_bench::run_interleaved(work, kWarmUp, runs)) {
    std::fprintf(stderr, "failed: %s\n", failure.c_str());
    return 1;
  }

  for (const auto& w : work) ov_bench::print_workload(w);
  const double unified = work[1].summary().median / work[2].summary().median;
  fmt::print("the engine's own share: process_frame_rgba8 / the same shader without the engine: {:.2f}x\n", unified);
  const double ratio = ov_bench::print_comparison("process_frame_rgba8 vs bare round trip", work[1], work[0]);
  ov_bench::print_ratio(ratio);
  return 0;
}
