/*
 * Builds the built-in Cinema Looks pack entirely in memory: three compute shaders, a manifest for
 * each, and the pack that wraps them. Each manifest pairs a parameter list with a shader, and the
 * two meet only through slot numbers: slot n is component n % 4 of the shader's vector p(n / 4),
 * so slot 5 is p1.y. Moving a parameter to another slot therefore means changing the matching
 * uniform read in the shader as well. The pack's tool list is derived from the finished plug-in
 * manifests, so those are built first.
 */
#include "ov/plugins/official.hpp"

#include <string>

namespace ov_plugins::packs {

namespace {

// Shared by the three shaders: the bindings and uniform block every plug-in uses.
#define OV_PLUGIN_INTERFACE                                                        \
    "struct PluginUniforms {\n"                                                    \
    "    p0: vec4<f32>,\n"                                                         \
    "    p1: vec4<f32>,\n"                                                         \
    "    p2: vec4<f32>,\n"                                                         \
    "    p3: vec4<f32>,\n"                                                         \
    "};\n"                                                                         \
    "\n"                                                                           \
    "@group(0) @binding(0) var src_tex: texture_2d<f32>;\n"                        \
    "@group(0) @binding(1) var dst_tex: texture_storage_2d<rgba16float, write>;\n" \
    "@group(0) @binding(2) var<uniform> uniforms: PluginUniforms;\n"

constexpr const char* kFilmLookWgsl = "// Film Look: photochemical film emulation.\n" OV_PLUGIN_INTERFACE R"WGSL(
fn luma(c: vec3<f32>) -> f32 {
    return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
}

fn hash(p: vec2<f32>) -> f32 {
    return fract(sin(127.1 * p.x + 311.7 * p.y) * 43758.5453123);
}

fn load_clamped(p: vec2<i32>, size: vec2<i32>) -> vec3<f32> {
    let q = clamp(p, vec2<i32>(0, 0), size - vec2<i32>(1, 1));
    return textureLoad(src_tex, q, 0).rgb;
}

@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let dims = textureDimensions(src_tex);
    if (gid.x >= dims.x || gid.y >= dims.y) {
        return;
    }
    let size = vec2<i32>(dims);
    let p = vec2<i32>(gid.xy);
    let grain = uniforms.p0.x;
    let halation = uniforms.p0.y;
    let bloom = uniforms.p0.z;
    let black_lift = uniforms.p0.w;
    let density = uniforms.p1.x;
    let vignette = uniforms.p1.y;
    let flicker = uniforms.p1.z;
    let t = uniforms.p1.w;

    let src = textureLoad(src_tex, p, 0);
    var rgb = src.rgb;

    // Highlights spread from a cheap four-tap blur.
    let blur = (load_clamped(p + vec2<i32>(3, 0), size) + load_clamped(p - vec2<i32>(3, 0), size)
              + load_clamped(p + vec2<i32>(0, 3), size) + load_clamped(p - vec2<i32>(0, 3), size)) * 0.25;
    let bright = max(blur - vec3<f32>(0.65), vec3<f32>(0.0));
    rgb = rgb + bright * bloom * 0.55;
    // Halation: red light scattered back through the film base.
    rgb = rgb + vec3<f32>(1.1 * bright.r, 0.35 * bright.r, 0.08 * bright.r) * halation * 0.7;

    let l = luma(rgb);
    rgb = vec3<f32>(l) + (rgb - vec3<f32>(l)) * density;
    rgb = rgb * (1.0 - black_lift) + vec3<f32>(0.85 * black_lift, 0.88 * black_lift, black_lift);
    // Gate flicker: one gain for the whole frame.
    rgb = rgb * (1.0 + (hash(vec2<f32>(t, 17.3)) - 0.5) * flicker);

    // Grain, strongest in the midtones.
    let fp = vec2<f32>(p);
    let g = hash(vec2<f32>(fp.x + 13.7 * t, fp.y + 7.1 * t)) - 0.5;
    let m = 1.0 - abs(2.0 * l - 1.0);
    rgb = rgb + vec3<f32>(g * grain * 0.16 * (0.4 + 0.6 * m));

    let u = fp / vec2<f32>(size) * 2.0 - vec2<f32>(1.0);
    rgb = rgb * clamp(1.0 - (u.x * u.x + u.y * u.y) * vignette * 0.5, 0.0, 1.0);

    textureStore(dst_tex, p, vec4<f32>(clamp(rgb, vec3<f32>(0.0), vec3<f32>(1.0)), src.a));
}
)WGSL";

constexpr const char* kLensWgsl = "// Lens: radial distortion, lateral chromatic aberration, anamorphic streak.\n" OV_PLUGIN_INTERFACE R"WGSL(
fn luma(c: vec3<f32>) -> f32 {
    return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
}

fn pixel(px: i32, py: i32, size: vec2<i32>) -> vec4<f32> {
    return textureLoad(src_tex, vec2<i32>(clamp(px, 0, size.x - 1), clamp(py, 0, size.y - 1)), 0);
}

// Nearest texel of a position in 0..1; positions off the frame repeat its edge.
fn sample_at(uv: vec2<f32>, size: vec2<i32>) -> vec4<f32> {
    let fsize = vec2<f32>(size);
    return pixel(i32(uv.x * fsize.x), i32(uv.y * fsize.y), size);
}

@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let dims = textureDimensions(src_tex);
    if (gid.x >= dims.x || gid.y >= dims.y) {
        return;
    }
    let size = vec2<i32>(dims);
    let p = vec2<i32>(gid.xy);
    let k1 = uniforms.p0.x;
    let chromatic = uniforms.p0.y;
    let anamorphic_flare = uniforms.p0.w;
    let flare_threshold = uniforms.p1.x;

    let c = vec2<f32>(p) / vec2<f32>(size) * 2.0 - vec2<f32>(1.0);
    let r2 = c.x * c.x + c.y * c.y;
    let ca = chromatic * 0.012;
    let threshold = max(flare_threshold, 0.2);

    // Brown-Conrady k1 per channel: red and blue land slightly apart from green.
    let u_r = c * (1.0 + (k1 + ca) * r2) * 0.5 + vec2<f32>(0.5);
    let u_g = c * (1.0 + k1 * r2) * 0.5 + vec2<f32>(0.5);
    let u_b = c * (1.0 + (k1 - ca) * r2) * 0.5 + vec2<f32>(0.5);
    let green = sample_at(u_g, size);
    var rgb = vec3<f32>(sample_at(u_r, size).r, green.g, sample_at(u_b, size).b);

    if (anamorphic_flare > 0.01) {
        var streak = 0.0;
        for (var i = -4; i <= 4; i = i + 1) {
            streak = streak + max(luma(pixel(p.x + 7 * i, p.y, size).rgb) - threshold, 0.0);
        }
        rgb = rgb + vec3<f32>(0.25, 0.55, 1.0) * (streak / 9.0) * anamorphic_flare * 1.4;
    }

    textureStore(dst_tex, p, vec4<f32>(clamp(rgb, vec3<f32>(0.0), vec3<f32>(1.0)), green.a));
}
)WGSL";

constexpr const char* kRetroVideoWgsl = "// Retro Video: CRT scanlines, VHS jitter and chroma smear, CCTV monochrome.\n" OV_PLUGIN_INTERFACE R"WGSL(
fn luma(c: vec3<f32>) -> f32 {
    return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
}

fn hash(p: vec2<f32>) -> f32 {
    return fract(sin(12.9898 * p.x + 78.233 * p.y) * 43758.5453);
}

fn pixel(px: i32, y: i32, width: i32) -> vec4<f32> {
    return textureLoad(src_tex, vec2<i32>(clamp(px, 0, width - 1), y), 0);
}

@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let dims = textureDimensions(src_tex);
    if (gid.x >= dims.x || gid.y >= dims.y) {
        return;
    }
    let width = i32(dims.x);
    let x = i32(gid.x);
    let y = i32(gid.y);
    let scanlines = uniforms.p0.x;
    let chroma_smear = uniforms.p0.y;
    let jitter = uniforms.p0.z;
    let monochrome = uniforms.p0.w;
    let noise = uniforms.p1.x;
    let t = uniforms.p1.w;

    // Tracking jitter: one horizontal shift per row and frame.
    let j = i32((hash(vec2<f32>(f32(y), t)) - 0.5) * jitter * 10.0);
    let sx = clamp(x + j, 0, width - 1);
    let base = pixel(sx, y, width);

    // Chroma smear: red and blue bleed from either side.
    let d = i32(chroma_smear * 8.0);
    let r2 = pixel(sx + d, y, width).r;
    let b2 = pixel(sx - d, y, width).b;
    var rgb = vec3<f32>(base.r + (r2 - base.r) * chroma_smear, base.g, base.b + (b2 - base.b) * chroma_smear);

    if (y % 2 == 0) {
        rgb = rgb * (1.0 - scanlines * 0.45);
    }

    let l = luma(rgb);
    rgb = rgb + (vec3<f32>(0.92 * l, l, 0.94 * l) - rgb) * monochrome;

    let n = (hash(vec2<f32>(f32(x) + 5.3 * t, f32(y) + 1.9)) - 0.5) * noise * 0.28;
    rgb = rgb + vec3<f32>(n);

    textureStore(dst_tex, vec2<i32>(x, y), vec4<f32>(clamp(rgb, vec3<f32>(0.0), vec3<f32>(1.0)), base.a));
}
)WGSL";

#undef OV_PLUGIN_INTERFACE

constexpr std::string_view kAuthor = "Orvane Official";
// Used for the plug-ins and for the pack. The registry compares the pack's version with the
// catalog's latest_version, so this value decides whether an update is offered.
constexpr std::string_view kVersion = "1.0.0";

// The last three numbers are min, max and default, in that order. They share a type, so the
// compiler will not notice a swap; pack_uniforms skips a parameter whose min is above its max.
ParamSpec param(std::string_view key, std::string_view label, uint64_t slot, float min, float max, float def) {
    return ParamSpec{std::string(key), std::string(label), slot, min, max, def};
}

// Fills in what the built-in plug-ins have in common, leaving the callers to supply only what
// differs. The pack id is the same constant that official_cinema_looks_pack uses, which keeps each
// plug-in tied to the pack that carries it.
PluginManifest official(std::string_view id, std::string_view name, std::string_view description,
                        std::vector<ParamSpec> params, std::vector<PluginPreset> presets, const char* wgsl) {
    PluginManifest m;
    m.id = std::string(id);
    m.name = std::string(name);
    m.description = std::string(description);
    m.author = std::string(kAuthor);
    m.version = std::string(kVersion);
    m.origin = PluginOrigin::Official;
    m.pack_id = std::string(kCinemaLooksPackId);
    m.params = std::move(params);
    m.presets = std::move(presets);
    m.wgsl_source = wgsl;
    return m;
}

// Preset keys have to match the parameter keys exactly, since pack_uniforms looks values up by key
// and ignores names it does not know. A preset may leave a key out: the first and third omit
// flicker, and pack_uniforms, given just their values, falls back to the default of 0.02. Limits
// also bind here: a density of 2.0 would be clamped to 1.6.
PluginManifest film_look() {
    return official(
        "official.film_look", "Film Look",
        "35mm & 16mm photochemical emulation: animated grain, warm halation, bloom, gate weave, flicker, black "
        "lift, colour density, and vignette.",
        {
            param("grain", "Film Grain", 0, 0.0f, 1.0f, 0.25f),
            param("halation", "Warm Halation", 1, 0.0f, 1.0f, 0.3f),
            param("bloom", "Highlight Bloom", 2, 0.0f, 1.0f, 0.2f),
            param("black_lift", "Black Lift", 3, 0.0f, 0.25f, 0.03f),
            param("density", "Colour Density", 4, 0.5f, 1.6f, 1.08f),
            param("vignette", "Vignette", 5, 0.0f, 1.0f, 0.22f),
            param("flicker", "Gate Flicker", 6, 0.0f, 0.25f, 0.02f),
        },
        {
            preset("35mm Kodak", {{"grain", 0.22f},
                                  {"halation", 0.32f},
                                  {"bloom", 0.18f},
                                  {"black_lift", 0.025f},
                                  {"density", 1.12f},
                                  {"vignette", 0.2f}}),
            preset("16mm Indie", {{"grain", 0.52f},
                                  {"halation", 0.45f},
                                  {"bloom", 0.28f},
                                  {"black_lift", 0.05f},
                                  {"density", 1.05f},
                                  {"vignette", 0.32f},
                                  {"flicker", 0.05f}}),
            preset("Bleach Print", {{"grain", 0.35f},
                                    {"halation", 0.12f},
                                    {"bloom", 0.1f},
                                    {"black_lift", 0.01f},
                                    {"density", 0.72f},
                                    {"vignette", 0.28f}}),
        },
        kFilmLookWgsl);
}

PluginManifest lens() {
    return official(
        "official.lens", "Lens",
        "Real cinema glass physics: barrel/pincushion distortion, chromatic aberration, edge softness, and "
        "anamorphic streak flare. Shares optical maths with the 3D camera.",
        {
            param("distortion", "Distortion (k1)", 0, -0.35f, 0.35f, -0.06f),
            param("chromatic", "Chromatic Aberration", 1, 0.0f, 1.0f, 0.25f),
            param("edge_softness", "Edge Softness", 2, 0.0f, 1.0f, 0.18f),
            param("anamorphic_flare", "Anamorphic Flare", 3, 0.0f, 1.0f, 0.3f),
            param("flare_threshold", "Flare Threshold", 4, 0.5f, 0.98f, 0.78f),
        },
        {
            preset("35mm Anamorphic", {{"distortion", -0.1f},
                                       {"chromatic", 0.35f},
                                       {"edge_softness", 0.25f},
                                       {"anamorphic_flare", 0.55f},
                                       {"flare_threshold", 0.72f}}),
            preset("50mm Vintage",
                   {{"distortion", -0.04f}, {"chromatic", 0.22f}, {"edge_softness", 0.2f}, {"anamorphic_flare", 0.12f}}),
            preset("85mm Clean",
                   {{"distortion", 0.02f}, {"chromatic", 0.08f}, {"edge_softness", 0.08f}, {"anamorphic_flare", 0.05f}}),
        },
        kLensWgsl);
}

// Each preset names all five keys, so switching from one to another leaves nothing behind from the
// one before. That matters most for monochrome: the first two presets set it to 0 explicitly,
// which brings colour back after the third has set it to 1.
PluginManifest retro_video() {
    return official(
        "official.retro_video", "Retro Video",
        "CRT scanlines, VHS tracking jitter and chroma smear, early digital compression, and monochrome CCTV.",
        {
            param("scanlines", "CRT Scanlines", 0, 0.0f, 1.0f, 0.35f),
            param("chroma_smear", "VHS Chroma Smear", 1, 0.0f, 1.0f, 0.35f),
            param("jitter", "Tracking Jitter", 2, 0.0f, 1.0f, 0.15f),
            param("monochrome", "CCTV Monochrome", 3, 0.0f, 1.0f, 0.0f),
            param("noise", "Tape Static", 4, 0.0f, 1.0f, 0.18f),
        },
        {
            preset("1984 VHS", {{"scanlines", 0.3f},
                                {"chroma_smear", 0.55f},
                                {"jitter", 0.25f},
                                {"monochrome", 0.0f},
                                {"noise", 0.22f}}),
            preset("CRT Broadcast", {{"scanlines", 0.6f},
                                     {"chroma_smear", 0.2f},
                                     {"jitter", 0.05f},
                                     {"monochrome", 0.0f},
                                     {"noise", 0.08f}}),
            preset("Security CCTV", {{"scanlines", 0.45f},
                                     {"chroma_smear", 0.0f},
                                     {"jitter", 0.12f},
                                     {"monochrome", 1.0f},
                                     {"noise", 0.3f}}),
        },
        kRetroVideoWgsl);
}

}  // namespace

// Defined outside the unnamed namespace because the header declares it, which is also what lets
// the functions above call it before this point. If a key is repeated, the last value wins.
PluginPreset preset(std::string_view name, const std::vector<std::pair<std::string_view, float>>& values) {
    PluginPreset p;
    p.name = std::string(name);
    for (const auto& [key, value] : values) p.values.insert_or_assign(std::string(key), value);
    return p;
}

// Builds new manifests on each call, so a caller may change or move them freely. The order here is
// also the order of the pack's tools.
std::vector<PluginManifest> official_packs() { return {film_look(), lens(), retro_video()}; }

// Assembles the pack without reading the disk, so the registry has these looks even with no folder
// configured. The registry stores it under kCinemaLooksPackId, and a pack loaded later with the
// same id takes its place.
workflow_pack::LoadedWorkflowPack official_cinema_looks_pack() {
    using namespace workflow_pack;
    LoadedWorkflowPack pack;
    // Must be filled before the loop below, which derives the tool list from it.
    pack.plugins = official_packs();

    WorkflowPackManifest& m = pack.manifest;
    m.id = std::string(kCinemaLooksPackId);
    m.name = "Cinema Looks Starter";
    m.description = "Photochemical Film Look, real Cinema Lens physics, and Retro Video CRT/VHS emulation.";
    m.author = std::string(kAuthor);
    m.version = std::string(kVersion);
    // Taken from the host's own constant, so the built-in pack keeps matching the app when the API
    // level is raised.
    m.pack_api = kHostPackApi;
    m.kind = PackKind::Plugin;
    m.category = PackCategory::Looks;
    m.changelog = "Initial built-in starter pack (upgradable independently via Plugins page).";
    // Describes each plug-in a second time as a tool of the manifest. Copying from the plug-in
    // keeps ids, parameters and presets identical in both places.
    for (const PluginManifest& plugin : pack.plugins) {
        PackToolManifest tool;
        tool.id = plugin.id;
        tool.name = plugin.name;
        tool.description = plugin.description;
        tool.kind = PackToolKind::GpuShader;
        // There is no file to name: the shader text is already in the plug-in's wgsl_source.
        tool.shader_file = std::nullopt;
        tool.params = plugin.params;
        tool.presets = plugin.presets;
        tool.local_model = std::nullopt;
        m.tools.push_back(std::move(tool));
    }

    // The pack has no folder on disk.
    pack.folder = std::nullopt;
    pack.is_dev_override = false;
    // Without this flag reload_all would list the pack but not register its plug-ins.
    pack.installed = true;
    return pack;
}

}  // namespace ov_plugins::packs
