#include "ov/engine/gpu/unified_shader.hpp"

namespace ov_engine::gpu {

// One invocation per pixel. Colour work is done on linear light in 32-bit floats; the result is
// written display-encoded (sRGB) without an upper clamp, so values above 1 survive until the
// read-back clamps them. Alpha is never premultiplied: the key and the opacity touch only alpha
// (and the spill step only green).
const std::string_view kUnifiedPictureWgsl = R"WGSL(
struct FrameUniforms {
    exposure: f32,
    contrast: f32,
    saturation: f32,
    temperature: f32,
    tint: f32,
    vignette: f32,
    key_enabled: f32,
    key_tolerance: f32,
    key_softness: f32,
    key_spill: f32,
    opacity: f32,
    _pad0: f32,
    lift: vec4<f32>,
    gamma: vec4<f32>,
    gain: vec4<f32>,
    key_color: vec4<f32>,
};

@group(0) @binding(0) var src_tex: texture_2d<f32>;
@group(0) @binding(1) var dst_tex: texture_storage_2d<rgba16float, write>;
@group(0) @binding(2) var<uniform> u: FrameUniforms;

fn srgb_to_linear(c: vec3<f32>) -> vec3<f32> {
    let low = c / 12.92;
    let high = pow((c + vec3<f32>(0.055)) / 1.055, vec3<f32>(2.4));
    return select(high, low, c <= vec3<f32>(0.04045));
}

fn linear_to_srgb(value: vec3<f32>) -> vec3<f32> {
    let c = max(value, vec3<f32>(0.0));
    let low = c * 12.92;
    // pow of 0 is left to the low branch, so no implementation's pow(0, y) can leak in.
    let high = 1.055 * pow(max(c, vec3<f32>(0.0031308)), vec3<f32>(1.0 / 2.4)) - vec3<f32>(0.055);
    return select(high, low, c <= vec3<f32>(0.0031308));
}

// max(v, 0) raised to e (e > 0), with 0 staying 0.
fn power_of_positive(v: vec3<f32>, e: vec3<f32>) -> vec3<f32> {
    let m = max(v, vec3<f32>(0.0));
    return select(pow(max(m, vec3<f32>(1e-30)), e), vec3<f32>(0.0), m <= vec3<f32>(0.0));
}

@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let size = textureDimensions(src_tex);
    if (gid.x >= size.x || gid.y >= size.y) {
        return;
    }
    let p = vec2<i32>(gid.xy);
    let raw = textureLoad(src_tex, p, 0);
    var rgb = srgb_to_linear(raw.rgb);
    var alpha = raw.a;

    if (u.key_enabled > 0.5) {
        // The key compares display-encoded colour, as the user picked it.
        let dist = distance(raw.rgb, u.key_color.rgb);
        let mask = smoothstep(u.key_tolerance, u.key_tolerance + max(u.key_softness, 0.001), dist);
        alpha = alpha * mask;
        let key = u.key_color.rgb;
        let avg = (rgb.r + rgb.b) * 0.5;
        if (key.g > key.r && key.g > key.b && rgb.g > avg) {
            // Keyed pixels lose all the green spill, opaque ones half of it.
            rgb.g = mix(rgb.g, avg, u.key_spill * (1.0 - mask * 0.5));
        }
    }

    rgb = rgb * exp2(u.exposure);

    rgb = rgb * vec3<f32>(1.0 + u.temperature * 0.35, 1.0 - u.tint * 0.25, 1.0 - u.temperature * 0.35);

    rgb = rgb * u.gain.rgb + u.lift.rgb;
    let inv_gamma = vec3<f32>(1.0) / max(u.gamma.rgb, vec3<f32>(0.05));
    if (all(inv_gamma == vec3<f32>(1.0))) {
        // Raising to the power 1 changes nothing; a uniform branch spares the three pow
        // evaluations, which dominate on software GPUs (every built-in look has gamma 1).
        rgb = max(rgb, vec3<f32>(0.0));
    } else {
        rgb = power_of_positive(rgb, inv_gamma);
    }

    rgb = (rgb - vec3<f32>(0.18)) * u.contrast + vec3<f32>(0.18);

    let luma = dot(rgb, vec3<f32>(0.2126, 0.7152, 0.0722));
    rgb = mix(vec3<f32>(luma), rgb, u.saturation);

    if (u.vignette > 0.001) {
        // From the pixel's corner, not its centre.
        let uv = vec2<f32>(gid.xy) / vec2<f32>(size) * 2.0 - vec2<f32>(1.0);
        let r2 = dot(uv, uv);
        rgb = rgb * clamp(1.0 - r2 * u.vignette * 0.55, 0.0, 1.0);
    }

    alpha = alpha * u.opacity;

    textureStore(dst_tex, p, vec4<f32>(linear_to_srgb(rgb), clamp(alpha, 0.0, 1.0)));
}
)WGSL";

}  // namespace ov_engine::gpu
