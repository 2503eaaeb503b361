// Time to render the demo scene at 1280x720 in each pass, read-back included, on a headless
// renderer, against its peer on the same device: a bare round trip of the same targets (a 4x
// multisampled colour and depth pass that only clears and resolves, a copy to a padded buffer,
// mapping) on objects made once. The passes and the peer run interleaved, 15 runs each after
// two warm-up rounds by default; the last line is the beauty pass over the bare round trip.
//
//   ov_bench_render3d [runs]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ov/render3d/renderer.hpp"
#include "../common/figures.hpp"

namespace r3d = ov_3d::renderer;

namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr int kWarmUp = 2;

double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The GPU work every render does whatever the scene: clear the multisampled targets, resolve,
// copy out and map.
struct BareRoundTrip {
  ov_gpu::Device device;
  ov_gpu::Texture color;
  ov_gpu::Texture resolve;
  ov_gpu::Texture depth;
  ov_gpu::Buffer readback;

  ov_gpu::Result<void> make() {
    using namespace ov_gpu;
    return device.run([&]() -> Result<void> {
      auto c = device.create_texture({.label = "bench_msaa_color", .width = kWidth, .height = kHeight,
                                      .format = TextureFormat::RGBA8Unorm,
                                      .usage = TextureUsage::RenderAttachment, .sample_count = 4});
      if (!c) return std::unexpected(c.error());
      auto r = device.create_texture({.label = "bench_resolve", .width = kWidth, .height = kHeight,
                                      .format = TextureFormat::RGBA8Unorm,
                                      .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
      if (!r) return std::unexpected(r.error());
      auto d = device.create_texture({.label = "bench_depth", .width = kWidth, .height = kHeight,
                                      .format = TextureFormat::Depth32Float,
                                      .usage = TextureUsage::RenderAttachment, .sample_count = 4});
      if (!d) return std::unexpected(d.error());
      auto b = device.create_buffer({.label = "bench_readback",
                                     .size = uint64_t{padded_bytes_per_row(kWidth * 4)} * kHeight,
                                     .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
      if (!b) return std::unexpected(b.error());
      color = *c;
      resolve = *r;
      depth = *d;
      readback = *b;
      return {};
    });
  }

  ov_gpu::Result<void> once() {
    using namespace ov_gpu;
    return device.run([&]() -> Result<void> {
      auto sent = device.submit("bench_encoder", [&](Encoder& enc) {
        enc.begin_render_pass({.label = "bench_pass",
                               .colors = {ColorAttachment{.target = color, .resolve_target = resolve,
                                                          .clear = Color{0, 0, 0, 1}, .store = false}},
                               .depth = DepthAttachment{.target = depth, .clear = 1.0f, .store = false}});
        enc.copy_texture_to_buffer(resolve, readback, padded_bytes_per_row(kWidth * 4));
      });
      if (!sent) return sent;
      return device.map_read(readback, [](std::span<const std::byte>) {});
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

  auto start = std::chrono::steady_clock::now();
  auto renderer = r3d::Renderer3D::new_headless();
  if (!renderer) {
    std::fprintf(stderr, "%s\n", renderer.error().c_str());
    return 1;
  }
  fmt::print("new_headless: {:.1f} ms ({})\n", millis_since(start), renderer->device().info().adapter);

  BareRoundTrip bare{.device = renderer->device()};
  if (auto made = bare.make(); !made) {
    std::fprintf(stderr, "bare round trip: %s\n", made.error().c_str());
    return 1;
  }

  const r3d::Scene3D scene = r3d::Scene3D::demo_night_drive();
  fmt::print("demo scene: {} vertices, {}x{}, {} interleaved runs after {} warm-up\n",
             r3d::scene_vertices(scene, 0.0f).size(), kWidth, kHeight, runs, kWarmUp);
  std::string failure;
  std::vector<ov_bench::Workload> work;
  work.push_back({"peer: bare round trip (clear, resolve, read-back)", [&] {
                    auto r = bare.once();
                    if (!r) failure = r.error();
                    return static_cast<bool>(r);
                  }});
  for (r3d::RenderPassMode pass : ov_3d::scene::kRenderPassModes) {
    work.push_back({fmt::format("render_scene_rgba8 {}", ov_3d::scene::display_name(pass)), [&, pass] {
                      auto pixels = renderer->render_scene_rgba8(scene, kWidth, kHeight, pass, std::nullopt, 0.0f);
                      if (!pixels) failure = pixels.error();
                      return static_cast<bool>(pixels);
                    }});
  }
  if (!ov_bench::run_interleaved(work, kWarmUp, runs)) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  for (const auto& w : work) ov_bench::print_workload(w);
  const double ratio = ov_bench::print_comparison("PbrBeauty vs bare round trip", work[1], work[0]);
  ov_bench::print_ratio(ratio);
  return 0;
}
