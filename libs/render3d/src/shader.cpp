/*
 * Holds the WGSL program that draws the proxy triangles in one of five looks. vs_main projects
 * world-space vertices and passes normal, colours and material on; fs_main normalises the
 * interpolated normal again, works out the direction and distance to the eye, and branches on the
 * pass number in params.x. Matte, depth, blueprint and clay return early, while other numbers fall
 * through to shade_beauty, which adds floor lines through grid_distance, two lights, exposure,
 * tone_map, fog and gamma. The stages share the uniform block cam, so its field order has to agree
 * with the block that camera_uniforms fills on the CPU side.
 */
#include "shader.hpp"

namespace ov_3d::renderer::detail {

const std::string_view kShaderWgsl = R"(
struct CameraUniforms {
  view_proj: mat4x4<f32>,
  eye_pos: vec4<f32>,
  params: vec4<f32>,
  light0_pos: vec4<f32>,
  light0_col: vec4<f32>,
  light1_dir: vec4<f32>,
  light1_col: vec4<f32>,
};

@group(0) @binding(0) var<uniform> cam: CameraUniforms;

struct VertexIn {
  @location(0) pos: vec3<f32>,
  @location(1) normal: vec3<f32>,
  @location(2) color: vec3<f32>,
  @location(3) matte: vec3<f32>,
  @location(4) mat_props: vec2<f32>,
};

struct VertexOut {
  @builtin(position) clip_pos: vec4<f32>,
  @location(0) world_pos: vec3<f32>,
  @location(1) normal: vec3<f32>,
  @location(2) color: vec3<f32>,
  @location(3) matte: vec3<f32>,
  @location(4) mat_props: vec2<f32>,
};

// Vertices arrive in world space already: there is no model matrix.
@vertex
fn vs_main(in: VertexIn) -> VertexOut {
  var out: VertexOut;
  out.clip_pos = cam.view_proj * vec4<f32>(in.pos, 1.0);
  out.world_pos = in.pos;
  out.normal = normalize(in.normal);
  out.color = in.color;
  out.matte = in.matte;
  out.mat_props = in.mat_props;
  return out;
}

// Fitted ACES filmic curve.
fn tone_map(x: vec3<f32>) -> vec3<f32> {
  return clamp(x * (2.51 * x + 0.03) / (x * (2.43 * x + 0.59) + 0.14), vec3<f32>(0.0), vec3<f32>(1.0));
}

// Distance to the nearest whole-unit line of x or z.
fn grid_distance(x: f32, z: f32) -> f32 {
  return min(abs(fract(x + 0.5) - 0.5), abs(fract(z + 0.5) - 0.5));
}

fn shade_beauty(in: VertexOut, n: vec3<f32>, v: vec3<f32>, dist: f32) -> vec3<f32> {
  let roughness = clamp(in.mat_props.x, 0.06, 1.0);
  let metallic = clamp(in.mat_props.y, 0.0, 1.0);
  var albedo = in.color;

  // Metre and five-metre lines on upward-facing surfaces at floor level, fading with distance.
  if (in.world_pos.y < 0.02 && n.y > 0.9) {
    let g1 = grid_distance(in.world_pos.x, in.world_pos.z);
    let g5 = grid_distance(in.world_pos.x * 0.2, in.world_pos.z * 0.2);
    let minor = 1.0 - smoothstep(0.012, 0.028, g1);
    let major = 1.0 - smoothstep(0.006, 0.016, g5);
    let fade = clamp(1.0 - dist / 22.0, 0.0, 1.0);
    albedo = albedo + vec3<f32>(0.05, 0.07, 0.10) * minor * fade + vec3<f32>(0.10, 0.14, 0.20) * major * fade;
  }

  let spec_power = mix(96.0, 6.0, roughness);
  let spec_scale = 0.25 + 0.75 * metallic;

  // Key light: a point light with a linear falloff, squared.
  let to_key = cam.light0_pos.xyz - in.world_pos;
  let l0 = normalize(to_key);
  let falloff = max(cam.light0_col.w, 1.0);
  let atten = clamp(1.0 - length(to_key) / falloff, 0.0, 1.0);
  let h0 = normalize(l0 + v);
  let spec0 = pow(max(dot(n, h0), 0.0), spec_power) * spec_scale;
  let c0 = cam.light0_col.rgb * cam.light0_pos.w * atten * atten
         * (albedo * max(dot(n, l0), 0.0) + vec3<f32>(spec0));

  // Rim light: directional, travelling along light1_dir.
  let l1 = normalize(-cam.light1_dir.xyz);
  let h1 = normalize(l1 + v);
  let spec1 = pow(max(dot(n, h1), 0.0), spec_power) * spec_scale;
  let c1 = cam.light1_col.rgb * cam.light1_dir.w * (albedo * max(dot(n, l1), 0.0) + vec3<f32>(spec1));

  let hemi = mix(vec3<f32>(0.06, 0.07, 0.09), vec3<f32>(0.16, 0.19, 0.25), n.y * 0.5 + 0.5);
  let lit = (c0 + c1 + albedo * hemi) * cam.params.w;

  let fog = clamp((dist - 12.0) / 28.0, 0.0, 0.55);
  let mapped = mix(tone_map(lit), vec3<f32>(0.05, 0.06, 0.08), fog);
  return pow(mapped, vec3<f32>(1.0 / 2.2));
}

@fragment
fn fs_main(in: VertexOut) -> @location(0) vec4<f32> {
  let pass_id = i32(round(cam.params.x));
  let n = normalize(in.normal);
  let to_eye = cam.eye_pos.xyz - in.world_pos;
  let v = normalize(to_eye);
  let dist = length(to_eye);

  // Object matte: flat, unlit.
  if (pass_id == 3) {
    return vec4<f32>(in.matte, 1.0);
  }
  // Depth: white at the eye, black from 24 m on.
  if (pass_id == 2) {
    let d = clamp(1.0 - dist / 24.0, 0.0, 1.0);
    return vec4<f32>(d, d, d, 1.0);
  }
  // Blueprint: fresnel edges and 3 cm lines every half metre on every surface.
  if (pass_id == 4) {
    let rim = 1.0 - max(dot(n, v), 0.0);
    let fresnel = rim * rim;
    var grid = 0.0;
    if (abs(fract(in.world_pos.x * 2.0) - 0.5) < 0.03 || abs(fract(in.world_pos.z * 2.0) - 0.5) < 0.03) {
      grid = 0.25;
    }
    let c = vec3<f32>(0.05, 0.12, 0.24) + vec3<f32>(0.25, 0.62, 1.0) * (fresnel * 0.85 + grid);
    return vec4<f32>(clamp(c, vec3<f32>(0.0), vec3<f32>(1.0)), 1.0);
  }
  // Clay: a fixed key and fill, the scene's lights play no part.
  if (pass_id == 1) {
    let key = normalize(vec3<f32>(0.45, 0.80, 0.38));
    let fill = normalize(vec3<f32>(-0.6, 0.3, -0.5));
    let k = max(dot(n, key), 0.0) * 0.78 + max(dot(n, fill), 0.0) * 0.22 + 0.16;
    return vec4<f32>(clamp(vec3<f32>(0.74, 0.73, 0.71) * k, vec3<f32>(0.0), vec3<f32>(1.0)), 1.0);
  }
  // Every other pass number is the lit beauty pass.
  return vec4<f32>(shade_beauty(in, n, v, dist), 1.0);
}
)";

}  // namespace ov_3d::renderer::detail
