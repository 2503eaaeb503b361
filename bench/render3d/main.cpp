// Time to render the demo scene at 1280x720 in the beauty pass, read-back included, on a
// headless renderer. Prints the set-up time and the median, fastest and slowest of the runs.
//
//   ov_bench_render3d [runs]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ov/scene3d/renderer.hpp"

namespace r3d = ov_3d::renderer;

namespace {

double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const uint32_t width = 1280;
  const uint32_t height = 720;

  auto start = std::chrono::steady_clock::now();
  auto renderer = r3d::Renderer3D::new_headless();
  if (!renderer) {
    std::fprintf(stderr, "%s\n", renderer.error().c_str());
    return 1;
  }
  fmt::print("new_headless: {:.1f} ms ({})\n", millis_since(start), renderer->device().info().adapter);

  const r3d::Scene3D scene = r3d::Scene3D::demo_night_drive();
  fmt::print("demo scene: {} vertices\n", r3d::scene_vertices(scene, 0.0f).size());
  for (r3d::RenderPassMode pass : ov_3d::scene::kRenderPassModes) {
    std::vector<double> times;
    for (int i = -2; i < runs; ++i) {  // two warm-up renders
      start = std::chrono::steady_clock::now();
      auto pixels = renderer->render_scene_rgba8(scene, width, height, pass, std::nullopt, 0.0f);
      const double ms = millis_since(start);
      if (!pixels) {
        std::fprintf(stderr, "%s\n", pixels.error().c_str());
        return 1;
      }
      if (i >= 0) times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    fmt::print("{}x{} {:<12} median {:.1f} ms (min {:.1f}, max {:.1f}, {} runs)\n", width, height,
               ov_3d::scene::display_name(pass), times[times.size() / 2], times.front(), times.back(), times.size());
  }
  return 0;
}
