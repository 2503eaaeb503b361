#pragma once
// The previs renderer: every object of a scene becomes a few flat-shaded proxy solids, drawn in
// one call through one WGSL pipeline (4x multisampled, depth-tested) in one of five looks, and
// read back as tightly packed RGBA8 rows.
//
// The pieces below the renderer (proxy builders, the uniform block, projection and exposure)
// are plain functions of the scene, so they can be checked without a GPU.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/gpu/gpu.hpp"
#include "ov/scene3d/math.hpp"
#include "ov/scene3d/scene.hpp"

namespace ov_3d::renderer {

using math::Mat4;
using math::Vec3;
using scene::RenderPassMode;
using scene::Rgb;
using scene::Scene3D;
using scene::SceneObject;

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kNoAdapterError = "No compatible GPU adapter for 3D renderer";

// Clip planes of the projection, metres.
inline constexpr float kNearM = 0.1f;
inline constexpr float kFarM = 120.0f;
// far / (near - far) and near * far / (near - far): depth 0 at the near plane, 1 at the far one.
inline constexpr float kDepthScale = -1.000834f;
inline constexpr float kDepthOffset = -0.1000834f;
// Degrees to radians as the proxies and the projection use it (pi / 180 as a 32-bit float).
inline constexpr float kDegToRad = 0.01745329f;
inline constexpr uint32_t kSampleCount = 4;
// A headless renderer keeps to WebGPU's standard largest 2D texture, whatever the adapter allows.
inline constexpr uint32_t kHeadlessMaxImageSide = 8192;

// ---- Proxy geometry ----

// One vertex as the pipeline reads it: 56 bytes, tightly packed, world space.
struct ProxyVertex {
  std::array<float, 3> pos{};
  std::array<float, 3> normal{};
  std::array<float, 3> color{};
  std::array<float, 3> matte{};
  std::array<float, 2> mat_props{};  // roughness, metallic
};
static_assert(sizeof(ProxyVertex) == 56);
inline constexpr uint64_t kVertexStride = sizeof(ProxyVertex);

struct Material {
  float roughness = 0.0f;
  float metallic = 0.0f;
};

// A local offset turned by `angle` radians about the vertical axis:
// (ox cos a + oz sin a, oy, oz cos a - ox sin a).
Vec3 turn_y(Vec3 offset, float angle);

// Appends a box of full size `size` centred at `center`, turned by `angle` radians about its
// vertical axis: 36 vertices, six flat faces, counter-clockwise seen from outside.
void push_box(Vec3 center, Vec3 size, Rgb color, Rgb matte, Material material, std::vector<ProxyVertex>& out,
              float angle);
// Appends an upright cylinder (side and top cap, no bottom cap) of `segments` segments: 9
// vertices per segment, the side smoothly shaded.
void push_cylinder(Vec3 center, uint32_t segments, Rgb color, Rgb matte, Material material,
                   std::vector<ProxyVertex>& out, float radius, float height);

// True for a box drawn as a car: its name holds "sedan" in any ASCII letter case, or it is
// longer than 3.5 m.
bool drawn_as_car(const SceneObject& object);
// Appends the solids of one object at its pose at `time_secs`.
void push_object(const SceneObject& object, float time_secs, std::vector<ProxyVertex>& out);
// The solids of every object of the scene, in list order.
std::vector<ProxyVertex> scene_vertices(const Scene3D& scene, float time_secs);

// ---- Uniforms ----

// The shader's uniform block at group 0, binding 0: 160 bytes.
struct CameraUniforms {
  std::array<float, 16> view_proj{};   // projection x view, column after column
  std::array<float, 4> eye_pos{};      // xyz eye, w = 1
  std::array<float, 4> params{};       // pass number, near, far, exposure scale
  std::array<float, 4> light0_pos{};   // key light position, intensity
  std::array<float, 4> light0_col{};   // key light colour, falloff distance in metres
  std::array<float, 4> light1_dir{};   // rim light direction of travel, intensity
  std::array<float, 4> light1_col{};   // rim light colour, unused
};
static_assert(sizeof(CameraUniforms) == 160);

// An eye point and a target point that replace the evaluated camera's for one render.
using CameraOverride = std::pair<Vec3, Vec3>;

// Right-handed perspective for an image of `aspect` (width / height) and a lens of horizontal
// field of view `hfov_deg`, near plane kNearM, far plane kFarM.
Mat4 projection_matrix(float aspect, float hfov_deg);
// clamp((2.8 / max(f_stop, 0.95))^2, 0.25, 4): 1 at f/2.8.
float exposure_for_f_stop(float f_stop);
// The uniform block of one render (camera, lens, exposure, the first two lights).
CameraUniforms camera_uniforms(const Scene3D& scene, uint32_t width, uint32_t height, RenderPassMode pass,
                               const std::optional<CameraOverride>& camera_override, float time_secs);

// What a pixel that no object covers shows in each pass (alpha is always 1).
Rgb clear_color(RenderPassMode pass);

// Bytes from one row of the read-back buffer to the next: 4 x width rounded up to 256.
constexpr uint64_t readback_row_pitch(uint32_t width) { return (uint64_t{width} + 63) / 64 * 256; }

// ---- The renderer ----

class Renderer3D {
 public:
  // Makes its own device ("orvane-3d-engine") on this machine's GPU or software rasteriser.
  static Result<Renderer3D> new_headless();
  // Builds on a device the caller already has (its queue comes with it) and shares it. Never
  // fails: if the pipeline cannot be built on that device, every render reports why.
  static Renderer3D from_device(ov_gpu::Device device);

  // Draws the scene at `time_secs` into a width x height image in one pass. The result holds
  // width x height x 4 bytes, rows from the top, RGBA. Each side must be 1 to max_image_side().
  Result<std::vector<uint8_t>> render_scene_rgba8(const Scene3D& scene, uint32_t width, uint32_t height,
                                                  RenderPassMode pass,
                                                  const std::optional<CameraOverride>& camera_override,
                                                  float time_secs) const;

  const ov_gpu::Device& device() const { return device_; }
  const ov_gpu::RenderPipeline& pipeline() const { return pipeline_; }
  const ov_gpu::BindGroupLayout& bind_group_layout() const { return bind_group_layout_; }
  uint32_t max_image_side() const { return max_image_side_; }

 private:
  Renderer3D() = default;

  ov_gpu::Device device_;
  ov_gpu::RenderPipeline pipeline_;
  ov_gpu::BindGroupLayout bind_group_layout_;
  uint32_t max_image_side_ = 0;
  std::optional<std::string> setup_error_;
};

}  // namespace ov_3d::renderer
